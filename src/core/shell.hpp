#pragma once
// What the core asks of the desktop shell. The GTK/WebKit shell implements it for the real
// window; the headless shell records every request so start-up is testable without a display.
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "common/json.hpp"

namespace studio {

class ShellWindow {
 public:
  virtual ~ShellWindow() = default;
  virtual std::string label() const = 0;
  virtual bool is_webview() const = 0;
  virtual std::expected<void, std::string> set_fullscreen(bool on) = 0;
  virtual std::expected<void, std::string> set_decorations(bool on) = 0;
  virtual std::expected<void, std::string> set_resizable(bool on) = 0;
  virtual std::expected<void, std::string> set_cursor_visible(bool on) = 0;
  virtual std::expected<void, std::string> eval(std::string_view script) = 0;
};

// PageLost: the window's web process ended (a crash, the out-of-memory killer); the page and
// whatever it held (pressed keys) are gone, the window stays and loads its page again.
// PageNotAnswering: the page went silent (its web process hangs or is stopped); what it held is
// let go as for a lost page, and the window shows its own Stop until it answers or is ended.
// PageGivenUp: the page was lost too often lately; the window shows a plain message instead.
// StopPressed: the window's own Stop, shown while its page is away, was pressed.
enum class WindowEventKind {
  CloseRequested,
  Destroyed,
  Focused,
  Resized,
  PageLost,
  PageNotAnswering,
  PageGivenUp,
  StopPressed,
  Other
};

struct WindowEvent {
  std::string window_label;
  WindowEventKind kind = WindowEventKind::Other;
  // What happened to a page ("crashed", "exceeded its memory limit", how often it was lost);
  // empty for other events.
  std::string detail = {};
};

class Shell {
 public:
  virtual ~Shell() = default;

  virtual void add_plugin(std::string_view name) = 0;

  // The per-user application data directory (not created here).
  virtual std::expected<std::filesystem::path, std::string> app_data_dir() = 0;

  // The application's own resource files; unless the shell knows better, the directory of
  // the running executable.
  virtual std::expected<std::filesystem::path, std::string> resource_dir() {
    std::error_code ec;
    auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
    if (ec) return std::unexpected(ec.message());
    return exe.parent_path();
  }

  virtual std::shared_ptr<ShellWindow> window(std::string_view label) = 0;

  // Delivers an event to every window; callable from any thread.
  virtual void emit_all(std::string_view event, const Json& payload) = 0;
};

}  // namespace studio
