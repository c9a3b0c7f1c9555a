// The window tests' executables: the real program (same start-up, shell and commands) with a
// few additions the tests steer it by. Built twice: serving the fixture bundle, and serving the
// program's own bundle.
// - STUDIO_TEST_START_PATH opens window "main" on another page of the bundle;
// - the command "window_test_emit" emits an event from a pool thread as the core's own
//   services do;
// - STUDIO_TEST_CHECK_REPLIES names a JSON file that answers the start page's checks
//   (`setup_check`, `desktop_update_check`, `check_lerobot_update`, and the AI runtime's
//   `setup_desktop_extras_check`) in place of the core's own:
//   {"setup_check": {"reply": ...} | {"error": "text"}, ..., "delayMs": n}. The file
//   is read on every call, so a test can change the answers between page loads.
// - STUDIO_TEST_DIALOG_ANSWER ("ok" or "cancel") answers native dialogs at once, writing each
//   to standard error;
// - STUDIO_TEST_UPDATER_PUBKEY and STUDIO_TEST_UPDATE_TARGET make the self-updater trust the
//   test's own key and install into the test's own file instead of this executable.
// - STUDIO_TEST_OPENER_LOG names a file that receives, one per line, every address the shell
//   would hand to the system's browser or file manager; nothing is started.
// - STUDIO_TEST_LOAD_LOG names a file that receives, one per line, "<window label> <address>"
//   for every document a window commits, in order.
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "common/json.hpp"
#include "main/app_paths.hpp"
#include "services/process/orphan_watch.hpp"
#include "core/application.hpp"
#include "core/command_table.hpp"
#include "main/startup.hpp"
#include "services/updater/self_update_service.hpp"
#include "shell/gtk/gtk_shell.hpp"

namespace {

studio::CommandResult canned_reply(const std::string& file, const std::string& command) {
  std::ifstream in(file);
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  studio::Json answers = studio::Json::parse(text, nullptr, false);
  if (!in || !answers.is_object()) return std::unexpected("Failed to read the test replies in " + file);
  if (auto delay = answers.find("delayMs"); delay != answers.end() && delay->is_number_unsigned())
    std::this_thread::sleep_for(std::chrono::milliseconds(delay->get<unsigned>()));
  auto entry = answers.find(command);
  if (entry == answers.end() || !entry->is_object()) return std::unexpected("no test reply for " + command);
  if (auto error = entry->find("error"); error != entry->end() && error->is_string())
    return std::unexpected(error->get<std::string>());
  if (auto reply = entry->find("reply"); reply != entry->end()) return *reply;
  return std::unexpected("no test reply for " + command);
}

void register_check_stand_ins(studio::Application& app, const std::string& file) {
  for (const char* name : {"setup_check", "desktop_update_check", "check_lerobot_update", "setup_desktop_extras_check"}) {
    auto stand_in = [file, command = std::string(name)] { return canned_reply(file, command); };
    if (!app.commands().replace(name, stand_in)) app.commands().async(name, stand_in);
  }
}

}  // namespace

int main(int argc, char** argv) {
  // The window tests kill the program: what it started must not outlive it.
  studio::run_orphan_watch_if_asked(argc, argv);
  studio::start_orphan_watch();
  std::vector<std::string> args(argv, argv + argc);
  auto data_dir = studio::default_app_data_dir(studio::kAppIdentifier);
  studio::GtkShellOptions options;
  if (const char* start = std::getenv("STUDIO_TEST_START_PATH")) options.start_path_override = start;
  if (const char* answer = std::getenv("STUDIO_TEST_DIALOG_ANSWER")) options.dialog_answer = std::string(answer) == "ok";
  if (const char* log = std::getenv("STUDIO_TEST_OPENER_LOG")) {
    options.open_uri = [file = std::string(log)](const std::string& uri) -> std::expected<void, std::string> {
      std::ofstream out(file, std::ios::app);
      out << uri << '\n';
      if (!out.flush()) return std::unexpected("cannot write " + file);
      return {};
    };
  }
  if (const char* log = std::getenv("STUDIO_TEST_LOAD_LOG")) {
    options.on_document_committed = [file = std::string(log)](const std::string& label, const std::string& uri) {
      std::ofstream out(file, std::ios::app);
      out << label << ' ' << uri << '\n';
    };
  }
  const char* replies = std::getenv("STUDIO_TEST_CHECK_REPLIES");
  std::string replies_file = replies ? replies : "";
  studio::GtkShell shell(argc, argv, data_dir ? std::optional(*data_dir) : std::nullopt, options);
  return studio::run_studio(shell, args, {std::cout, std::cerr}, [&](studio::Application& app) {
    app.commands().async(
        "window_test_emit",
        [](studio::Application& a, const std::string& event, const studio::Json& payload) { a.emit(event, payload); },
        studio::app_handle(), studio::arg<std::string>("event"), studio::arg<studio::Json>("payload"));
    if (!replies_file.empty()) register_check_stand_ins(app, replies_file);
    if (auto updater = std::dynamic_pointer_cast<studio::SelfUpdateService>(app.state<studio::SelfUpdater>())) {
      const char* key = std::getenv("STUDIO_TEST_UPDATER_PUBKEY");
      const char* target = std::getenv("STUDIO_TEST_UPDATE_TARGET");
      updater->change_settings([&](studio::SelfUpdateService::Settings& settings) {
        if (key) settings.public_key = key;
        if (target) settings.executable = target;
      });
    }
  });
}
