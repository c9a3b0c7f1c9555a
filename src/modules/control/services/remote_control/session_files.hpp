#pragma once
// Files shared with one session's child (the key-state file, the stop-request file). Each
// session gets its own file, created exclusively in a directory only this user can enter,
// and its path reaches the child only as an argument: a later session of the same robot
// never overwrites or deletes a file an earlier, still finishing one relies on.
#include <expected>
#include <filesystem>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace studio::SessionFiles {

// Every character of the nickname that is not an ASCII letter or digit becomes "_".
std::string sanitize_nickname(std::string_view nickname);

// The fresh directories an application made, per temporary directory (tests change it).
struct PrivateDirs {
  std::mutex mutex;
  std::map<std::filesystem::path, std::filesystem::path> made;
};

// $XDG_RUNTIME_DIR/halvex-studio when that directory is set and owned by us alone, else a
// fresh <temp dir>/halvex-studio-<uid>-<random> made once per application; mode 0700.
std::expected<std::filesystem::path, std::string> private_dir(PrivateDirs& dirs);
// Creates `dir` with mode 0700 when missing; refused when it is a link, belongs to another
// user or is open to others.
std::expected<void, std::string> ensure_private_dir(const std::filesystem::path& dir);

// Creates <dir>/<stem>-<random><extension> exclusively (mode 0600, no link followed) with
// `content`; returns its path or "<path>: <system error>".
std::expected<std::filesystem::path, std::string> create_session_file(const std::filesystem::path& dir,
                                                                      std::string_view stem,
                                                                      std::string_view extension,
                                                                      std::string_view content);
// The same in private_dir(dirs).
std::expected<std::filesystem::path, std::string> create_session_file(PrivateDirs& dirs, std::string_view stem,
                                                                      std::string_view extension,
                                                                      std::string_view content);

// Rewrites an existing session file whole; it is never created here and a link is not
// followed. Fails with the system error text.
std::expected<void, std::string> rewrite_session_file(const std::filesystem::path& path, std::string_view content);
// Whether the file holds exactly `content`; read without following a link or waiting.
bool session_file_holds(const std::filesystem::path& path, std::string_view content);

// Errors are ignored: the file may already be gone.
void remove_session_file(const std::filesystem::path& path);

}  // namespace studio::SessionFiles
