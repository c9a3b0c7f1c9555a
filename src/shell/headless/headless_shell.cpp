#include "shell/headless/headless_shell.hpp"

#include <iostream>

#include "web/app_context.hpp"
#include "core/application.hpp"

namespace studio {

HeadlessShell::HeadlessShell(std::optional<std::filesystem::path> app_data_dir)
    : app_data_dir_(std::move(app_data_dir)) {}

void HeadlessShell::add_plugin(std::string_view name) {
  std::lock_guard lock(mutex_);
  plugins_.emplace_back(name);
}

std::expected<std::filesystem::path, std::string> HeadlessShell::app_data_dir() {
  if (!app_data_dir_) return std::unexpected(std::string("unknown path"));
  return *app_data_dir_;
}

std::expected<std::filesystem::path, std::string> HeadlessShell::resource_dir() {
  if (resource_dir_) return *resource_dir_;
  return Shell::resource_dir();
}

std::shared_ptr<ShellWindow> HeadlessShell::window(std::string_view label) {
  std::lock_guard lock(mutex_);
  auto it = windows_.find(label);
  if (it == windows_.end()) return nullptr;
  return it->second;
}

std::shared_ptr<HeadlessWindow> HeadlessShell::headless_window(const std::string& label) const {
  std::lock_guard lock(mutex_);
  auto it = windows_.find(label);
  return it == windows_.end() ? nullptr : it->second;
}

void HeadlessShell::emit_all(std::string_view event, const Json& payload) {
  RecordedEvent recorded{std::string(event), payload};
  std::vector<std::function<void(const RecordedEvent&)>> listeners;
  {
    std::lock_guard lock(mutex_);
    events_.push_back(recorded);
    listeners = listeners_;
  }
  events_changed_.notify_all();
  for (auto& l : listeners) l(recorded);
}

std::vector<std::string> HeadlessShell::plugins() const {
  std::lock_guard lock(mutex_);
  return plugins_;
}

std::vector<RecordedEvent> HeadlessShell::events() const {
  std::lock_guard lock(mutex_);
  return events_;
}

std::optional<RecordedEvent> HeadlessShell::wait_for_event(const std::string& name, std::chrono::milliseconds timeout) {
  std::unique_lock lock(mutex_);
  std::optional<RecordedEvent> found;
  events_changed_.wait_for(lock, timeout, [&] {
    for (const auto& e : events_)
      if (e.name == name) {
        found = e;
        return true;
      }
    return false;
  });
  return found;
}

void HeadlessShell::on_event(std::function<void(const RecordedEvent&)> listener) {
  std::lock_guard lock(mutex_);
  listeners_.push_back(std::move(listener));
}

bool HeadlessShell::request_close(Application& app, const std::string& label) {
  if (!app.on_window_event(WindowEvent{label, WindowEventKind::CloseRequested})) return false;
  std::lock_guard lock(mutex_);
  windows_.erase(label);
  return true;
}

int HeadlessShell::run(Application& app, const AppContext& context) {
  {
    std::lock_guard lock(mutex_);
    for (const auto& w : context.windows) windows_.emplace(w.label, std::make_shared<HeadlessWindow>(w.label));
  }
  if (auto setup = app.run_setup_hook(); !setup) {
    std::cerr << "error while running the set-up hook: " << setup.error() << "\n";
    return 1;
  }
  return loop_body_ ? loop_body_(app) : 0;
}

}  // namespace studio
