#pragma once
// A shell without a display: it "creates" window "main", runs the set-up hook, and records
// every window request and emitted event, so start-up and commands run in tests and tools.
#include <signal.h>

#include <array>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "common/unique_fd.hpp"
#include "web/page_shell.hpp"

namespace studio {

class HeadlessWindow : public ShellWindow {
 public:
  explicit HeadlessWindow(std::string label) : label_(std::move(label)) {}
  std::string label() const override { return label_; }
  bool is_webview() const override { return true; }
  std::expected<void, std::string> set_fullscreen(bool on) override { return record(fmt("fullscreen", on)); }
  std::expected<void, std::string> set_decorations(bool on) override { return record(fmt("decorations", on)); }
  std::expected<void, std::string> set_resizable(bool on) override { return record(fmt("resizable", on)); }
  std::expected<void, std::string> set_cursor_visible(bool on) override { return record(fmt("cursor_visible", on)); }
  std::expected<void, std::string> eval(std::string_view script) override {
    return record("eval=" + std::string(script));
  }

  // "fullscreen=true", "decorations=false", ..., "eval=<script>" in the order asked.
  std::vector<std::string> requests() const {
    std::lock_guard lock(mutex_);
    return requests_;
  }

 private:
  static std::string fmt(const char* what, bool on) { return std::string(what) + (on ? "=true" : "=false"); }
  std::expected<void, std::string> record(std::string r) {
    std::lock_guard lock(mutex_);
    requests_.push_back(std::move(r));
    return {};
  }
  std::string label_;
  mutable std::mutex mutex_;
  std::vector<std::string> requests_;
};

struct RecordedEvent {
  std::string name;
  Json payload;
};

class HeadlessShell : public PageShell {
 public:
  // `app_data_dir` empty means the shell cannot give one.
  explicit HeadlessShell(std::optional<std::filesystem::path> app_data_dir);
  ~HeadlessShell() override;
  HeadlessShell(const HeadlessShell&) = delete;
  HeadlessShell& operator=(const HeadlessShell&) = delete;

  void add_plugin(std::string_view name) override;
  std::expected<std::filesystem::path, std::string> app_data_dir() override;
  std::expected<std::filesystem::path, std::string> resource_dir() override;
  // Replaces the default resource directory (a directory, or the error the shell reports).
  void set_resource_dir(std::expected<std::filesystem::path, std::string> dir) { resource_dir_ = std::move(dir); }
  std::shared_ptr<ShellWindow> window(std::string_view label) override;
  void emit_all(std::string_view event, const Json& payload) override;

  // Creates "main", runs the set-up hook, then runs `body` (if set) as the event loop's work.
  // From then on until the shell goes, SIGTERM, SIGINT and SIGHUP ask the body to quit.
  int run(Application& app, const AppContext& context) override;

  // Asks the loop body to end its work, as the end of its input would.
  void request_quit();
  bool quit_requested() const;
  // Readable once a quit was asked, for a body that waits on other descriptors too.
  int quit_fd() const { return quit_read_.get(); }
  // The signal that asked for the quit, if one did.
  std::optional<int> quit_signal() const;

  void set_loop_body(std::function<int(Application&)> body) { loop_body_ = std::move(body); }
  // What a request to close `label` would do: true when it closed.
  bool request_close(Application& app, const std::string& label);

  std::vector<std::string> plugins() const;
  std::shared_ptr<HeadlessWindow> headless_window(const std::string& label) const;
  std::vector<RecordedEvent> events() const;
  // Waits until an event named `name` was emitted (or the time ran out).
  std::optional<RecordedEvent> wait_for_event(const std::string& name, std::chrono::milliseconds timeout);
  // Called for every emitted event, on the emitting thread.
  void on_event(std::function<void(const RecordedEvent&)> listener);

 private:
  std::optional<std::filesystem::path> app_data_dir_;
  std::optional<std::expected<std::filesystem::path, std::string>> resource_dir_;
  mutable std::mutex mutex_;
  std::condition_variable events_changed_;
  std::vector<std::string> plugins_;
  std::map<std::string, std::shared_ptr<HeadlessWindow>, std::less<>> windows_;
  std::vector<RecordedEvent> events_;
  std::vector<std::function<void(const RecordedEvent&)>> listeners_;
  std::function<int(Application&)> loop_body_;
  // A self-pipe: the signal handler only writes a byte to it.
  UniqueFd quit_read_;
  UniqueFd quit_write_;
  bool handles_signals_ = false;
  std::array<struct sigaction, 3> previous_actions_{};
};

}  // namespace studio
