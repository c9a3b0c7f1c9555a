/*
 * Runs setup commands as child processes, passes their output to a log line by line, and builds
 * the error text of a failed one from its last lines. run_command and run_git_command prepare the
 * command, run_streaming_setup_command adds the desktop log, and run_streamed starts the child
 * with one reader thread per pipe. Both readers fill the same RecentOutput, whose mutex guards the
 * lines. The log sink is called from both threads without a lock here, so it must accept
 * concurrent calls.
 */
#include "services/setup/setup_command_runner.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>
#include <thread>

#include "common/text.hpp"
#include "services/setup/setup_progress.hpp"

namespace studio {

namespace {

// A line longer than this is passed on in pieces, so one endless line cannot grow memory.
constexpr std::size_t kMaxLineBytes = 64 * 1024;

// Only the end is trimmed, so indentation survives and the carriage return of a "\r\n" ending
// goes. Lines left empty are dropped. The log call comes first because the line is then moved
// away.
void take_line(std::string_view raw, RecentOutput& recent, const LogLineSink& log) {
  std::string line = trim_unicode_whitespace_end(lossy_utf8(raw));
  if (line.empty()) return;
  log(line);
  recent.add(std::move(line));
}

// The sink holds a reference, so the application must outlive every use of it.
LogLineSink desktop_log(Application& app) {
  return [&app](std::string_view line) { LocalSetupService::record_desktop_log(app, line); };
}

}  // namespace

void RecentOutput::add(std::string line) {
  std::lock_guard lock(mutex_);
  lines_.push_back(std::move(line));
  // Dropping the oldest line after each insertion keeps at most kMaxLines, so the error text shows
  // the end of the output, where the cause usually stands.
  if (lines_.size() > kMaxLines) lines_.pop_front();
}

std::string RecentOutput::joined() const {
  std::lock_guard lock(mutex_);
  std::string out;
  for (const auto& line : lines_) {
    if (!out.empty()) out.push_back('\n');
    out += line;
  }
  return out;
}

void LocalSetupService::stream_setup_pipe(Application& app, UniqueFd pipe, RecentOutput& recent) {
  stream_lines(std::move(pipe), recent, desktop_log(app));
}

// Carries an unfinished line over from one read to the next: reads of "ab" and "c\nd" give the
// lines "abc" and "d". It returns at end of file or on a read error, and closes the pipe then, as
// it owns it.
void stream_lines(UniqueFd pipe, RecentOutput& recent, const LogLineSink& log) {
  char buffer[8192];
  std::string pending;
  while (true) {
    ssize_t n = ::read(pipe.get(), buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    std::string_view chunk(buffer, static_cast<std::size_t>(n));
    while (!chunk.empty()) {
      auto newline = chunk.find('\n');
      if (newline == std::string_view::npos) {
        pending.append(chunk);
        // Tested only after a read leaves the line unfinished, so a piece can exceed the limit by
        // less than one buffer: 65535 bytes pending plus 8192 read makes 73727.
        if (pending.size() >= kMaxLineBytes) {
          take_line(pending, recent, log);
          pending.clear();
        }
        break;
      }
      pending.append(chunk.substr(0, newline));
      take_line(pending, recent, log);
      pending.clear();
      chunk.remove_prefix(newline + 1);
    }
  }
  // Output that ends without a newline still counts as a line.
  if (!pending.empty()) take_line(pending, recent, log);
}

std::expected<void, std::string> LocalSetupService::run_command(Application& app, const std::filesystem::path& program,
                                                                const std::vector<std::string>& args,
                                                                const std::filesystem::path& cwd,
                                                                std::string_view label) {
  struct stat st;
  if (::stat(program.c_str(), &st) != 0)
    return std::unexpected(std::string(label) + " executable not found at: " + debug_quoted(path_text(program)));
  SpawnOptions command;
  command.argv.push_back(program.string());
  command.argv.insert(command.argv.end(), args.begin(), args.end());
  command.cwd = cwd;
  // Python is told to write UTF-8 whatever the locale, which matches how take_line decodes the
  // output.
  command.env = {{"PYTHONIOENCODING", "utf-8"}, {"PYTHONUTF8", "1"}};
  return run_streaming_setup_command(app, std::move(command), label);
}

std::expected<void, std::string> LocalSetupService::run_git_command(Application& app,
                                                                    const std::vector<std::string>& args,
                                                                    const std::filesystem::path& cwd,
                                                                    std::string_view label) {
  SpawnOptions command;
  // A bare name gives no path to test beforehand, unlike in run_command, so a missing git is left
  // to the start of the child to reveal.
  command.argv.push_back("git");
  command.argv.insert(command.argv.end(), args.begin(), args.end());
  command.cwd = cwd;
  return run_streaming_setup_command(app, std::move(command), label);
}

std::expected<void, std::string> LocalSetupService::run_streaming_setup_command(Application& app, SpawnOptions command,
                                                                                std::string_view label) {
  return run_streamed(std::move(command), label, desktop_log(app), "Failed to run ");
}

std::expected<void, std::string> run_streamed(SpawnOptions command, std::string_view label, const LogLineSink& log,
                                              std::string_view start_failure) {
  // Logged before the start, so a command that cannot start still leaves its heading in the log.
  log("$ " + std::string(label));
  command.stdin_mode = StdioMode::Null;
  command.stdout_mode = StdioMode::Pipe;
  command.stderr_mode = StdioMode::Pipe;
  auto child = ChildProcess::spawn(command);
  if (!child) return std::unexpected(std::string(start_failure) + std::string(label) + ": " + child.error());

  // The reader threads use this object and the log by reference, so they must be joined before the
  // function returns.
  RecentOutput recent;
  std::vector<std::thread> readers;
  auto out = (*child)->take_stdout();
  auto err = (*child)->take_stderr();
  std::string reader_failure;
  try {
    if (out) readers.emplace_back([fd = std::move(out->fd), &recent, &log]() mutable { stream_lines(std::move(fd), recent, log); });
    if (err) readers.emplace_back([fd = std::move(err->fd), &recent, &log]() mutable { stream_lines(std::move(fd), recent, log); });
  } catch (const std::system_error& ex) {
    // The child is still waited for, so nothing is left running behind the caller's back; a
    // pipe without its reader is closed, so the child cannot block on it.
    reader_failure = ex.what();
    out.reset();
    err.reset();
  }

  // The readers are already draining the pipes while this waits; otherwise a child that filled a
  // pipe would block and never exit.
  ExitStatus status = (*child)->wait();
  // Joining comes before joined() below, so the last lines are in the buffer when the error text
  // is built.
  for (auto& reader : readers) reader.join();
  // Lost output is an error even when the command itself succeeded.
  if (!reader_failure.empty())
    return std::unexpected("Failed to read the output of " + std::string(label) + ": " + reader_failure);

  if (status.success()) {
    log(std::string(label) + " completed");
    return {};
  }
  // Holds lines of both streams in the order the readers took them. A silent failure has none, so
  // the exit status is reported in their place.
  std::string lines = recent.joined();
  if (lines.empty()) return std::unexpected(std::string(label) + " failed with status: " + describe_exit_status(status));
  return std::unexpected(std::string(label) + " failed: " + lines);
}

}  // namespace studio
