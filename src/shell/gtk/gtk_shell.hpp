#pragma once
// The real window: GTK 3 windows holding WebKitGTK web views, serving the embedded bundle on
// the program's own origin and carrying commands and events between the pages and the core.
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "web/page_shell.hpp"

namespace studio {

struct GtkShellOptions {
  // Opens window "main" on this path of the program's origin instead of the configured page
  // (the window tests' executable only).
  std::optional<std::string> start_path_override;
  // Answers every native message and confirmation dialog at once with this choice, writing
  // the dialog to standard error (the window tests' executable only: no one can click there).
  std::optional<bool> dialog_answer;
  // Hands web links and folders to the system; unset means the desktop's default handler.
  // The window tests record them instead of starting a browser.
  std::function<std::expected<void, std::string>(const std::string& uri)> open_uri;
  // Told the address of each document a window commits, in order (the window tests'
  // executable only: a document cannot see which one it replaced).
  std::function<void(const std::string& label, const std::string& uri)> on_document_committed;
};

class GtkShell : public PageShell {
 public:
  // `app_data_dir` empty means the shell cannot give one. "--automation" among the arguments
  // lets a WebDriver session drive the window.
  GtkShell(int argc, char** argv, std::optional<std::filesystem::path> app_data_dir, GtkShellOptions options = {});
  ~GtkShell() override;

  void add_plugin(std::string_view name) override;
  std::expected<std::filesystem::path, std::string> app_data_dir() override;
  std::shared_ptr<ShellWindow> window(std::string_view label) override;
  void emit_all(std::string_view event, const Json& payload) override;
  int run(Application& app, const AppContext& context) override;

  struct State;

 private:
  std::unique_ptr<State> state_;
};

}  // namespace studio
