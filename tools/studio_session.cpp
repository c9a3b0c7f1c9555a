// Developer tool: runs the real start-up with the headless shell, then reads one command per
// line from standard input and answers each through the real dispatcher, until end of input.
// Unlike studio-invoke the program stays up between commands, so process-wide state (the
// battery cache) and background work (the kiosk discovery responder) can be watched.
//
//   studio-session [--kiosk] [--data-dir DIR]      input lines: COMMAND [ARGS_JSON]
//
// Each answer is one line on standard output: "ok <reply JSON>", "err <error as JSON string>"
// or "unknown <line>". Start-up lines go to standard error.
#include <future>
#include <iostream>
#include <optional>
#include <string>
#include <vector>

#include "common/json.hpp"
#include "main/app_paths.hpp"
#include "main/command_table.hpp"
#include "main/startup.hpp"
#include "shell/headless/headless_shell.hpp"

int main(int argc, char** argv) {
  std::vector<std::string> startup_args{argv[0]};
  std::optional<std::filesystem::path> data_dir;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--kiosk") startup_args.push_back(a);
    else if (a == "--data-dir" && i + 1 < argc) data_dir = argv[++i];
    else {
      std::cerr << "usage: studio-session [--kiosk] [--data-dir DIR] < commands\n";
      return 2;
    }
  }
  if (!data_dir) {
    if (auto d = studio::default_app_data_dir(studio::kAppIdentifier)) data_dir = *d;
  }

  studio::HeadlessShell shell(data_dir);
  shell.set_loop_body([](studio::Application& app) {
    for (std::string line; std::getline(std::cin, line);) {
      if (line.empty()) continue;
      auto space = line.find(' ');
      std::string name = line.substr(0, space);
      auto args = studio::parse_json(space == std::string::npos ? std::string("{}") : line.substr(space + 1));
      if (!args) {
        std::cout << "unknown " << line << std::endl;
        continue;
      }
      std::promise<studio::CommandResult> reply;
      auto answered = reply.get_future();
      bool found = studio::dispatch_command(app, name, std::move(*args),
                                            [&reply](studio::CommandResult r) { reply.set_value(std::move(r)); });
      if (!found) {
        std::cout << "unknown " << line << std::endl;
        continue;
      }
      auto result = answered.get();
      if (result) std::cout << "ok " << studio::to_json_text(*result) << std::endl;
      else std::cout << "err " << studio::to_json_text(studio::Json(result.error())) << std::endl;
    }
    return 0;
  });
  return studio::run_studio(shell, startup_args, {std::cerr, std::cerr});
}
