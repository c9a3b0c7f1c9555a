/*
 * Reads and writes small JSON settings files and turns failures into plain text. On the way in,
 * read_text supplies the text, parse makes it Json and text_member picks out values; on the way
 * out, format makes the text that replace puts on disk. Nothing is kept between calls.
 */
#include "modules/settings/services/settings_file.hpp"

#include <sys/stat.h>

#include <fmt/format.h>

#include "common/file_io.hpp"
#include "common/json_codec.hpp"
#include "common/replace_file.hpp"
#include "common/text.hpp"

namespace studio::SettingsFile {
namespace fs = std::filesystem;

std::expected<std::string, std::string> format(const Json& value) {
  try {
    // The strict handler throws on a string that is not valid UTF-8, so bad text becomes an error
    // here and not a file that read_text would refuse.
    return value.dump(2, ' ', false, Json::error_handler_t::strict);
  } catch (const std::exception& ex) {
    return std::unexpected(json_error_text(ex));
  }
}

bool exists(const fs::path& path) {
  struct stat st{};
  // stat follows links, so a link whose target is gone counts as nothing there.
  return ::stat(path.c_str(), &st) == 0;
}

std::expected<std::string, std::string> read_text(const fs::path& path) {
  auto read = read_whole_file(path);
  if (!read) return std::unexpected(os_error_text(read.error()));
  std::string out = std::move(*read);
  if (!is_valid_utf8(out)) return std::unexpected(std::string("stream did not contain valid UTF-8"));
  return out;
}

std::expected<void, WriteFailure> replace(const fs::path& path, std::string_view bytes) {
  auto replaced = replace_file(path, bytes, kOwnerOnlyMode);
  if (!replaced) {
    WriteStep step = replaced.error().step == ReplaceStep::Secure ? WriteStep::Secure : WriteStep::Write;
    return std::unexpected(WriteFailure{step, os_error_text(replaced.error().error)});
  }
  return {};
}

std::expected<Json, std::string> parse(std::string_view text) {
  auto json = parse_json(text);
  if (!json) {
    // nlohmann puts its exception id in front: "[json.exception.parse_error.101] parse error at ...".
    std::string message = json.error();
    // A message without the tag passes through unchanged.
    if (message.starts_with("[json.exception.")) {
      auto close = message.find("] ");
      if (close != std::string::npos) message.erase(0, close + 2);
    }
    return std::unexpected(message);
  }
  return json;
}

std::expected<std::string, std::string> text_member(const Json& object, std::string_view key,
                                                    std::string_view fallback) {
  // Counting first makes a repeated key an error instead of letting one value win, and ensures
  // there is a member before value is dereferenced.
  std::size_t n = count_key(object, key);
  if (n > 1) return std::unexpected(fmt::format("duplicate field `{}`", key));
  if (n == 0) return std::string(fallback);
  const Json* value = find_member(object, key);
  if (!value->is_string()) return std::unexpected(invalid_type<std::string>(*value));
  return value->get<std::string>();
}

}  // namespace studio::SettingsFile
