#pragma once
// A running application for the model library: a temporary HOME (so the model cache is
// ours), a project root whose virtual environment holds a stand-in `python`, a migrated
// database and the model commands in the table.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <future>
#include <memory>
#include <string>
#include <vector>

#include "database/connection.hpp"
#include "database/database_manager.hpp"
#include "migration/src/migrator.hpp"
#include "core/application.hpp"
#include "core/command_table.hpp"
#include "modules/ai_model/controllers/ai_model_controller.hpp"
#include "services/directory/directory_service.hpp"
#include "shell/headless/headless_shell.hpp"
#include "support/fake_uv.hpp"
#include "support/support.hpp"
#include "support/bounded_wait.hpp"

namespace studio::test_support {

using namespace std::chrono_literals;

// A `python` that ignores the script it is given and plays a plan instead: the plan file
// "plan-<repo id with / as _>" next to it, one line each: text printed on standard output,
// or "@sleep S", "@file PATH CONTENT" (written below the target directory), "@stderr TEXT",
// "@helper" (starts a sleeping child and records its pid in helper.pid), "@escape" (starts
// `setsid sleep 1000`, a helper in a session of its own that keeps the output open, and records
// its pid in escaped.pid), "@exit N",
// "@late TEXT" (a writer outside the script's tree, having left the group under a parent that
// is gone before the script goes on, so a cancel does not stop it; it prints TEXT once the
// file "go" appears next to the script and keeps the output open until "done" appears; the
// script goes on once the writer is ready; each wait gives up after 30 s), "@flood OUT ERR"
// (OUT bytes on standard output and ERR on standard error, no line break), "@detached" (a
// helper deaf to TERM in a session of its own, output on /dev/null, its pid in detached.pid;
// the script goes on once this program holds a pidfd of it, the sign that the download
// recorded it, or after 30 s). The script's own pid is in script.pid.
inline constexpr const char* kFakePython = R"sh(#!/bin/bash
here="$(dirname "$0")"
repo="$4"; target="$5"
printf '%s %s %s %s\n' "$1" "$2" "$repo" "$target" >> "$here/runs.log"
echo $$ > "$here/script.pid"
plan="$here/plan-${repo//\//_}"
while IFS= read -r line; do
  case "$line" in
    "@sleep "*) sleep "${line#@sleep }";;
    "@file "*) rest="${line#@file }"; f="${rest%% *}"; mkdir -p "$(dirname "$target/$f")"; printf '%s' "${rest#* }" > "$target/$f";;
    "@stderr "*) echo "${line#@stderr }" >&2;;
    "@helper") sleep 60 & echo $! > "$here/helper.pid";;
    "@escape") setsid sleep 1000 & echo $! > "$here/escaped.pid";;
    "@exit "*) exit "${line#@exit }";;
    "@flood "*) sizes="${line#@flood }"
      head -c "${sizes% *}" /dev/zero | tr '\0' x; head -c "${sizes#* }" /dev/zero | tr '\0' e >&2;;
    "@detached") setsid bash -c "trap '' TERM; exec sleep 1000" </dev/null >/dev/null 2>&1 &
      helper=$!; echo $helper > "$here/detached.pid"
      for _ in $(seq 600); do grep -qs "^Pid:[[:space:]]*$helper\$" /proc/$PPID/fdinfo/* && break; sleep 0.05; done;;
    "@late "*) (setsid bash -c 'await() { for _ in $(seq 600); do [ -e "$1/$2" ] && return; sleep 0.05; done; }
      : > "$1/late-ready"; await "$1" go; printf "%s\n" "$2"; await "$1" done' _ "$here" "${line#@late }" &)
      for _ in $(seq 600); do [ -e "$here/late-ready" ] && break; sleep 0.05; done;;
    *) echo "$line";;
  esac
done < "$plan"
)sh";

class AiModelFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    std::filesystem::create_directories(venv_bin());
    DirectoryService::set_project_root_override(root_.path() / "data");
    auto database = DatabaseManager::open_in(root_.path() / "data", Migrator::migrations());
    ASSERT_TRUE(database) << database.error();
    db_ = database->connection();
    app_.states().manage(std::make_shared<DatabaseManager>(*database));
    register_ai_model_commands(app_.commands());
  }

  std::filesystem::path home() const { return root_.path() / "home"; }
  std::filesystem::path cache_root() const { return home() / ".cache" / "huggingface" / "lerobot" / "ai_models"; }
  std::filesystem::path venv_bin() const {
    return root_.path() / "data" / "modules" / "lerobot-halvex" / ".venv" / "bin";
  }

  void install_fake_python() { write_script(venv_bin() / "python", kFakePython); }
  void write_plan(const std::string& repo_id, const std::vector<std::string>& lines) {
    std::string name = repo_id;
    for (char& c : name)
      if (c == '/') c = '_';
    std::string text;
    for (const auto& l : lines) text += l + "\n";
    write_file(venv_bin() / ("plan-" + name), text);
  }

  // A command through the dispatcher, as the frontend would send it.
  CommandResult invoke(const std::string& name, const std::string& args_json = "{}") {
    auto reply = test_support::shared_promise<CommandResult>();
    auto answered = reply->get_future();
    auto args = parse_json(args_json);
    EXPECT_TRUE(args) << args_json;
    bool found = dispatch_command(app_, name, *args, [reply](CommandResult r) { reply->set_value(std::move(r)); });
    EXPECT_TRUE(found) << name;
    if (!found) return std::unexpected(std::string("no such command"));
    return test_support::get_within(answered, test_support::kWaitBound, "the reply to " + name)
        .value_or(CommandResult(std::unexpected(std::string("no reply"))));
  }

  Json status() { return write_json(AiModelService::model_download_status(app_)); }
  // Waits until the download that was started has finished.
  bool finished(std::chrono::milliseconds limit = 20s) {
    return eventually([this] { return !AiModelService::model_download_status(app_).running; }, limit);
  }
  std::vector<Json> progress_events() {
    std::vector<Json> out;
    for (const auto& e : shell_.events())
      if (e.name == kAiModelDownloadProgressEvent) out.push_back(e.payload);
    return out;
  }

  TempDir root_;
  ScopedEnv home_env_{"HOME", home().string()};
  std::shared_ptr<Connection> db_;
  HeadlessShell shell_{root_.path() / "data"};
  Application app_{shell_};
};

}  // namespace studio::test_support
