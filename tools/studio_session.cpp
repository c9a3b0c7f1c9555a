// Developer tool: runs the real start-up with the headless shell, then reads one command per
// line from standard input and answers each through the real dispatcher, until end of input.
// Unlike studio-invoke the program stays up between commands, so process-wide state (the
// battery cache) and background work (the kiosk discovery responder) can be watched.
//
//   studio-session [--kiosk] [--data-dir DIR]      input lines: COMMAND [ARGS_JSON]
//
// SIGTERM, SIGINT and SIGHUP end the session as the end of input does, also while a command
// is still running (a calibration waiting for its program): the program's quit stops it, and
// its answer may come or not. The end of input counts once no line read is left to answer;
// a command still running then has 10 s to answer before the quit. It is seen on a pipe, a
// socket or a file, without reading what a command's program may read.
//
// Each input line gets one answer line on standard output: "ok <reply JSON>", "err <error as
// JSON string>" or "unknown <line>"; for arguments that are not JSON "unknown <line>
// (arguments are not JSON: <error>)", "unknown <line> (line longer than N bytes)" for a line
// past the bound, which is refused unread, and "unknown <line> (line holds a NUL byte)". The
// line and the error are echoed cut short, a NUL byte shown as \0. Empty lines are skipped.
// Start-up lines go to standard error.
//
// With --events every emitted event is printed as it happens: "event <name> <payload JSON>".
// Two input lines are the tool's own, for flows that wait on background work:
//   @wait EVENT TIMEOUT_MS [TEXT]   until an event of that name (whose payload JSON contains
//                                   TEXT) was emitted since start: "ok @wait" or "timeout @wait"
//   @sleep MS
//   @advance SECONDS                moves the dataset-sync clock given with --clock
// The dataset-sync flags (tools/dataset_sync_tool_options.hpp) point its client at loopback
// stand-ins.
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <thread>
#include <iostream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "common/json.hpp"
#include "common/unique_fd.hpp"
#include "main/app_paths.hpp"
#include "core/command_table.hpp"
#include "main/startup.hpp"
#include "services/process/orphan_watch.hpp"
#include "shell/headless/headless_shell.hpp"
#include "tools/dataset_sync_tool_options.hpp"

namespace {

// Longest input line the session reads; the rest of a longer one is skipped unread.
constexpr std::size_t kMaxInputLine = 1 << 20;
// How long a command still running at the end of input has to answer before the quit stops
// it: a script's last command answers, one that never would does not hold the end.
constexpr std::chrono::seconds kEndOfInputGrace{10};
// How much of a line, or of the reader's error about it, an answer echoes.
constexpr std::size_t kMaxEcho = 160;

// The first `limit` bytes of `text`, ending on a whole UTF-8 character, with "..." when cut.
std::string cut_short(std::string_view text, std::size_t limit = kMaxEcho) {
  if (text.size() <= limit) return std::string(text);
  std::size_t end = limit;
  while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
  return std::string(text.substr(0, end)) + "...";
}

// A line as an answer echoes it: cut short, a NUL byte (which would end the answer for a
// reader of C strings) shown as \0.
std::string echo(std::string_view line) {
  std::string shown;
  for (char c : cut_short(line)) {
    if (c == '\0') shown += "\\0";
    else shown.push_back(c);
  }
  return shown;
}

// Lines of standard input, read in pieces so that a line past the bound is never held whole,
// until the end of input or a quit asked by a signal (`quit_fd` readable).
class InputLines {
 public:
  explicit InputLines(int quit_fd) : quit_fd_(quit_fd) {}
  // The next line without its break (at most kMaxInputLine bytes of it, `too_long` telling
  // whether there was more); nullopt at the end of input.
  std::optional<std::string> next(bool& too_long) {
    std::string line;
    too_long = false;
    bool any = false;
    while (true) {
      if (start_ == end_ && !fill()) return any ? std::optional(std::move(line)) : std::nullopt;
      any = true;
      const char* from = buffer_ + start_;
      const auto* nl = static_cast<const char*>(std::memchr(from, '\n', end_ - start_));
      const std::size_t n = nl ? static_cast<std::size_t>(nl - from) : end_ - start_;
      const std::size_t room = kMaxInputLine - std::min(kMaxInputLine, line.size());
      if (n > room) too_long = true;
      line.append(from, std::min(n, room));
      start_ += n;
      if (nl) {
        ++start_;
        return line;
      }
    }
  }

  // Waits while a command runs: true once `answered_fd` is readable, false when the session
  // is to end first: a quit asked by a signal, or the end of input with no line left to
  // answer and no answer within `grace` after it. Nothing is read meanwhile: the command's
  // program may share the input.
  bool wait_for_answer(int answered_fd, std::chrono::milliseconds grace) {
    using Clock = std::chrono::steady_clock;
    std::optional<Clock::time_point> give_up;
    bool watch_input = !line_waiting();
    if (watch_input && (ended_ || input_file_read())) give_up = Clock::now() + grace;
    struct stat input {};
    // A file never hangs up: what is left of it is known now, and a line left waits its turn.
    if (watch_input && ::fstat(STDIN_FILENO, &input) == 0 && S_ISREG(input.st_mode)) watch_input = false;
    while (true) {
      int timeout = -1;
      if (give_up) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*give_up - Clock::now());
        if (left.count() <= 0) return false;
        timeout = static_cast<int>(left.count());
      }
      pollfd ready[3] = {{answered_fd, POLLIN, 0},
                         {quit_fd_, POLLIN, 0},
                         {watch_input && !give_up ? STDIN_FILENO : -1, POLLRDHUP, 0}};
      const int n = ::poll(ready, 3, timeout);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return false;
      if (ready[0].revents) return true;
      if (ready[1].revents) return false;
      if (ready[2].revents) {
        // A hang-up with bytes still unread: those lines are answered first.
        int unread = 0;
        if (::ioctl(STDIN_FILENO, FIONREAD, &unread) != 0 || unread <= 0) give_up = Clock::now() + grace;
        else watch_input = false;
      }
    }
  }

 private:
  // Whether part of a line was read and not handed out yet (empty lines are skipped).
  bool line_waiting() const {
    return std::any_of(buffer_ + start_, buffer_ + end_, [](char c) { return c != '\n'; });
  }

  // Whether the input is a file read to its end.
  static bool input_file_read() {
    struct stat input {};
    if (::fstat(STDIN_FILENO, &input) != 0 || !S_ISREG(input.st_mode)) return false;
    const off_t at = ::lseek(STDIN_FILENO, 0, SEEK_CUR);
    return at >= 0 && at >= input.st_size;
  }

  bool fill() {
    while (true) {
      pollfd ready[2] = {{STDIN_FILENO, POLLIN, 0}, {quit_fd_, POLLIN, 0}};
      if (::poll(ready, 2, -1) < 0) {
        if (errno == EINTR) continue;
        return false;
      }
      if (ready[1].revents) return false;
      if (ready[0].revents) break;
    }
    ssize_t n;
    do n = ::read(STDIN_FILENO, buffer_, sizeof buffer_);
    while (n < 0 && errno == EINTR);
    if (n <= 0) {
      ended_ = true;
      return false;
    }
    start_ = 0;
    end_ = static_cast<std::size_t>(n);
    return true;
  }

  int quit_fd_;
  bool ended_ = false;
  char buffer_[1 << 16];
  std::size_t start_ = 0;
  std::size_t end_ = 0;
};

}  // namespace

int main(int argc, char** argv) {
  studio::run_orphan_watch_if_asked(argc, argv);
  std::vector<std::string> startup_args{argv[0]};
  std::optional<std::filesystem::path> data_dir;
  bool print_events = false;
  studio::tools::DatasetSyncToolOptions sync_options;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--kiosk") startup_args.push_back(a);
    else if (sync_options.take(argc, argv, i)) continue;
    else if (a == "--events") print_events = true;
    else if (a == "--data-dir" && i + 1 < argc) data_dir = argv[++i];
    else {
      std::cerr << "usage: studio-session [--kiosk] [--data-dir DIR] [--events] [--trust-ca FILE] "
                   "[--resolve HOST:PORT:ADDRESS] [--clock UNIX_SECONDS] < commands\n";
      return 2;
    }
  }
  if (!data_dir) {
    if (auto d = studio::default_app_data_dir(studio::kAppIdentifier)) data_dir = *d;
  }
  // Tests kill the tool as a crash would: what it started must not outlive it.
  studio::start_orphan_watch();

  // Children that inherit standard output (pgrep in the responder's host check) must not mix
  // into the answers: those keep the original descriptor, everything else goes to standard error.
  std::fflush(stdout);
  int answer_fd = dup(STDOUT_FILENO);
  FILE* answers = answer_fd >= 0 ? fdopen(answer_fd, "w") : nullptr;
  if (answers) dup2(STDERR_FILENO, STDOUT_FILENO);
  std::mutex answer_mutex;  // events come from any thread
  auto answer = [&](const std::string& text) {
    std::lock_guard lock(answer_mutex);
    // Written by length: one answer is one line, whatever bytes it holds.
    if (answers) {
      std::fwrite(text.data(), 1, text.size(), answers);
      std::fputc('\n', answers);
      std::fflush(answers);
    } else {
      std::cout << text << std::endl;
    }
  };
  // Counted up by every command's reply; kept until the end, as a command stopped by the quit
  // may still answer while the program ends.
  studio::UniqueFd answered(::eventfd(0, EFD_CLOEXEC));
  if (!answered.valid()) {
    std::cerr << "studio-session: " << std::strerror(errno) << "\n";
    return 1;
  }

  studio::HeadlessShell shell(data_dir);
  if (print_events)
    shell.on_event([&](const studio::RecordedEvent& e) {
      answer("event " + e.name + " " + studio::to_json_text(e.payload));
    });
  auto tool_line = [&](const std::string& line) {
    std::istringstream in(line);
    std::string word;
    in >> word;
    if (word == "@sleep") {
      long ms = 0;
      in >> ms;
      // Cut short by a quit only.
      const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
      pollfd quit{shell.quit_fd(), POLLIN, 0};
      while (true) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
        if (left.count() <= 0) break;
        const int ready = ::poll(&quit, 1, static_cast<int>(std::min<long long>(left.count(), 3'600'000)));
        if (ready > 0 || (ready < 0 && errno != EINTR)) break;
      }
      answer("ok @sleep");
      return;
    }
    if (word == "@advance") {
      long long seconds = 0;
      in >> seconds;
      if (!sync_options.has_clock()) {
        answer("unknown " + echo(line));
        return;
      }
      sync_options.advance(seconds);
      answer("ok @advance");
      return;
    }
    std::string event;
    long ms = 0;
    in >> event >> ms;
    std::string text;
    std::getline(in >> std::ws, text);
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (true) {
      for (const auto& e : shell.events())
        if (e.name == event && studio::to_json_text(e.payload).find(text) != std::string::npos) {
          answer("ok @wait");
          return;
        }
      if (std::chrono::steady_clock::now() >= deadline || shell.quit_requested()) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    answer("timeout @wait");
  };
  shell.set_loop_body([&](studio::Application& app) {
    InputLines input(shell.quit_fd());
    bool too_long = false;
    for (std::optional<std::string> read; (read = input.next(too_long));) {
      // A line cut by the quit is not run.
      if (shell.quit_requested()) break;
      const std::string& line = *read;
      if (too_long) {
        answer(fmt::format("unknown {} (line longer than {} bytes)", echo(line), kMaxInputLine));
        continue;
      }
      if (line.empty()) continue;
      if (line.find('\0') != std::string::npos) {
        answer(fmt::format("unknown {} (line holds a NUL byte)", echo(line)));
        continue;
      }
      if (line.starts_with("@sleep ") || line.starts_with("@wait ") || line.starts_with("@advance ")) {
        tool_line(line);
        continue;
      }
      auto space = line.find(' ');
      std::string name = line.substr(0, space);
      auto args = studio::parse_json(space == std::string::npos ? std::string("{}") : line.substr(space + 1));
      if (!args) {
        answer(fmt::format("unknown {} (arguments are not JSON: {})", echo(line), echo(args.error())));
        continue;
      }
      auto reply = [&answer, fd = answered.get()](studio::CommandResult r) {
        if (r) answer("ok " + studio::to_json_text(*r));
        else answer("err " + studio::to_json_text(studio::Json(r.error())));
        const std::uint64_t one = 1;
        (void)::write(fd, &one, sizeof one);
      };
      bool found = studio::dispatch_command(app, name, std::move(*args), std::move(reply));
      if (!found) {
        answer("unknown " + echo(line));
        continue;
      }
      // A quit does not wait for the answer: the program's quit stops what the command runs.
      if (!input.wait_for_answer(answered.get(), kEndOfInputGrace)) break;
      std::uint64_t count = 0;
      (void)::read(answered.get(), &count, sizeof count);
    }
    return 0;
  });
  return studio::run_studio(shell, startup_args, {std::cerr, std::cerr},
                            [&](studio::Application& app) { sync_options.register_with(app); });
}
