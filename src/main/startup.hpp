#pragma once
// The entry point's sequence: mode decision, shell plugins, hooks, shared state, dispatcher,
// application context, event loop.
#include <functional>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "core/app_mode.hpp"
#include "core/application.hpp"
#include "web/page_shell.hpp"

namespace studio {

struct KioskHostProcess;

// Kiosk when TANDRELL_APP_MODE (trimmed, A-Z lower-cased) is "1", "yes", "true" or "kiosk";
// otherwise when any argument, the program's name included, is exactly "--kiosk".
bool decide_kiosk_mode(const std::optional<std::string>& app_mode_env, const std::vector<std::string>& argv);

struct StartupStreams {
  std::ostream& out;
  std::ostream& err;
};

// Everything of the start-up sequence up to (not including) running the shell: the caller
// gets the configured application and decides how the loop runs.
void configure_application(Application& app, bool kiosk, std::shared_ptr<KioskHostProcess> kiosk_host,
                           StartupStreams streams);

// The whole start-up sequence; returns the exit status.
int run_studio(PageShell& shell, const std::vector<std::string>& argv, StartupStreams streams,
               std::function<void(Application&)> before_run = {});

}  // namespace studio
