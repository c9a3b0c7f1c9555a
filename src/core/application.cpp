#include "core/application.hpp"

#include "core/command_table.hpp"

namespace studio {

Application::Application(Shell& shell)
    : shell_(shell), commands_(std::make_unique<CommandTable>()), runtime_(std::make_unique<Runtime>()) {}

Application::~Application() {
  // Tasks still running may touch the table and state; let them end first.
  runtime_->join();
}

std::expected<void, std::string> Application::run_setup_hook() {
  if (!setup_hook_) return {};
  return setup_hook_(*this);
}

bool Application::on_window_event(const WindowEvent& event) {
  return window_event_hook_ ? window_event_hook_(event) : true;
}

}  // namespace studio
