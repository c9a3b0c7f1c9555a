// The program killed as a crash or the out-of-memory killer ends it, with no quit: nothing it
// started runs on, helpers that left the group or session included, the bridge and the
// teleoperation are told to stop driving first, and the recording gets its own stop and saves
// what it captured, also while it reports its save on an output nobody else reads any more,
// and also when the kill came while its spawn was under way.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <fmt/format.h>

#include "common/json.hpp"
#include "common/unique_fd.hpp"
#include "kiosk/loopback_listener.hpp"
#include "support/fake_uv.hpp"
#include "support/live_session.hpp"
#include "support/parked_spawn.hpp"
#include "support/support.hpp"

namespace studio {
namespace {

namespace fs = std::filesystem;
using namespace test_support;
using namespace std::chrono_literals;

std::optional<pid_t> pid_in(const fs::path& file) {
  const std::string text = read_file(file);
  if (text.empty() || text.back() != '\n') return std::nullopt;
  return static_cast<pid_t>(std::stol(text));
}

TEST(KilledProgram, NothingItStartedOutlivesItAndTheRecordingIsSaved) {
  struct Case {
    const char* what;
    bool ignore_terminate;  // the teleoperation, the host and the bridge
  };
  const Case cases[] = {
      {"programs that end on TERM", false},
      {"programs that shrug off TERM and are killed", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir root;
    const fs::path data = root.path() / "data";
    const fs::path project = root.path() / "project";
    const fs::path bin = project / "modules" / "lerobot-halvex" / ".venv" / "bin";
    fs::create_directories(bin);
    fs::create_directories(root.path() / "tmp");
    const fs::path host_pid = root.path() / "host.pid";
    const fs::path host_helper = root.path() / "host-helper.pid";
    // Silent programs that a broken pipe does not end: only a stop reaches them.
    write_script(bin / "tandrell-host",
                 std::string("#!/bin/sh\ntrap '' PIPE\n") + (c.ignore_terminate ? "trap '' TERM\n" : "") +
                     "setsid sleep 1000 &\necho $! > '" + host_helper.string() + "'\necho $$ > '" +
                     host_pid.string() + "'\nwhile :; do sleep 0.05; done\n");
    FakeUv uv(data / "bin");
    const FakeProgram silent{.ignore_terminate = c.ignore_terminate, .ignore_broken_pipe = true, .detached_helper = true};
    FakeProgram teleoperation = silent;
    teleoperation.notes_keys_at_terminate = true;
    uv.set_program_for("lerobot-teleoperate", teleoperation);
    uv.set_program_for("tandrell-manual-drive", silent);
    // The recording shrugs off TERM too: only its own stop ends it with its data saved.
    uv.set_program_for("lerobot-record", {.escape_delay_ticks = 4, .ignore_terminate = true,
                                          .ignore_broken_pipe = true, .marks_saved = true, .detached_helper = true});

    LiveSession session({"--kiosk", "--data-dir", data.string()},
                        {{"HOME", (root.path() / "home").string()},
                         {"TMPDIR", (root.path() / "tmp").string()},
                         {"PATH", "/usr/local/bin:/usr/bin:/bin"},
                         {"TANDRELL_PROJECT_ROOT", project.string()}});
    ASSERT_TRUE(session.started());
    session.send(R"(start_kiosk_host {"nickname":"r1"})");
    session.send(R"(start_kiosk_manual_drive {"nickname":"r1"})");
    session.send(R"(start_remote_teleop {"config":{"nickname":"arm-t","remote_ip":"127.0.0.1","left_arm_port":"/dev/a","right_arm_port":"/dev/b","keyboard":"k","fps":30,"display_data":false}})");
    session.send(R"(start_remote_record {"config":{"robot_id":"r-1","nickname":"arm-r","remote_ip":"127.0.0.2","left_arm_port":"/dev/c","right_arm_port":"/dev/d","keyboard":"k","repo_id":"me/cubes","num_episodes":1,"episode_time_s":60,"reset_time_s":0,"single_task":"pick"}})");
    ASSERT_TRUE(eventually([&] { return count_of(session.answers(), "ok ") + count_of(session.answers(), "err ") >= 4; },
                           60s))
        << "the four starts answered\n" << session.answers() << session.log();
    ASSERT_EQ(count_of(session.answers(), "ok "), 4u) << session.answers();
    ASSERT_TRUE(uv.wait_for_runs(3, 30s)) << "the bridge, the teleoperation and the recording running";
    ASSERT_TRUE(eventually(
        [&] {
          auto runs = uv.runs();
          return std::all_of(runs.begin(), runs.end(), [](const FakeUvRun& r) { return r.helper_pid.has_value(); }) &&
                 pid_in(host_pid) && pid_in(host_helper);
        },
        30s))
        << "every program's helper started";
    const auto runs = uv.runs();
    const FakeUvRun* bridge_run = run_of(runs, "tandrell-manual-drive");
    const FakeUvRun* record_run = run_of(runs, "lerobot-record");
    ASSERT_TRUE(bridge_run && record_run && run_of(runs, "lerobot-teleoperate"));
    // The fake does not bind its port: the test listens there in its place.
    LoopbackListener bridge(port_arg(*bridge_run));
    ASSERT_TRUE(bridge.bound());
    session.send(R"(set_kiosk_manual_drive_keys {"nickname":"r1","keys":["w"]})");
    ASSERT_TRUE(bridge.receives_keys({"w"})) << "the held key at the bridge";
    session.send(R"(set_remote_teleop_keys {"nickname":"arm-t","keys":["w"]})");
    ASSERT_TRUE(eventually([&] { return count_of(session.answers(), "ok ") >= 6; }, 30s))
        << "the held keys written\n" << session.answers();
    const pid_t host = *pid_in(host_pid), helper = *pid_in(host_helper);

    ASSERT_EQ(::kill(session.pid(), SIGKILL), 0);
    ASSERT_TRUE(session.wait_for_exit(30s)) << "the killed tool's end";

    // What the bridge hears after the program died: its last keys must not drive (silence
    // leaves the held key as the last word).
    Json last = Json::object();
    last["pressed_keys"] = Json(std::vector<std::string>{"w"});
    for (int i = 0; i < 10; ++i) {
      auto next = bridge.receive();  // gives up after 2 s of silence
      if (!next) break;
      last = *next;
    }
    EXPECT_EQ(last["pressed_keys"], Json::array()) << "the bridge was left holding " << to_json_text(last);
    auto left = [&] {
      std::string running = running_processes_of(runs);
      for (auto [what, pid] : {std::pair{"host", host}, std::pair{"host helper", helper}})
        if (process_running(pid)) running += fmt::format("{}{} {}", running.empty() ? "" : ", ", what, pid);
      return running;
    };
    EXPECT_TRUE(eventually([&] { return left().empty(); }, 45s)) << "nothing of the killed program left; running: " << left();
    EXPECT_TRUE(run_of(uv.runs(), "lerobot-record")->saved) << "the recording was not stopped by its own stop";
    EXPECT_EQ(run_of(uv.runs(), "lerobot-teleoperate")->keys_at_terminate, std::optional<std::string>("[]"))
        << "the teleoperation still held its keys when TERM reached it";
    for (pid_t pid : processes_mentioning(root.path().string())) ::kill(pid, SIGKILL);
  }
}

// A recording that reports its save on standard output as it goes, as the library's print()
// does, and dies of a closed pipe (it does not ignore SIGPIPE): killed with the program, it
// still saves. Killed while its spawn is under way (held by the test hook between the
// closing of the program's descriptors and the exec), it is found and stopped all the same.
TEST(KilledProgram, ARecordingThatReportsItsSaveSavesAlsoWhenTheKillCameDuringItsSpawn) {
  struct Case {
    const char* what;
    bool during_spawn;
  };
  const Case cases[] = {
      {"killed while it records", false},
      {"killed while its spawn is under way", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir root;
    const fs::path data = root.path() / "data";
    const fs::path project = root.path() / "project";
    fs::create_directories(project / "modules" / "lerobot-halvex");
    fs::create_directories(root.path() / "tmp");
    const fs::path fifo = root.path() / "spawn.fifo";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    FakeUv uv(data / "bin");
    uv.set_program_for("lerobot-record", {.stdout_lines = {"Recording episode 0"},
                                          .escape_delay_ticks = 8,
                                          .saving_line = "Saving dataset",
                                          .ignore_terminate = true,
                                          .marks_saved = true,
                                          .detached_helper = true});
    std::vector<std::pair<std::string, std::optional<std::string>>> env = {
        {"HOME", (root.path() / "home").string()},
        {"TMPDIR", (root.path() / "tmp").string()},
        {"PATH", "/usr/local/bin:/usr/bin:/bin"},
        {"TANDRELL_PROJECT_ROOT", project.string()}};
    if (c.during_spawn) {
      env.emplace_back("TANDRELL_TEST_SPAWN_FIFO", fifo.string());
      env.emplace_back("TANDRELL_TEST_SPAWN_FIFO_ARGUMENT", "lerobot-record");
    }
    LiveSession session({"--data-dir", data.string()}, env);
    ASSERT_TRUE(session.started());
    session.send(R"(start_remote_record {"config":{"robot_id":"r-1","nickname":"arm-r","remote_ip":"127.0.0.2","left_arm_port":"/dev/c","right_arm_port":"/dev/d","keyboard":"k","repo_id":"me/cubes","num_episodes":1,"episode_time_s":60,"reset_time_s":0,"single_task":"pick"}})");
    if (c.during_spawn) {
      ASSERT_TRUE(eventually([&] { return parked_spawn_of(session.pid()) != 0; }, 60s))
          << "the recording's spawn held on the FIFO\n" << session.log();
      ASSERT_TRUE(uv.runs().empty()) << "the recording ran before its spawn was let go";
    } else {
      ASSERT_TRUE(eventually([&] { return count_of(session.answers(), "ok ") >= 1; }, 60s))
          << "the recording's start\n" << session.answers() << session.log();
      ASSERT_TRUE(uv.wait_for_runs(1, 30s)) << "the recording running";
      ASSERT_TRUE(eventually([&] { return uv.runs().at(0).helper_pid.has_value(); }, 30s)) << "its helper";
    }

    ASSERT_EQ(::kill(session.pid(), SIGKILL), 0);
    ASSERT_TRUE(session.wait_for_exit(30s)) << "the killed tool's end";
    if (c.during_spawn) {
      // The spawn goes on to its exec only now, well after the watcher saw the program end.
      UniqueFd writer(::open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC));
      ASSERT_TRUE(writer.valid()) << "the held spawn does not read the FIFO";
      ASSERT_TRUE(uv.wait_for_runs(1, 30s)) << "the recording running after its spawn was let go";
    }
    EXPECT_TRUE(eventually([&] { return uv.runs().at(0).saved; }, 45s)) << "the recording was not saved";
    EXPECT_TRUE(eventually([&] { return running_processes_of(uv.runs()).empty(); }, 45s))
        << "nothing of the killed program left; running: " << running_processes_of(uv.runs());
    for (pid_t pid : processes_mentioning(root.path().string())) ::kill(pid, SIGKILL);
  }
}

}  // namespace
}  // namespace studio
