#include "core/application.hpp"

#include <thread>

#include "core/command_table.hpp"

namespace studio {

Application::Application(Shell& shell)
    : shell_(shell), commands_(std::make_unique<CommandTable>()), runtime_(std::make_unique<Runtime>()) {}

Application::~Application() {
  quit();
  // Threads and tasks still running may touch the shell, table and state; they end first,
  // told to give up what they wait on.
  shutdown_.request_stop();
  threads_.close();
  runtime_->join();
  // A task may have started a thread while it ended.
  threads_.close();
  // The states' own threads (the sessions') end while the runtime and the table they may
  // still reach are here.
  states_.clear();
}

void Application::quit() {
  std::call_once(quit_once_, [this] {
    // Each step waits for its own children's ends; side by side, the quit takes the longest.
    std::vector<std::jthread> running;
    for (auto& step : quit_steps_) running.emplace_back(step);
  });
}

std::expected<void, std::string> Application::run_setup_hook() {
  if (!setup_hook_) return {};
  return setup_hook_(*this);
}

bool Application::on_window_event(const WindowEvent& event) {
  return window_event_hook_ ? window_event_hook_(event) : true;
}

std::vector<std::string> Application::running_operations() const {
  return running_operations_hook_ ? running_operations_hook_() : std::vector<std::string>{};
}

}  // namespace studio
