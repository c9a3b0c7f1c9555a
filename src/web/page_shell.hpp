#pragma once
// The shell as the entry point starts it: the core's Shell plus the event loop, which opens
// the windows of the page contract and serves its bundle. The core never runs the loop, so
// it needs no word of the page contract.
#include "core/shell.hpp"

namespace studio {

class Application;
struct AppContext;

class PageShell : public Shell {
 public:
  // Creates the configured window "main", runs the application's set-up hook once, then
  // handles events (window events go through Application::on_window_event) until exit.
  // Returns the process exit status.
  virtual int run(Application& app, const AppContext& context) = 0;
};

}  // namespace studio
