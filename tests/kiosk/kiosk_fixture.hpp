/*
 * Runs the kiosk commands for real inside the test process and watches them from outside. SetUp
 * wires the database and the kiosk states into one application; a test then scripts the programs,
 * calls commands by name through `invoke`, and reads the outcome from the headless shell's events
 * and the `command_log` table. The states are shared with the application, so a test can still
 * change their timings after SetUp. Commands start actual processes, which TearDown kills before
 * the temporary directory goes.
 */
#pragma once
// A kiosk application for tests: a project root with the library checkout, the fake uv as
// managed uv, a host program written by the test into the virtual environment, a migrated
// database and kiosk state with short waits.
#include <gtest/gtest.h>

#include <future>
#include <memory>
#include <string>
#include <vector>

#include "core/application.hpp"
#include "core/command_table.hpp"
#include "database/connection.hpp"
#include "database/database_manager.hpp"
#include "migration/src/migrator.hpp"
#include "modules/control/controllers/kiosk_control/kiosk_commands.hpp"
#include "modules/control/services/kiosk_control/kiosk_state.hpp"
#include "modules/log/services/command_log_service.hpp"
#include "services/directory/directory_service.hpp"
#include "services/process/child_process.hpp"
#include "shell/headless/headless_shell.hpp"
#include "support/bounded_wait.hpp"
#include "support/fake_uv.hpp"
#include "support/support.hpp"

namespace studio::test_support {

using namespace std::chrono_literals;

struct FakeHost {
  bool ignore_terminate = false;
  // Checked before each sleep: 4 gives four sleeps, about 200 ms, then exit status 3; 0 exits
  // right after the first output.
  std::optional<int> exit_after_ticks;  // ticks of 50 ms; nullopt runs until stopped
};

class KioskFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    become_child_subreaper();
    std::filesystem::create_directories(checkout() / ".venv" / "bin");
    DirectoryService::set_project_root_override(project());
    auto database = DatabaseManager::open_in(data(), Migrator::migrations());
    // A failure here skips the test body, but TearDown still runs, with `db_` null; it must not
    // use the connection.
    ASSERT_TRUE(database) << database.error();
    db_ = database->connection();
    host_->host_timings.graceful_wait = 500ms;
    host_->host_timings.forced_deadline = 1000ms;
    host_->host_timings.stray_wait = 200ms;
    drive_->drive_timings.start_check = 150ms;
    drive_->drive_timings.monitor = {100ms, 100ms};
    drive_->drive_timings.kill_grace = 500ms;
    app_.states().manage(std::make_shared<DatabaseManager>(*database));
    app_.states().manage(host_);
    app_.states().manage(drive_);
    app_.states().manage(std::make_shared<KioskPairingState>());
    register_kiosk_commands(app_.commands());
  }

  void TearDown() override {
    // Both pids are killed, because a program that ignores TERM can outlive the uv above it. The
    // sweep by path below is for what the fake uv did not record, such as the host script.
    for (const auto& run : uv_.runs()) {
      ::kill(run.uv_pid, SIGKILL);
      if (run.program_pid) ::kill(*run.program_pid, SIGKILL);
    }
    for (pid_t pid : processes_mentioning(root_.path().string())) ::kill(pid, SIGKILL);
    // SIGKILL takes effect asynchronously; the pause lets the processes go before the members, and
    // with them the directory they use, are destroyed.
    std::this_thread::sleep_for(300ms);
    DirectoryService::set_project_root_override(root_.path() / "gone");
  }

  // The trap is set before `ready` is printed, so a test that has seen that line knows a TERM will
  // be ignored.
  void write_host(const FakeHost& host) {
    std::string s = "#!/bin/sh\n";
    s += "env > '" + (root_.path() / "host.env").string() + "'\n";
    if (host.ignore_terminate) s += "trap '' TERM\n";
    s += "echo ready\necho 'warming up' >&2\ni=0\nwhile :; do\n";
    if (host.exit_after_ticks) s += "  [ $i -ge " + std::to_string(*host.exit_after_ticks) + " ] && exit 3\n";
    s += "  i=$((i+1))\n  sleep 0.05\ndone\n";
    write_script(host_program(), s);
  }

  // Blocks until the command replies, so a test that needs two commands under way at once runs
  // this in `std::async`. An unknown name or a reply that misses the bound fails the test and
  // comes back as an error. The callback shares ownership of the promise, so a reply after the
  // bound still has somewhere to go.
  CommandResult invoke(const std::string& name, const std::string& args_json) {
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

  std::vector<std::string> texts(const std::string& event) const {
    std::vector<std::string> out;
    for (const auto& e : shell_.events())
      if (e.name == event && e.payload.is_string()) out.push_back(e.payload.get<std::string>());
    return out;
  }
  std::vector<Json> payloads(const std::string& event) const {
    std::vector<Json> out;
    for (const auto& e : shell_.events())
      if (e.name == event) out.push_back(e.payload);
    return out;
  }
  // Matches the whole payload, not a part of it, and looks at past events too: a text already seen
  // once satisfies the wait at once. To await a repeat, count events with `wait_for_events`.
  bool wait_for_text(const std::string& event, const std::string& text, std::chrono::milliseconds timeout = 30s) {
    return eventually(
        [&] {
          auto all = texts(event);
          return std::find(all.begin(), all.end(), text) != all.end();
        },
        timeout);
  }
  bool wait_for_events(const std::string& event, std::size_t count, std::chrono::milliseconds timeout = 30s) {
    return eventually([&] { return payloads(event).size() >= count; }, timeout);
  }

  // Command and status, oldest first. NULL reads as an empty string, and a failed query or step
  // ends the list early instead of failing the test.
  std::vector<std::pair<std::string, std::string>> rows() const {
    std::vector<std::pair<std::string, std::string>> out;
    auto s = db_->prepare("SELECT \"command\", \"status\" FROM \"command_log\" ORDER BY \"created_at\"");
    while (s && s->step().value_or(false))
      out.emplace_back(s->get<std::string>(0).value_or(""), s->get<std::string>(1).value_or(""));
    return out;
  }

  std::size_t host_entries() { return host_->size(); }

  std::filesystem::path data() const { return root_.path() / "data"; }
  std::filesystem::path project() const { return root_.path() / "project"; }
  std::filesystem::path checkout() const { return project() / "modules" / "lerobot-halvex"; }
  std::filesystem::path host_program() const { return checkout() / ".venv" / "bin" / "tandrell-host"; }

  // Declaration order matters: the members below build their paths from `root_`, the environment
  // is set before the application exists, and `app_` needs `shell_`. Destruction runs in reverse,
  // so the directory goes last.
  TempDir root_;
  ScopedEnv home_{"HOME", (root_.path() / "home").string()};
  ScopedEnv path_{"PATH", "/usr/local/bin:/usr/bin:/bin"};
  // The port locks of this test's programs only.
  ScopedEnv lock_dir_{"TANDRELL_LOCK_DIR", (root_.path() / "locks").string()};
  FakeUv uv_{root_.path() / "data" / "bin"};
  HeadlessShell shell_{root_.path() / "data"};
  Application app_{shell_};
  std::shared_ptr<Connection> db_;
  std::shared_ptr<KioskHostProcess> host_ = KioskHostService::init_kiosk_host();
  std::shared_ptr<KioskManualDriveProcess> drive_ = KioskManualDriveService::init_kiosk_manual_drive();
};

}  // namespace studio::test_support
