// Developer tool: runs the real start-up with the headless shell, invokes one command through
// the real dispatcher and prints its reply.
//
//   studio-invoke [--kiosk] [--data-dir DIR] [dataset-sync flags] COMMAND [ARGS_JSON]
//   studio-invoke --help
//
// The dataset-sync flags (tools/dataset_sync_tool_options.hpp) point its client at loopback
// stand-ins.
//
// Exit 0 with the reply JSON on standard output, 1 with the error as a JSON string, 2 when
// the command is not in the table (or the arguments are not JSON), 128 + the signal when
// SIGTERM, SIGINT or SIGHUP came before the reply. Start-up lines go to standard error so
// standard output holds only the reply. --help (-h) prints the usage and exits 0; an option
// it does not know prints it on standard error and exits 2. Neither starts the program, so
// no data folder is made.
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <future>
#include <iostream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/json.hpp"
#include "main/app_paths.hpp"
#include "core/command_table.hpp"
#include "main/startup.hpp"
#include "services/process/orphan_watch.hpp"
#include "shell/headless/headless_shell.hpp"
#include "tools/dataset_sync_tool_options.hpp"

constexpr const char* kUsage =
    "usage: studio-invoke [--kiosk] [--data-dir DIR] [--trust-ca FILE] [--resolve HOST:PORT:ADDRESS] "
    "[--clock UNIX_SECONDS] COMMAND [ARGS_JSON]\n";

int main(int argc, char** argv) {
  studio::run_orphan_watch_if_asked(argc, argv);
  std::vector<std::string> startup_args{argv[0]};
  std::optional<std::filesystem::path> data_dir;
  std::vector<std::string> rest;
  studio::tools::DatasetSyncToolOptions sync_options;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--help" || a == "-h") {
      std::cout << kUsage;
      return 0;
    }
    if (a == "--kiosk") startup_args.push_back(a);
    else if (rest.empty() && sync_options.take(argc, argv, i)) continue;
    else if (a == "--data-dir" && i + 1 < argc) data_dir = argv[++i];
    // Before the command a word with a dash is an option (a command name has none); after
    // it, the arguments may be a negative number.
    else if (rest.empty() && a.starts_with('-')) {
      std::cerr << kUsage;
      return 2;
    } else {
      rest.push_back(a);
    }
  }
  if (rest.empty() || rest.size() > 2) {
    std::cerr << kUsage;
    return 2;
  }
  if (!data_dir) {
    auto d = studio::default_app_data_dir(studio::kAppIdentifier);
    if (d) data_dir = *d;
  }
  auto args = studio::parse_json(rest.size() == 2 ? rest[1] : std::string("{}"));
  if (!args) {
    std::cerr << "arguments are not JSON: " << args.error() << "\n";
    return 2;
  }
  studio::start_orphan_watch();

  // Children that inherit standard output (the uv probe prints its version there) must not
  // mix into the reply: the reply keeps the original descriptor, everything else goes to
  // standard error.
  std::fflush(stdout);
  int reply_fd = dup(STDOUT_FILENO);
  FILE* reply_out = reply_fd >= 0 ? fdopen(reply_fd, "w") : nullptr;
  if (reply_out) dup2(STDERR_FILENO, STDOUT_FILENO);
  auto print_reply = [&](const std::string& text) {
    if (reply_out) {
      std::fputs((text + "\n").c_str(), reply_out);
      std::fflush(reply_out);
    } else {
      std::cout << text << std::endl;
    }
  };

  studio::HeadlessShell shell(data_dir);
  int status = 0;
  shell.set_loop_body([&](studio::Application& app) {
    // Shared with the command: a quit may leave the wait before the command answers.
    auto reply = std::make_shared<std::promise<studio::CommandResult>>();
    auto answered = reply->get_future();
    bool found = studio::dispatch_command(app, rest[0], std::move(*args),
                                          [reply](studio::CommandResult r) { reply->set_value(std::move(r)); });
    if (!found) {
      std::cerr << "command " << rest[0] << " not found\n";
      return 2;
    }
    // A signal ends the wait; the program then quits as it would after the reply.
    while (answered.wait_for(std::chrono::milliseconds(50)) != std::future_status::ready)
      if (auto signal_number = shell.quit_signal()) {
        std::cerr << "interrupted by signal " << *signal_number << " before the reply\n";
        return 128 + *signal_number;
      }
    auto result = answered.get();
    if (result) {
      print_reply(studio::to_json_text(*result));
      return 0;
    }
    print_reply(studio::to_json_text(studio::Json(result.error())));
    return 1;
  });
  status = studio::run_studio(shell, startup_args, {std::cerr, std::cerr},
                              [&](studio::Application& app) { sync_options.register_with(app); });
  return status;
}
