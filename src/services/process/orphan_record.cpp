/*
 * Stores the names of operations stopped after a program's death as JSON, tied to that program's
 * pid. take_orphan_record is read_orphan_record followed by removal. A missing, malformed or
 * foreign record reads as nullopt, while a valid one without names gives an empty list, so callers
 * can tell "unknown" from "nothing ran".
 */
#include "services/process/orphan_record.hpp"

#include <system_error>

#include "common/file_io.hpp"
#include "common/json.hpp"
#include "common/replace_file.hpp"

namespace studio {

bool write_orphan_record(const std::filesystem::path& path, pid_t studio, const std::vector<std::string>& stopped) {
  Json record = Json::object();
  record["studio"] = studio;
  record["stopped"] = stopped;
  std::string text;
  try {
    // Serializing can throw, for example on a name that is not valid UTF-8; that becomes a plain
    // false.
    text = to_json_text(record);
  } catch (const std::exception&) {
    return false;
  }
  return replace_file(path, text, kOwnerOnlyMode).has_value();
}

std::optional<std::vector<std::string>> take_orphan_record(const std::filesystem::path& path, pid_t studio) {
  auto names = read_orphan_record(path, studio);
  std::error_code ignored;
  std::filesystem::remove(path, ignored);
  return names;
}

std::optional<std::vector<std::string>> read_orphan_record(const std::filesystem::path& path, pid_t studio) {
  auto text = read_whole_file(path);
  if (!text) return std::nullopt;
  auto record = parse_json(*text);
  if (!record || !record->is_object()) return std::nullopt;
  const Json* pid = find_member(*record, "studio");
  const Json* stopped = find_member(*record, "stopped");
  if (!pid || !pid->is_number_integer() || pid->get<long long>() != studio || !stopped || !stopped->is_array())
    return std::nullopt;
  std::vector<std::string> names;
  // Entries that are not strings or are empty are skipped without rejecting the record.
  for (const Json& name : *stopped)
    if (name.is_string() && !name.get<std::string>().empty()) names.push_back(name.get<std::string>());
  return names;
}

}  // namespace studio
