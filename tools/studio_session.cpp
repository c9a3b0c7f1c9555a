// Developer tool: runs the real start-up with the headless shell, then reads one command per
// line from standard input and answers each through the real dispatcher, until end of input.
// Unlike studio-invoke the program stays up between commands, so process-wide state (the
// battery cache) and background work (the kiosk discovery responder) can be watched.
//
//   studio-session [--kiosk] [--data-dir DIR]      input lines: COMMAND [ARGS_JSON]
//
// Each answer is one line on standard output: "ok <reply JSON>", "err <error as JSON string>"
// or "unknown <line>". Start-up lines go to standard error.
#include <unistd.h>

#include <cstdio>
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

  // Children that inherit standard output (pgrep in the responder's host check) must not mix
  // into the answers: those keep the original descriptor, everything else goes to standard error.
  std::fflush(stdout);
  int answer_fd = dup(STDOUT_FILENO);
  FILE* answers = answer_fd >= 0 ? fdopen(answer_fd, "w") : nullptr;
  if (answers) dup2(STDERR_FILENO, STDOUT_FILENO);
  auto answer = [&](const std::string& text) {
    if (answers) {
      std::fputs((text + "\n").c_str(), answers);
      std::fflush(answers);
    } else {
      std::cout << text << std::endl;
    }
  };

  studio::HeadlessShell shell(data_dir);
  shell.set_loop_body([&](studio::Application& app) {
    for (std::string line; std::getline(std::cin, line);) {
      if (line.empty()) continue;
      auto space = line.find(' ');
      std::string name = line.substr(0, space);
      auto args = studio::parse_json(space == std::string::npos ? std::string("{}") : line.substr(space + 1));
      if (!args) {
        answer("unknown " + line);
        continue;
      }
      std::promise<studio::CommandResult> reply;
      auto answered = reply.get_future();
      bool found = studio::dispatch_command(app, name, std::move(*args),
                                            [&reply](studio::CommandResult r) { reply.set_value(std::move(r)); });
      if (!found) {
        answer("unknown " + line);
        continue;
      }
      auto result = answered.get();
      if (result) answer("ok " + studio::to_json_text(*result));
      else answer("err " + studio::to_json_text(studio::Json(result.error())));
    }
    return 0;
  });
  return studio::run_studio(shell, startup_args, {std::cerr, std::cerr});
}
