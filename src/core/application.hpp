#pragma once
// The application handle that commands and services receive: the shell, the shared state,
// the command table and the asynchronous runtime of one running program.
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "common/json.hpp"
#include "core/owned_threads.hpp"
#include "core/runtime.hpp"
#include "core/shell.hpp"
#include "core/state_registry.hpp"

namespace studio {

class CommandTable;

class Application {
 public:
  using SetupHook = std::function<std::expected<void, std::string>(Application&)>;
  // Returns false to refuse the event (a close request in kiosk mode).
  using WindowEventHook = std::function<bool(const WindowEvent&)>;
  // What holds the robots now, one short name each ("robot host (arm)"), for a window whose
  // page is away and which offers its own Stop meanwhile. A run that has no stop (a torque
  // release) is named with kRunsToItsEnd after it: that Stop does not say it stops it.
  using RunningOperationsHook = std::function<std::vector<std::string>()>;
  static constexpr std::string_view kRunsToItsEnd = " (runs to its end; it has no stop)";

  explicit Application(Shell& shell);
  ~Application();

  Application(const Application&) = delete;
  Application& operator=(const Application&) = delete;

  Shell& shell() { return shell_; }
  StateRegistry& states() { return states_; }
  CommandTable& commands() { return *commands_; }
  Runtime& runtime() { return *runtime_; }
  // The program's long-lived threads that hold this application (monitors, output readers):
  // joined before it goes.
  OwnedThreads& threads() { return threads_; }
  // Stops when the program quits, before the runtime waits for its tasks: downloads and
  // requests in flight watch it so none holds the exit.
  std::stop_token shutdown_token() const { return shutdown_.get_token(); }

  template <class T>
  std::shared_ptr<T> state() const {
    return states_.get<T>();
  }

  std::expected<std::filesystem::path, std::string> app_data_dir() { return shell_.app_data_dir(); }
  std::expected<std::filesystem::path, std::string> resource_dir() { return shell_.resource_dir(); }

  // Events go to every window; keys of free-form payloads are sorted by the caller's builder.
  void emit(std::string_view event, const Json& payload) { shell_.emit_all(event, payload); }

  void set_setup_hook(SetupHook hook) { setup_hook_ = std::move(hook); }
  void set_window_event_hook(WindowEventHook hook) { window_event_hook_ = std::move(hook); }
  void set_running_operations_hook(RunningOperationsHook hook) { running_operations_hook_ = std::move(hook); }

  // Work that has to end while the runtime, the states and the shell still serve it (the
  // supervised children stopped as their stops say, their ends saved). Registered at start-up.
  void add_quit_step(std::function<void()> step) { quit_steps_.push_back(std::move(step)); }
  // Runs the quit steps side by side and returns once all of them are done, once for the
  // program's life: after the shell's loop, and by the destructor when nobody did.
  void quit();

  // Called by the shell, once, after it created window "main".
  std::expected<void, std::string> run_setup_hook();
  // Called by the shell for every window event; false means the event is refused.
  bool on_window_event(const WindowEvent& event);
  // Called by the shell from its main loop; empty without a hook.
  std::vector<std::string> running_operations() const;

 private:
  Shell& shell_;
  StateRegistry states_;
  std::stop_source shutdown_;
  std::unique_ptr<CommandTable> commands_;
  std::unique_ptr<Runtime> runtime_;
  OwnedThreads threads_;
  SetupHook setup_hook_;
  WindowEventHook window_event_hook_;
  RunningOperationsHook running_operations_hook_;
  std::vector<std::function<void()>> quit_steps_;
  std::once_flag quit_once_;
};

}  // namespace studio
