/*
 * Keeps studio-session running as a child, with a pipe to its input and one thread reading each
 * output stream. The readers append to `out_` and `err_` under `mutex_`, and answers() and log()
 * copy them under the same lock. They use this object's members, so the destructor ends the child
 * first and then joins them.
 */
#include "support/live_session.hpp"

#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "support/support.hpp"

namespace studio::test_support {
namespace fs = std::filesystem;

LiveSession::LiveSession(const std::vector<std::string>& args,
                         std::vector<std::pair<std::string, std::optional<std::string>>> env,
                         std::optional<uid_t> as_user) {
  // A line sent after the tool ended must fail, not end the test.
  ::signal(SIGPIPE, SIG_IGN);
  SpawnOptions options;
  // setpriv replaces itself with the tool, so pid() is the tool's own pid in this case too.
  if (as_user)
    options.argv = {"setpriv", "--reuid=" + std::to_string(*as_user), "--regid=" + std::to_string(*as_user),
                    "--clear-groups", "--"};
  options.argv.push_back((fs::path(studio_invoke_path()).parent_path() / "studio-session").string());
  options.argv.insert(options.argv.end(), args.begin(), args.end());
  options.env = std::move(env);
  options.stdin_mode = StdioMode::Pipe;
  auto child = ChildProcess::spawn(options);
  if (!child) return;
  child_ = *child;
  if (auto in = child_->take_stdin()) input_ = std::move(*in);
  // Drained all along, so the tool never blocks on a full pipe.
  auto drain = [this](UniqueFd fd, std::string& into) {
    while (!stop_.load()) {
      pollfd ready{fd.get(), POLLIN, 0};
      // The 100 ms limit lets the thread notice `stop_` even when some other process still holds
      // the write end open and no end of stream comes.
      if (::poll(&ready, 1, 100) <= 0) continue;
      char buffer[8192];
      ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
      if (n <= 0) return;
      std::lock_guard lock(mutex_);
      into.append(buffer, static_cast<std::size_t>(n));
    }
  };
  if (auto out = child_->take_stdout()) readers_.emplace_back(drain, std::move(out->fd), std::ref(out_));
  if (auto err = child_->take_stderr()) readers_.emplace_back(drain, std::move(err->fd), std::ref(err_));
}

LiveSession::~LiveSession() {
  input_.reset();
  if (child_ && !child_->try_wait()) {
    child_->signal_group(SIGKILL);
    child_->wait();
  }
  stop_ = true;
  for (auto& t : readers_) t.join();
}

// A pipe may take only part of a line, so the rest is written in further rounds. With no child, a
// closed input or a tool that has ended, the line is dropped silently.
void LiveSession::send(const std::string& line) {
  const std::string text = line + "\n";
  std::size_t done = 0;
  while (input_.valid() && done < text.size()) {
    ssize_t n = ::write(input_.get(), text.data() + done, text.size() - done);
    if (n <= 0) return;
    done += static_cast<std::size_t>(n);
  }
}

std::optional<ExitStatus> LiveSession::wait_for_exit(std::chrono::milliseconds timeout) const {
  if (!child_) return std::nullopt;
  return child_->wait_for(timeout);
}

// The readers may still be taking in the last bytes just after wait_for_exit() returns, so the
// text can grow a little longer.
std::string LiveSession::answers() const {
  std::lock_guard lock(mutex_);
  return out_;
}

std::string LiveSession::log() const {
  std::lock_guard lock(mutex_);
  return err_;
}

}  // namespace studio::test_support
