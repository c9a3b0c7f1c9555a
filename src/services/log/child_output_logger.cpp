#include "services/log/child_output_logger.hpp"

#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cctype>
#include <cstdio>
#include <deque>
#include <vector>

#include <fmt/format.h>

#include "common/file_io.hpp"
#include "common/text.hpp"
#include "core/application.hpp"
#include "services/log/log_service.hpp"

namespace studio {
namespace fs = std::filesystem;

namespace {

constexpr std::size_t kReadBufferBytes = 8192;
// A child that never prints a line feed must not grow the pending line without bound.
constexpr std::size_t kMaxLineBytes = 1024 * 1024;

void write_stderr_line(std::string_view text) {
  std::string line(text);
  line.push_back('\n');
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fflush(stderr);
}


std::string sink_text(const std::optional<std::string>& prefix, const std::string& line) {
  return prefix ? fmt::format("[{}] {}", *prefix, line) : line;
}

// Runs `body` on a thread of `owner` that the tracker (if any) counts.
template <class F>
void start_thread(OwnedThreads& owner, std::shared_ptr<RelayThreads> threads, F body) {
  if (threads) threads->started();
  try {
    // Shared, as the owner keeps copyable work and the body holds the pipe or a channel end.
    owner.start([threads, body = std::make_shared<F>(std::move(body))] {
      (*body)();
      if (threads) threads->finished();
    });
  } catch (const std::system_error& e) {
    if (threads) threads->finished();
    write_stderr_line(fmt::format("Failed to start log relay thread: {}", os_error_text(e.code())));
  }
}

void read_lines(UniqueFd pipe, std::vector<LineSender> senders, StopFlag stop_flag, const OwnedThreads& owner) {
  bool stopped = false;
  auto deliver = [&](std::string& line) {
    if (!line.empty() && line.back() == '\n') {
      line.pop_back();
      if (!line.empty() && line.back() == '\r') line.pop_back();
    }
    if (stopped || !is_valid_utf8(line)) return;
    if (stop_flag->load()) {
      // Once the owner stops the child we keep reading to the end and throw the lines away:
      // a child still printing while it shuts down must not die of a broken pipe.
      stopped = true;
      senders.clear();
      return;
    }
    for (auto& s : senders) s.send(line);
  };

  std::string pending;
  // Appends to the pending line, handing on a full piece whenever it would pass the cap.
  auto append_capped = [&](std::string_view part) {
    while (pending.size() + part.size() > kMaxLineBytes) {
      std::size_t take = kMaxLineBytes - pending.size();
      pending.append(part.substr(0, take));
      deliver(pending);
      pending.clear();
      part.remove_prefix(take);
    }
    pending.append(part);
  };
  char buffer[kReadBufferBytes];
  while (true) {
    // Looks up now and then: a child that keeps its pipe open must not hold back the exit.
    pollfd ready{pipe.get(), POLLIN, 0};
    int polled = ::poll(&ready, 1, 100);
    if (owner.closing()) return;
    if (polled < 0 && errno != EINTR) break;
    if (polled <= 0) continue;
    ssize_t n = ::read(pipe.get(), buffer, sizeof buffer);
    if (n < 0) {
      if (errno == EINTR) continue;
      break;  // a broken pipe ends this reader only; the other stream has its own
    }
    if (n == 0) break;
    std::string_view chunk(buffer, static_cast<std::size_t>(n));
    while (!chunk.empty()) {
      std::size_t nl = chunk.find('\n');
      if (nl == std::string_view::npos) {
        if (!stopped) append_capped(chunk);
        break;
      }
      if (!stopped) {
        append_capped(chunk.substr(0, nl));
        pending.push_back('\n');
        deliver(pending);
      }
      pending.clear();
      chunk.remove_prefix(nl + 1);
    }
  }
  if (!pending.empty()) deliver(pending);
}

}  // namespace

std::optional<std::string> LogService::event_name_error(std::string_view event) {
  if (event.empty()) return "Event name must include only alphanumeric characters, `-`, `/`, `:` and `_`.";
  for (unsigned char c : event)
    if (!(std::isalnum(c) || c == '-' || c == '/' || c == ':' || c == '_'))
      return "Event name must include only alphanumeric characters, `-`, `/`, `:` and `_`.";
  return std::nullopt;
}

namespace {

void start_stream_sink(LineReceiver receiver, Application& app, StopFlag stop_flag, std::optional<std::string> prefix,
                       std::string event, std::shared_ptr<RelayThreads> threads) {
  start_thread(app.threads(), threads, [receiver = std::move(receiver), &app, stop_flag, prefix = std::move(prefix),
                         event = std::move(event)]() mutable {
    auto refused = LogService::event_name_error(event);
    std::deque<std::string> batch;
    while (receiver.receive_all(batch)) {
      for (auto& line : batch) {
        if (stop_flag->load()) return;
        if (refused) {
          write_stderr_line(fmt::format("Failed to emit log to frontend: {}", *refused));
          continue;
        }
        app.emit(event, Json(sink_text(prefix, line)));
      }
    }
  });
}

// The file sink writes every line of a batch taken from the channel with one write and
// checks the size against the limit from its own count of the bytes it wrote; it asks the
// file system only when that count says the limit is reached. The file receives exactly the
// bytes a line-by-line writer would give it, without a stat and a write per line.
void start_file_sink(OwnedThreads& owner, LineReceiver receiver, StopFlag stop_flag, std::optional<std::string> prefix,
                     fs::path path, std::shared_ptr<RelayThreads> threads) {
  start_thread(owner, threads, [receiver = std::move(receiver), stop_flag, prefix = std::move(prefix),
                         path = std::move(path)]() mutable {
    UniqueFd file;
    std::uint64_t size = 0;  // of the open file, by our count
    auto open = [&] {
      auto fd = LogService::open_log_file(path);
      if (!fd) {
        write_stderr_line(fmt::format("Failed to open log file {}: {}", path_text(path), fd.error()));
        file.reset();
        return;
      }
      file = std::move(*fd);
      struct stat st{};
      size = ::fstat(file.get(), &st) == 0 ? static_cast<std::uint64_t>(st.st_size) : 0;
    };
    std::string pending;  // whole lines not yet written
    std::size_t pending_lines = 0;
    auto flush = [&] {
      int error = 0;
      if (!pending.empty() && !write_all(file.get(), pending, error))
        for (std::size_t i = 0; i < pending_lines; ++i)
          write_stderr_line(fmt::format("Failed to write to log file {}: {}", path_text(path), os_error_text(error)));
      size += pending.size();
      pending.clear();
      pending_lines = 0;
    };

    open();
    std::deque<std::string> batch;
    while (receiver.receive_all(batch)) {
      const std::uint64_t max_bytes = LogService::rotation_settings().max_bytes;
      for (auto& line : batch) {
        if (stop_flag->load()) {
          if (file.valid()) flush();
          return;
        }
        if (!file.valid() || size + pending.size() >= max_bytes) {
          if (file.valid()) flush();
          if (LogService::should_rotate(path)) {
            if (auto rotated = LogService::rotate_log_files(path); !rotated)
              write_stderr_line(fmt::format("Failed to rotate log file {}: {}", path_text(path), rotated.error()));
            open();  // the previous handle closes as the new one takes its place
          } else if (file.valid()) {
            struct stat st{};
            if (::fstat(file.get(), &st) == 0) size = static_cast<std::uint64_t>(st.st_size);
          }
        }
        if (!file.valid()) {
          write_stderr_line("Log file unavailable, dropping log line");
          continue;
        }
        const std::string stamp = LogService::get_timestamp();
        if (prefix) fmt::format_to(std::back_inserter(pending), "{} [{}] {}\n", stamp, *prefix, line);
        else fmt::format_to(std::back_inserter(pending), "{} {}\n", stamp, line);
        ++pending_lines;
      }
      if (file.valid()) flush();
    }
  });
}

void start_terminal_sink(OwnedThreads& owner, LineReceiver receiver, StopFlag stop_flag,
                         std::optional<std::string> prefix, bool to_stderr, std::shared_ptr<RelayThreads> threads) {
  start_thread(owner, threads,
               [receiver = std::move(receiver), stop_flag, prefix = std::move(prefix), to_stderr]() mutable {
    std::deque<std::string> batch;
    while (receiver.receive_all(batch)) {
      for (auto& line : batch) {
        if (stop_flag->load()) return;
        std::string text = sink_text(prefix, line);
        text.push_back('\n');
        std::FILE* stream = to_stderr ? stderr : stdout;
        std::fwrite(text.data(), 1, text.size(), stream);
        std::fflush(stream);
      }
    }
  });
}

}  // namespace

std::shared_ptr<RelayThreads> LogService::start_relay(UniqueFd pipe, Application& app, StopFlag stop_flag,
                                                      RelaySinks sinks) {
  auto threads = std::make_shared<RelayThreads>();
  std::vector<LineSender> senders;
  std::optional<LineReceiver> stream_end, file_end, terminal_end;
  if (sinks.event) {
    auto [s, r] = make_line_channel();
    senders.push_back(std::move(s));
    stream_end.emplace(std::move(r));
  }
  if (sinks.log_file) {
    auto [s, r] = make_line_channel();
    senders.push_back(std::move(s));
    file_end.emplace(std::move(r));
  }
  if (sinks.terminal) {
    auto [s, r] = make_line_channel();
    senders.push_back(std::move(s));
    terminal_end.emplace(std::move(r));
  }
  OwnedThreads& owner = app.threads();
  start_thread(owner, threads, [pipe = std::move(pipe), senders = std::move(senders), stop_flag, &owner]() mutable {
    read_lines(std::move(pipe), std::move(senders), stop_flag, owner);
  });
  if (stream_end) start_stream_sink(std::move(*stream_end), app, stop_flag, sinks.prefix, *sinks.event, threads);
  if (file_end) start_file_sink(owner, std::move(*file_end), stop_flag, sinks.prefix, *sinks.log_file, threads);
  if (terminal_end)
    start_terminal_sink(owner, std::move(*terminal_end), stop_flag, sinks.prefix, sinks.terminal_to_stderr, threads);
  return threads;
}

namespace {

template <class Pipe>
void start_pipe_logger(std::optional<Pipe> pipe, Application& app, StopFlag stop_flag,
                       std::optional<std::string> prefix, std::optional<std::string> event,
                       std::optional<fs::path> log_file, bool terminal, bool terminal_to_stderr) {
  if (!pipe) return;
  LogService::start_relay(std::move(pipe->fd), app, std::move(stop_flag),
              RelaySinks{std::move(prefix), std::move(event), std::move(log_file), terminal, terminal_to_stderr});
}

}  // namespace

void LogService::start_logger(std::optional<ChildStdout> pipe, Application& app, StopFlag stop_flag,
                              std::optional<std::string> prefix, std::optional<std::string> event,
                              std::optional<fs::path> log_file, bool terminal, bool terminal_to_stderr) {
  start_pipe_logger(std::move(pipe), app, std::move(stop_flag), std::move(prefix), std::move(event),
                    std::move(log_file), terminal, terminal_to_stderr);
}

void LogService::start_logger(std::optional<ChildStderr> pipe, Application& app, StopFlag stop_flag,
                              std::optional<std::string> prefix, std::optional<std::string> event,
                              std::optional<fs::path> log_file, bool terminal, bool terminal_to_stderr) {
  start_pipe_logger(std::move(pipe), app, std::move(stop_flag), std::move(prefix), std::move(event),
                    std::move(log_file), terminal, terminal_to_stderr);
}

}  // namespace studio
