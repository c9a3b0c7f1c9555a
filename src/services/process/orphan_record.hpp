#pragma once
// What a dead program's watcher stopped, left for the program that comes back after it: the
// kiosk's next studio tells the operator once which operations the death cut short. The record
// names the dead program by its pid, so a record left by an older death (a watcher that took
// longer than its supervisor waited) is never shown for this one.
#include <sys/types.h>

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace studio {

// The record's file name in the data folder.
inline constexpr std::string_view kOrphanRecordFile = "stopped-at-death.json";

// {"studio": pid, "stopped": [names]}, replaced whole; false when it could not be written.
bool write_orphan_record(const std::filesystem::path& path, pid_t studio, const std::vector<std::string>& stopped);

// The names the record at `path` holds for the death of `studio`; nothing when there is no
// record, or it is of another program or unreadable. The record is removed either way: it is
// read once.
std::optional<std::vector<std::string>> take_orphan_record(const std::filesystem::path& path, pid_t studio);
// The same, the record left in place: the screen shown while the kiosk waits to come back.
std::optional<std::vector<std::string>> read_orphan_record(const std::filesystem::path& path, pid_t studio);

}  // namespace studio
