// Developer tool: runs the real start-up with the headless shell, then reads one command per
// line from standard input and answers each through the real dispatcher, until end of input.
// Unlike studio-invoke the program stays up between commands, so process-wide state (the
// battery cache) and background work (the kiosk discovery responder) can be watched.
//
//   studio-session [--kiosk] [--data-dir DIR]      input lines: COMMAND [ARGS_JSON]
//
// SIGTERM, SIGINT and SIGHUP end the session as the end of input does.
//
// Each answer is one line on standard output: "ok <reply JSON>", "err <error as JSON string>"
// or "unknown <line>"; for arguments that are not JSON "unknown <line> (arguments are not
// JSON: <error>)", and "unknown <line> (line longer than N bytes)" for a line past the bound,
// which is refused unread. The line and the error are echoed cut short. Start-up lines go to
// standard error.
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
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <future>
#include <mutex>
#include <thread>
#include <iostream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "common/json.hpp"
#include "main/app_paths.hpp"
#include "core/command_table.hpp"
#include "main/startup.hpp"
#include "services/process/orphan_watch.hpp"
#include "shell/headless/headless_shell.hpp"
#include "tools/dataset_sync_tool_options.hpp"

namespace {

// Longest input line the session reads; the rest of a longer one is skipped unread.
constexpr std::size_t kMaxInputLine = 1 << 20;
// How much of a line, or of the reader's error about it, an answer echoes.
constexpr std::size_t kMaxEcho = 160;

// The first `limit` bytes of `text`, ending on a whole UTF-8 character, with "..." when cut.
std::string cut_short(std::string_view text, std::size_t limit = kMaxEcho) {
  if (text.size() <= limit) return std::string(text);
  std::size_t end = limit;
  while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
  return std::string(text.substr(0, end)) + "...";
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

 private:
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
    if (n <= 0) return false;
    start_ = 0;
    end_ = static_cast<std::size_t>(n);
    return true;
  }

  int quit_fd_;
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
    if (answers) {
      std::fputs((text + "\n").c_str(), answers);
      std::fflush(answers);
    } else {
      std::cout << text << std::endl;
    }
  };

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
      std::this_thread::sleep_for(std::chrono::milliseconds(ms));
      answer("ok @sleep");
      return;
    }
    if (word == "@advance") {
      long long seconds = 0;
      in >> seconds;
      if (!sync_options.has_clock()) {
        answer("unknown " + cut_short(line));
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
      const std::string& line = *read;
      if (too_long) {
        answer(fmt::format("unknown {} (line longer than {} bytes)", cut_short(line), kMaxInputLine));
        continue;
      }
      if (line.empty()) continue;
      if (line.starts_with("@sleep ") || line.starts_with("@wait ") || line.starts_with("@advance ")) {
        tool_line(line);
        continue;
      }
      auto space = line.find(' ');
      std::string name = line.substr(0, space);
      auto args = studio::parse_json(space == std::string::npos ? std::string("{}") : line.substr(space + 1));
      if (!args) {
        answer(fmt::format("unknown {} (arguments are not JSON: {})", cut_short(line), cut_short(args.error())));
        continue;
      }
      std::promise<studio::CommandResult> reply;
      auto answered = reply.get_future();
      bool found = studio::dispatch_command(app, name, std::move(*args),
                                            [&reply](studio::CommandResult r) { reply.set_value(std::move(r)); });
      if (!found) {
        answer("unknown " + cut_short(line));
        continue;
      }
      auto result = answered.get();
      if (result) answer("ok " + studio::to_json_text(*result));
      else answer("err " + studio::to_json_text(studio::Json(result.error())));
    }
    return 0;
  });
  return studio::run_studio(shell, startup_args, {std::cerr, std::cerr},
                            [&](studio::Application& app) { sync_options.register_with(app); });
}
