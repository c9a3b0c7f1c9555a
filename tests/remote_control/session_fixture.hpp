#pragma once
// A running application for session tests: temporary app data with the fake uv as its managed
// uv, a project root holding the library checkout, a private temporary directory, a migrated
// database and registries with short waits.
#include <gtest/gtest.h>

#include <signal.h>

#include <chrono>
#include <future>
#include <thread>
#include <memory>
#include <string>
#include <vector>

#include "database/connection.hpp"
#include "database/database_manager.hpp"
#include "migration/src/migrator.hpp"
#include "core/application.hpp"
#include "core/command_table.hpp"
#include "modules/control/controllers/remote_control/remote_control_commands.hpp"
#include "modules/control/services/remote_control/remote_session_registry.hpp"
#include "modules/control/services/remote_control/session_files.hpp"
#include "modules/log/services/command_log_service.hpp"
#include "services/process/child_process.hpp"
#include "services/directory/directory_service.hpp"
#include "shell/headless/headless_shell.hpp"
#include "support/fake_uv.hpp"
#include "support/support.hpp"
#include "support/bounded_wait.hpp"

namespace studio::test_support {

using namespace std::chrono_literals;

inline RemoteControlTimings short_timings() {
  RemoteControlTimings t;
  t.restart_pause = 20ms;
  t.monitor = {100ms, 100ms};
  t.record_finalize_limit = 3000ms;
  t.replay_grace = 1500ms;
  t.stop_poll = 20ms;
  t.reap_limit = 1000ms;
  return t;
}

class SessionFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    // As at start-up: what a killed uv leaves behind becomes ours to signal and reap.
    become_child_subreaper();
    std::filesystem::create_directories(checkout());
    std::filesystem::create_directories(root_ / "tmp");
    DirectoryService::set_project_root_override(project());
    auto database = DatabaseManager::open_in(data(), Migrator::migrations());
    ASSERT_TRUE(database) << database.error();
    db_ = database->connection();
    for (auto* r : std::initializer_list<RemoteSessionRegistry*>{teleop_.get(), record_.get(), replay_.get()})
      r->timings = short_timings();
    app_.states().manage(std::make_shared<DatabaseManager>(*database));
    app_.states().manage(teleop_);
    app_.states().manage(record_);
    app_.states().manage(replay_);
    register_remote_control_commands(app_.commands());
  }

  // A command through the dispatcher, as the frontend would send it.
  CommandResult invoke(Application& app, const std::string& name, const char* args_json) {
    auto reply = test_support::shared_promise<CommandResult>();
    auto answered = reply->get_future();
    auto args = parse_json(args_json);
    EXPECT_TRUE(args) << args_json;
    bool found = dispatch_command(app, name, *args, [reply](CommandResult r) { reply->set_value(std::move(r)); });
    EXPECT_TRUE(found) << name;
    if (!found) return std::unexpected(std::string("no such command"));
    // Past every stop limit a test sets, well short of the suite's backstop.
    return test_support::get_within(answered, std::chrono::seconds(120), "the reply to " + name)
        .value_or(CommandResult(std::unexpected(std::string("no reply"))));
  }
  CommandResult invoke(const std::string& name, const char* args_json) { return invoke(app_, name, args_json); }

  void TearDown() override {
    // Sessions still running are ended so no thread outlives the application.
    auto runs = uv_.runs();
    for (const auto& run : runs) {
      ::kill(run.uv_pid, SIGKILL);
      if (run.program_pid) ::kill(*run.program_pid, SIGKILL);
    }
    // Relays and watchers of those sessions finish before the application goes.
    if (!runs.empty()) std::this_thread::sleep_for(300ms);
    DirectoryService::set_project_root_override(root_ / "gone");
  }

  // Where session files go: a directory of this process under the test's TMPDIR.
  std::filesystem::path private_dir() {
    auto dir = SessionFiles::private_dir(*app_.states().obtain<SessionFiles::PrivateDirs>());
    EXPECT_TRUE(dir) << dir.error();
    EXPECT_EQ(dir->parent_path(), root_.path() / "tmp");
    return *dir;
  }
  std::filesystem::path data() const { return root_ / "data"; }
  std::filesystem::path project() const { return root_ / "project"; }
  std::filesystem::path checkout() const { return project() / "modules" / "lerobot-halvex"; }
  std::filesystem::path log_file(const std::string& kind) const { return project() / "logs" / (kind + ".log"); }

  // Log lines without their time stamps.
  std::vector<std::string> log_lines(const std::string& kind) const {
    std::vector<std::string> out;
    for (const auto& line : read_lines(log_file(kind))) out.push_back(line.size() > 24 ? line.substr(24) : line);
    return out;
  }

  // Payload texts of one event, in order.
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
  bool saw_text(const std::string& event, const std::string& text) const {
    auto all = texts(event);
    return std::find(all.begin(), all.end(), text) != all.end();
  }
  bool wait_for_text(const std::string& event, const std::string& text, std::chrono::milliseconds timeout = 30s) const {
    return eventually([&] { return saw_text(event, text); }, timeout);
  }

  std::optional<command_log::Model> row(const std::string& id) const {
    auto r = CommandLogService::get_command_log(*db_, id);
    return r ? *r : std::nullopt;
  }
  std::optional<std::string> row_status(const std::string& id) const {
    auto r = row(id);
    return r ? std::optional<std::string>(r->status) : std::nullopt;
  }
  std::size_t row_count() const {
    auto s = db_->prepare("SELECT COUNT(*) FROM \"command_log\"");
    if (!s || !s->step().value_or(false)) return 0;
    return static_cast<std::size_t>(s->get<std::int64_t>(0).value_or(0));
  }

  std::shared_ptr<SessionEntry> entry(SessionRegistry& registry, const std::string& nickname) {
    return registry.find(nickname);
  }
  std::size_t entry_count(SessionRegistry& registry) { return registry.size(); }

  TempDir root_;
  ScopedEnv home_{"HOME", (root_.path() / "home").string()};
  ScopedEnv tmp_{"TMPDIR", (root_.path() / "tmp").string()};
  ScopedEnv runtime_dir_{"XDG_RUNTIME_DIR", std::nullopt};
  ScopedEnv path_{"PATH", "/usr/local/bin:/usr/bin:/bin"};
  // The port locks of this test's programs only.
  ScopedEnv lock_dir_{"TANDRELL_LOCK_DIR", (root_.path() / "locks").string()};
  FakeUv uv_{root_.path() / "data" / "bin"};
  HeadlessShell shell_{root_.path() / "data"};
  Application app_{shell_};
  std::shared_ptr<Connection> db_;
  std::shared_ptr<RemoteTeleopProcess> teleop_ = init_managed_processes<RemoteTeleopProcess>();
  std::shared_ptr<RemoteRecordProcess> record_ = init_managed_processes<RemoteRecordProcess>();
  std::shared_ptr<RemoteReplayProcess> replay_ = init_managed_processes<RemoteReplayProcess>();
};

}  // namespace studio::test_support
