/*
 * Checks a chosen model path and finds the directory under it that holds a usable policy config.
 * resolve_policy_model_path validates the text first, then makes a relative path absolute against
 * the base directory. If that names a directory, its candidates are tried in order and the first
 * one whose config.json qualifies wins. The file system is only read, and symbolic links are
 * followed throughout.
 */
#include "modules/control/services/remote_control/policy_model_path.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "common/file_io.hpp"
#include "common/json.hpp"
#include "common/text.hpp"

namespace studio::remote_command_utils {
namespace fs = std::filesystem;
namespace {

// Unsigned decimal, an optional leading "+", nothing else.
std::optional<std::uint64_t> parse_step(std::string_view name) {
  if (!name.empty() && name.front() == '+') name.remove_prefix(1);
  if (name.empty()) return std::nullopt;
  // The digit check also rejects a second sign, so "++5" is no step.
  if (!std::all_of(name.begin(), name.end(), [](char c) { return c >= '0' && c <= '9'; })) return std::nullopt;
  std::uint64_t value = 0;
  auto [end, ec] = std::from_chars(name.data(), name.data() + name.size(), value);
  // A number too large for 64 bits is treated like a name that is no number.
  if (ec != std::errc() || end != name.data() + name.size()) return std::nullopt;
  return value;
}

// A missing or unreadable path counts as no directory instead of throwing.
bool is_directory_followed(const fs::path& path) {
  std::error_code ec;
  return fs::is_directory(path, ec);
}

// Checkpoint pretrained_model directories, highest step first; equal steps keep listing order.
std::vector<fs::path> checkpoint_candidates(const fs::path& dir) {
  std::vector<std::pair<std::uint64_t, fs::path>> steps;
  std::error_code ec;
  fs::directory_iterator it(dir / "checkpoints", ec);
  // Without a readable checkpoints directory there are simply no such candidates; that is no
  // error.
  if (ec) return {};
  for (fs::directory_iterator end; it != end; it.increment(ec)) {
    if (ec) break;
    const fs::path& entry = it->path();
    auto step = parse_step(lossy_utf8(entry.filename().native()));
    // An entry with a non-numeric name, such as "last", is passed over even if it links to a
    // checkpoint.
    if (!step || !is_directory_followed(entry)) continue;
    steps.emplace_back(*step, entry);
  }
  // Compares numbers, not names: 10000 comes before 9000, which a text sort would reverse.
  std::stable_sort(steps.begin(), steps.end(), [](const auto& a, const auto& b) { return a.first > b.first; });
  std::vector<fs::path> out;
  out.reserve(steps.size());
  // The subdirectory may not exist; inspect_config then skips the candidate.
  for (auto& [step, entry] : steps) out.push_back(entry / "pretrained_model");
  return out;
}

enum class ConfigVerdict { Skip, Qualifies };

// Skip lets the search go on to the next candidate, while an error ends it. A missing, oversized
// or typeless config is skipped; one that cannot be read or is invalid JSON is an error.
std::expected<ConfigVerdict, std::string> inspect_config(const fs::path& config) {
  struct stat st {};
  if (::stat(config.c_str(), &st) != 0) return ConfigVerdict::Skip;
  // Type and size are checked before reading, so a pipe or a huge file is never opened here.
  if (!S_ISREG(st.st_mode) || static_cast<std::uintmax_t>(st.st_size) > kMaxPolicyConfigBytes) {
    return ConfigVerdict::Skip;
  }
  auto text = read_whole_file(config);
  if (!text)
    return std::unexpected(
        fmt::format("Failed to read policy config {}: {}", path_text(config), os_error_text(text.error())));
  auto value = parse_json(*text);
  if (!value) return std::unexpected(fmt::format("Policy config {} is invalid JSON: {}", path_text(config), value.error()));
  if (!value->is_object()) return ConfigVerdict::Skip;
  const Json* type = find_member(*value, "type");
  if (type == nullptr || !type->is_string()) return ConfigVerdict::Skip;
  if (blank(type->get_ref<const std::string&>())) return ConfigVerdict::Skip;
  return ConfigVerdict::Qualifies;
}

}  // namespace

std::expected<void, std::string> validate_rollout_model_path(std::string_view model_path) {
  std::string trimmed = trim_unicode_whitespace(model_path);
  fs::path path(trimmed);
  // Only an absolute path must exist. A relative one may be a hub id, so it passes unless it
  // contains a backslash.
  if (path.is_absolute()) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) {
      return std::unexpected(fmt::format(
          "The selected local model path does not exist: {}. Refresh AI Models and select the model again.", trimmed));
    }
    return {};
  }
  if (trimmed.find('\\') != std::string::npos) {
    return std::unexpected(fmt::format(
        "The selected model uses a relative Windows path: {}. Rollout requires the absolute local model path.", trimmed));
  }
  return {};
}

std::expected<std::string, std::string> resolve_policy_model_path(std::string_view model_path,
                                                                 const fs::path& base_dir) {
  if (auto valid = validate_rollout_model_path(model_path); !valid) return std::unexpected(valid.error());
  std::string trimmed = trim_unicode_whitespace(model_path);
  fs::path given(trimmed);
  fs::path dir = given.is_absolute() ? given : base_dir / given;
  // A hub id normally ends here, as does a path to a plain file. A directory of the same name
  // under base_dir takes precedence over the hub id.
  if (!is_directory_followed(dir)) return trimmed;

  std::vector<fs::path> candidates{dir, dir / "pretrained_model"};
  for (auto& checkpoint : checkpoint_candidates(dir)) candidates.push_back(std::move(checkpoint));

  for (const auto& candidate : candidates) {
    auto verdict = inspect_config(candidate / "config.json");
    // A broken config in a newer checkpoint is reported, not hidden by falling back to an older
    // one.
    if (!verdict) return std::unexpected(verdict.error());
    if (*verdict == ConfigVerdict::Qualifies) return path_text(candidate);
  }
  return std::unexpected(fmt::format(
      "No valid pretrained policy was found under {}. Expected config.json with a non-empty 'type', usually in "
      "checkpoints/<step>/pretrained_model.",
      path_text(dir)));
}

}  // namespace studio::remote_command_utils
