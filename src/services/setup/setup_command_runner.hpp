#pragma once
// The one runner of the short setup children (`uv venv`, `uv pip`, the post-install helper,
// `git`): standard input from /dev/null, both output streams read line by line on their own
// threads into the desktop progress log while the child runs, and a failure turned into one
// text that carries the child's last 20 non-empty output lines.
//
//   auto ok = LocalSetupService::run_command(app, uv, {"venv", "--clear"}, fork_dir, "uv venv");
//   if (!ok) return std::unexpected(ok.error());   // "uv venv failed: <last lines>"
//
// The runner never kills the child; it waits for it to end by itself. Output is decoded
// lossily and read to the end of each pipe, so a child printing invalid UTF-8 never meets a
// closed pipe.
#include <deque>
#include <expected>
#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "services/process/child_process.hpp"

namespace studio {

class Application;

// The last non-empty output lines of one run, both streams mixed in reading order.
class RecentOutput {
 public:
  static constexpr std::size_t kMaxLines = 20;
  void add(std::string line);
  std::string joined() const;  // lines joined with "\n"

 private:
  mutable std::mutex mutex_;
  std::deque<std::string> lines_;
};

// Where the lines a streamed run logs go: its "$ label" line, each output line, its
// "label completed" line.
using LogLineSink = std::function<void(std::string_view)>;

// The runner itself, with its log sink and the words that open the text of a child that
// cannot start ("Failed to run " for the desktop setup, "Failed to start " for the kiosk).
std::expected<void, std::string> run_streamed(SpawnOptions command, std::string_view label, const LogLineSink& log,
                                              std::string_view start_failure);
// Reads one pipe to its end: every non-empty line, decoded lossily and with trailing white
// space removed, goes to `log` and to `recent`.
void stream_lines(UniqueFd pipe, RecentOutput& recent, const LogLineSink& log);

namespace LocalSetupService {

// `program` given by path; PYTHONIOENCODING=utf-8 and PYTHONUTF8=1 are added.
std::expected<void, std::string> run_command(Application& app, const std::filesystem::path& program,
                                             const std::vector<std::string>& args,
                                             const std::filesystem::path& cwd, std::string_view label);
// `git` from PATH with the inherited environment unchanged.
std::expected<void, std::string> run_git_command(Application& app, const std::vector<std::string>& args,
                                                 const std::filesystem::path& cwd, std::string_view label);
// The prepared command's stdio modes are overridden: /dev/null in, pipes out.
std::expected<void, std::string> run_streaming_setup_command(Application& app, SpawnOptions command,
                                                             std::string_view label);
// Body of one reader thread: every non-empty line, trailing blanks removed, to the desktop
// log and the recent-output list. Returns at the end of the stream or a read error.
void stream_setup_pipe(Application& app, UniqueFd pipe, RecentOutput& recent);

}  // namespace LocalSetupService
}  // namespace studio
