// The window tests' executable: the real program (same start-up, shell and commands) serving
// the fixture bundle, with two additions the tests steer it by: STUDIO_TEST_START_PATH opens
// window "main" on another page of the bundle, and the command "window_test_emit" emits an
// event from a pool thread as the core's own services do.
#include <cstdlib>
#include <iostream>
#include <string>
#include <vector>

#include "main/app_paths.hpp"
#include "main/application.hpp"
#include "main/command_table.hpp"
#include "main/startup.hpp"
#include "shell/gtk/gtk_shell.hpp"

int main(int argc, char** argv) {
  std::vector<std::string> args(argv, argv + argc);
  auto data_dir = studio::default_app_data_dir(studio::kAppIdentifier);
  studio::GtkShellOptions options;
  if (const char* start = std::getenv("STUDIO_TEST_START_PATH")) options.start_path_override = start;
  studio::GtkShell shell(argc, argv, data_dir ? std::optional(*data_dir) : std::nullopt, options);
  return studio::run_studio(shell, args, {std::cout, std::cerr}, [](studio::Application& app) {
    app.commands().async(
        "window_test_emit",
        [](studio::Application& a, const std::string& event, const studio::Json& payload) { a.emit(event, payload); },
        studio::app_handle(), studio::arg<std::string>("event"), studio::arg<studio::Json>("payload"));
  });
}
