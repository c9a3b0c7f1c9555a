#pragma once
// Fixtures shared by the suites: temporary directories, scoped environment variables, files,
// and running the developer tool.
#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace studio {
class ChildProcess;
}

namespace studio::test_support {

// A fresh directory under the system's temporary directory, removed with the object.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(const std::string& name) const { return path_ / name; }

 private:
  std::filesystem::path path_;
};

// Sets (or unsets, with nullopt) a variable for the object's lifetime.
class ScopedEnv {
 public:
  ScopedEnv(std::string name, std::optional<std::string> value);
  ~ScopedEnv();
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  std::string name_;
  std::optional<std::string> old_;
};

void write_file(const std::filesystem::path& path, const std::string& content);
std::string read_file(const std::filesystem::path& path);

// How often `word` stands in `text`, overlaps counted.
std::size_t count_of(const std::string& text, const std::string& word);
std::vector<std::string> read_lines(const std::filesystem::path& path);
// Writes an executable script (mode 0755).
void write_script(const std::filesystem::path& path, const std::string& content);
// Starts `/bin/sh` script `body`, written to a fresh file in `dir`, with its output discarded.
std::shared_ptr<ChildProcess> spawn_quiet_script(const std::filesystem::path& dir, const std::string& body);

struct ProcessOutput {
  int exit_code = -1;
  std::string out;
  std::string err;
};

// How long one run of a program may take: the program's start-up alone may wait up to two
// minutes for a database another instance holds.
inline constexpr std::chrono::seconds kProgramRunBound{180};

// Runs a program with an argument vector and extra environment ("NAME=value"), capturing its
// two output streams. A program that has not ended and closed its streams within `bound` is
// killed, and the test fails naming it (exit code -1).
ProcessOutput run_process(const std::vector<std::string>& argv, const std::vector<std::string>& extra_env = {},
                          const std::optional<std::filesystem::path>& cwd = std::nullopt,
                          std::chrono::milliseconds bound = kProgramRunBound);

// The developer tool's path, from STUDIO_INVOKE.
std::string studio_invoke_path();

}  // namespace studio::test_support
