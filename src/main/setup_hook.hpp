#pragma once
#include <expected>
#include <memory>
#include <string>

#include "core/application.hpp"
#include "main/startup.hpp"

namespace studio {

struct KioskHostProcess;

inline constexpr const char* kKioskRedirectScript =
    "if (window.location.pathname !== '/kiosk/' && window.location.pathname !== '/kiosk') { "
    "window.location.replace('/kiosk/'); }";

// Runs once after window "main" exists: project root, database, main window, AppMode, and in
// kiosk mode the discovery responder.
std::expected<void, std::string> run_setup_hook(Application& app, bool kiosk,
                                                std::shared_ptr<KioskHostProcess> kiosk_host,
                                                StartupStreams streams);

// Fullscreen, decorations, resizable, cursor, and (kiosk) the redirect script, each step's
// outcome ignored.
void shape_main_window(ShellWindow& window, bool kiosk);

}  // namespace studio
