// The program's main loop falls silent while keys are held (the session tool stopped with
// SIGSTOP, as a hung loop freezes the window): the bridge and every key-state file are let go
// of by the watcher (never through a link planted at a key-state file's name), and a key set
// that waited out the freeze drives nothing once the program runs again. A watcher killed while the program lives is replaced at once: a recording
// started afterwards still saves when the program is killed, and nothing is left.
#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>

#include <gtest/gtest.h>

#include <fmt/format.h>

#include "common/json.hpp"
#include "kiosk/loopback_listener.hpp"
#include "common/unique_fd.hpp"
#include "services/process/process_tree.hpp"
#include "support/fake_uv.hpp"
#include "support/bounded_wait.hpp"
#include "support/live_session.hpp"
#include "support/support.hpp"

namespace studio {
namespace {

namespace fs = std::filesystem;
using namespace test_support;
using namespace std::chrono_literals;

fs::path key_file_of(const FakeUvRun& run) {
  constexpr std::string_view kOption = "--teleop_keyboard.input_state_path=";
  for (const auto& a : run.args)
    if (a.starts_with(kOption)) return a.substr(kOption.size());
  return {};
}

std::string keys_in(const fs::path& file) {
  std::string text = read_file(file);
  while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
  return text;
}

// The last packet the bridge hears before two seconds of quiet.
Json last_packet(LoopbackListener& bridge) {
  Json last;
  for (int i = 0; i < 50; ++i) {
    auto next = bridge.receive();
    if (!next) break;
    last = *next;
  }
  return last;
}

// The program's watcher: its child started with the watcher's private argument.
pid_t watcher_of(pid_t program) {
  for (pid_t child : list_children(program))
    if (read_file(fmt::format("/proc/{}/cmdline", child)).find("--halvex-orphan-watch") != std::string::npos)
      return child;
  return 0;
}

struct Tree {
  TempDir root;
  fs::path data = root.path() / "data";
  fs::path project = root.path() / "project";
  FakeUv uv{data / "bin"};

  Tree() {
    const fs::path bin = project / "modules" / "lerobot-halvex" / ".venv" / "bin";
    fs::create_directories(bin);
    fs::create_directories(root.path() / "tmp");
    write_script(bin / "tandrell-host", "#!/bin/sh\ntrap '' PIPE\nwhile :; do sleep 0.05; done\n");
  }
  ~Tree() {
    for (pid_t pid : processes_mentioning(root.path().string())) ::kill(pid, SIGKILL);
  }
  std::vector<std::pair<std::string, std::optional<std::string>>> env() const {
    return {{"HOME", (root.path() / "home").string()},
            {"TMPDIR", (root.path() / "tmp").string()},
            {"PATH", "/usr/local/bin:/usr/bin:/bin"},
            {"TANDRELL_PROJECT_ROOT", project.string()}};
  }
};

struct Resumed {
  pid_t pid;
  ~Resumed() { ::kill(pid, SIGCONT); }
};

TEST(SilentProgram, EveryHeldKeyIsLetGoAndKeysThatWaitedOutTheSilenceDriveNothing) {
  Tree tree;
  const FakeProgram silent{.ignore_broken_pipe = true};
  tree.uv.set_program_for("lerobot-teleoperate", silent);
  tree.uv.set_program_for("tandrell-manual-drive", silent);
  tree.uv.set_program_for("lerobot-record", {.ignore_broken_pipe = true});
  LiveSession session({"--kiosk", "--data-dir", tree.data.string()}, tree.env());
  ASSERT_TRUE(session.started());
  session.send(R"(start_kiosk_host {"nickname":"r1"})");
  session.send(R"(start_kiosk_manual_drive {"nickname":"r1"})");
  session.send(R"(start_remote_teleop {"config":{"nickname":"arm-t","remote_ip":"127.0.0.1","left_arm_port":"/dev/a","right_arm_port":"/dev/b","keyboard":"k","fps":30,"display_data":false}})");
  session.send(R"(start_remote_record {"config":{"robot_id":"r-1","nickname":"arm-r","remote_ip":"127.0.0.2","left_arm_port":"/dev/c","right_arm_port":"/dev/d","keyboard":"k","repo_id":"me/cubes","num_episodes":1,"episode_time_s":60,"reset_time_s":0,"single_task":"pick"}})");
  ASSERT_TRUE(eventually([&] { return count_of(session.answers(), "ok ") + count_of(session.answers(), "err ") >= 4; },
                         60s))
      << "the four starts answered\n" << session.answers() << session.log();
  ASSERT_EQ(count_of(session.answers(), "ok "), 4u) << session.answers();
  ASSERT_TRUE(tree.uv.wait_for_runs(3, 30s)) << "the bridge, the teleoperation and the recording running";
  const auto runs = tree.uv.runs();
  const FakeUvRun* bridge_run = run_of(runs, "tandrell-manual-drive");
  const FakeUvRun* teleop_run = run_of(runs, "lerobot-teleoperate");
  const FakeUvRun* record_run = run_of(runs, "lerobot-record");
  ASSERT_TRUE(bridge_run && teleop_run && record_run);
  const fs::path teleop_keys = key_file_of(*teleop_run), record_keys = key_file_of(*record_run);
  ASSERT_FALSE(teleop_keys.empty() || record_keys.empty()) << "no key-state file among the arguments";
  LoopbackListener bridge(port_arg(*bridge_run));
  ASSERT_TRUE(bridge.bound());

  std::size_t answered = 4;
  auto send = [&](const std::string& line) {
    session.send(line);
    ++answered;
    ASSERT_TRUE(eventually([&] { return count_of(session.answers(), "ok ") >= answered; }, 30s))
        << line << "\n" << session.answers();
  };
  auto hold_w = [&] {
    send(R"(set_kiosk_manual_drive_keys {"nickname":"r1","keys":["w"]})");
    send(R"(set_remote_teleop_keys {"nickname":"arm-t","keys":["w"]})");
    send(R"(set_remote_teleop_keys {"nickname":"arm-r","keys":["w"]})");
    ASSERT_TRUE(bridge.receives_keys({"w"})) << "the held key at the bridge";
    ASSERT_EQ(keys_in(teleop_keys), R"(["w"])");
    ASSERT_EQ(keys_in(record_keys), R"(["w"])");
  };

  hold_w();
  {
    ASSERT_EQ(::kill(session.pid(), SIGSTOP), 0);
    Resumed resumed{session.pid()};
    EXPECT_TRUE(wait_until([&] { return keys_in(teleop_keys) == "[]" && keys_in(record_keys) == "[]"; }, kWaitBound,
                           "the key-state files let go of while the program is silent"))
        << "teleoperation " << keys_in(teleop_keys) << ", recording " << keys_in(record_keys);
    EXPECT_EQ(last_packet(bridge)["pressed_keys"], Json::array()) << "the bridge was left holding a key";
  }

  // Sets made before the silence, read only after it: stamped a few seconds back. A release
  // is taken however late; a fresh press drives again.
  const auto now_ms = [] {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
  };
  struct Case {
    const char* what;
    long long age_ms;
    const char* keys;
    const char* expected;
  };
  const Case cases[] = {
      {"a press that waited out the silence", 5000, R"(["w"])", "[]"},
      {"a press made now", 0, R"(["w"])", R"(["w"])"},
      {"a release that waited out the silence", 5000, "[]", "[]"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // What the sets before left at the bridge goes first, the let-go of a held set's lease
    // among it, so the packet after the set is the set's own.
    (void)last_packet(bridge);
    const long long stamp = now_ms() - c.age_ms;
    send(fmt::format(R"(set_kiosk_manual_drive_keys {{"nickname":"r1","keys":{},"sentAtMs":{}}})", c.keys, stamp));
    send(fmt::format(R"(set_remote_teleop_keys {{"nickname":"arm-t","keys":{},"sentAtMs":{}}})", c.keys, stamp));
    EXPECT_EQ(keys_in(teleop_keys), c.expected);
    auto sent = bridge.receive();
    ASSERT_TRUE(sent) << "no packet at the bridge";
    EXPECT_EQ(to_json_text((*sent)["pressed_keys"]), c.expected) << "at the bridge";
  }
  session.close_input();
  EXPECT_TRUE(session.wait_for_exit(90s)) << "the session tool's end\n" << session.log();
}

// The recording's key-state file swapped for a link while the program is silent: the release
// is not written through it (the file it points at keeps its content), as the core never
// writes through one either.
TEST(SilentProgram, TheRecordingsReleaseIsNotWrittenThroughALink) {
  Tree tree;
  tree.uv.set_program_for("lerobot-teleoperate", {.ignore_broken_pipe = true});
  tree.uv.set_program_for("lerobot-record", {.ignore_broken_pipe = true});
  LiveSession session({"--data-dir", tree.data.string()}, tree.env());
  ASSERT_TRUE(session.started());
  // The recording first: the watcher lets go in the order the programs started, so once the
  // teleoperation's keys are let go the recording's file was looked at.
  session.send(R"(start_remote_record {"config":{"robot_id":"r-1","nickname":"arm-r","remote_ip":"127.0.0.2","left_arm_port":"/dev/c","right_arm_port":"/dev/d","keyboard":"k","repo_id":"me/cubes","num_episodes":1,"episode_time_s":60,"reset_time_s":0,"single_task":"pick"}})");
  ASSERT_TRUE(tree.uv.wait_for_runs(1, 30s)) << "the recording running\n" << session.answers() << session.log();
  session.send(R"(start_remote_teleop {"config":{"nickname":"arm-t","remote_ip":"127.0.0.1","left_arm_port":"/dev/a","right_arm_port":"/dev/b","keyboard":"k","fps":30,"display_data":false}})");
  ASSERT_TRUE(tree.uv.wait_for_runs(2, 30s)) << "the teleoperation running\n" << session.answers() << session.log();
  ASSERT_TRUE(eventually([&] { return count_of(session.answers(), "ok ") + count_of(session.answers(), "err ") >= 2; },
                         60s))
      << "the two starts answered\n" << session.answers() << session.log();
  ASSERT_EQ(count_of(session.answers(), "ok "), 2u) << session.answers();
  const auto runs = tree.uv.runs();
  const fs::path teleop_keys = key_file_of(*run_of(runs, "lerobot-teleoperate"));
  const fs::path record_keys = key_file_of(*run_of(runs, "lerobot-record"));
  ASSERT_FALSE(teleop_keys.empty() || record_keys.empty()) << "no key-state file among the arguments";
  session.send(R"(set_remote_teleop_keys {"nickname":"arm-t","keys":["w"]})");
  ASSERT_TRUE(eventually([&] { return keys_in(teleop_keys) == R"(["w"])"; }, 30s)) << "the held key";

  const fs::path victim = tree.root.path() / "victim";
  write_file(victim, "not a key file");
  const fs::path link = record_keys.string() + ".link";
  fs::create_symlink(victim, link);
  fs::rename(link, record_keys);
  {
    ASSERT_EQ(::kill(session.pid(), SIGSTOP), 0);
    Resumed resumed{session.pid()};
    ASSERT_TRUE(wait_until([&] { return keys_in(teleop_keys) == "[]"; }, kWaitBound,
                           "the teleoperation's keys let go of while the program is silent"))
        << keys_in(teleop_keys);
    EXPECT_EQ(read_file(victim), "not a key file") << "the release went through the link";
    EXPECT_TRUE(fs::is_symlink(record_keys));
    // A key file again, so the quit's stop reaches the recording.
    write_file(link, "[]");
    fs::rename(link, record_keys);
  }
  session.close_input();
  EXPECT_TRUE(session.wait_for_exit(90s)) << "the session tool's end\n" << session.log();
}

TEST(SilentProgram, AKilledWatcherIsReplacedAndARecordingStartedAfterItSavesWhenTheProgramIsKilled) {
  Tree tree;
  tree.uv.set_program_for("lerobot-record", {.escape_delay_ticks = 4, .ignore_terminate = true,
                                             .ignore_broken_pipe = false, .marks_saved = true,
                                             .detached_helper = true});
  LiveSession session({"--data-dir", tree.data.string()}, tree.env());
  ASSERT_TRUE(session.started());
  pid_t first = 0;
  ASSERT_TRUE(eventually([&] { return (first = watcher_of(session.pid())) != 0; }, 30s)) << "the program's watcher";
  ASSERT_EQ(::kill(first, SIGKILL), 0);
  EXPECT_TRUE(eventually([&] { return session.log().find("took over") != std::string::npos; }, 30s))
      << "the log tells of the new watcher\n" << session.log();
  session.send(R"(start_remote_record {"config":{"robot_id":"r-1","nickname":"arm-r","remote_ip":"127.0.0.2","left_arm_port":"/dev/c","right_arm_port":"/dev/d","keyboard":"k","repo_id":"me/cubes","num_episodes":1,"episode_time_s":60,"reset_time_s":0,"single_task":"pick"}})");
  ASSERT_TRUE(eventually([&] { return count_of(session.answers(), "ok ") + count_of(session.answers(), "err ") >= 1; },
                         60s))
      << "the start answered\n" << session.answers() << session.log();
  ASSERT_EQ(count_of(session.answers(), "ok "), 1u) << session.answers();
  ASSERT_TRUE(tree.uv.wait_for_runs(1, 30s)) << "the recording running";
  ASSERT_TRUE(eventually([&] { return tree.uv.runs().front().helper_pid.has_value(); }, 30s)) << "its helper";
  const auto runs = tree.uv.runs();

  ASSERT_EQ(::kill(session.pid(), SIGKILL), 0);
  ASSERT_TRUE(session.wait_for_exit(30s)) << "the killed tool's end";
  EXPECT_TRUE(eventually([&] { return running_processes_of(runs).empty(); }, 45s))
      << "nothing of the killed program left; running: " << running_processes_of(runs);
  EXPECT_TRUE(tree.uv.runs().front().saved) << "the recording was not stopped by its own stop";
}

// A process pinned by a pidfd: signalled only while it is the one pinned, and killed at the end
// of the case (a frozen watcher nobody replaced would stay for good).
struct Pinned {
  UniqueFd fd;
  explicit Pinned(pid_t pid) : fd(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0))) {}
  ~Pinned() { signal(SIGKILL); }
  bool signal(int number) const {
    return fd.valid() && ::syscall(SYS_pidfd_send_signal, fd.get(), number, nullptr, 0) == 0;
  }
  bool ended() const {
    pollfd gone{fd.get(), POLLIN, 0};
    return ::poll(&gone, 1, 0) == 1;
  }
};

// The watcher frozen (it reads nothing): no command waits for it, starts and stops are answered
// all along, and once its socket stayed full (of the commands' messages, or of beats alone) the
// program kills it and a new watcher takes over, told of what runs, also what started during
// the freeze: a kill of the program then leaves nothing.
TEST(StuckWatcher, AFrozenWatcherHoldsNoCommandAndIsReplacedByOneThatKnowsWhatRuns) {
  struct Case {
    const char* what;
    bool commands;  // robots started and stopped during the freeze
  };
  const Case cases[] = {
      {"robots started and stopped during the freeze", true},
      {"nothing but the beats during the freeze", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Tree tree;
    LiveSession session({"--data-dir", tree.data.string()}, tree.env());
    ASSERT_TRUE(session.started());
    pid_t first = 0;
    ASSERT_TRUE(eventually([&] { return (first = watcher_of(session.pid())) != 0; }, 30s)) << "the program's watcher";
    const Pinned watcher(first);
    ASSERT_TRUE(watcher.fd.valid());

    std::size_t answered = 0;
    auto answered_ok = [&](const std::string& line, const char* what) {
      session.send(line);
      ++answered;
      const bool came = eventually(
          [&] { return count_of(session.answers(), "ok ") + count_of(session.answers(), "err ") >= answered; },
          kWaitBound);
      EXPECT_TRUE(came) << what << " was not answered while the watcher is frozen\n" << session.log();
      return came && count_of(session.answers(), "err ") == 0;
    };
    // Each on a robot of its own: the frozen watcher keeps its copies of a robot's locks.
    auto start = [](int robot) {
      return fmt::format(R"(start_remote_teleop {{"config":{{"nickname":"arm-{0}","remote_ip":"127.0.1.{0}","left_arm_port":"/dev/a{0}","right_arm_port":"/dev/b{0}","keyboard":"k","fps":30,"display_data":false}}}})",
                         robot);
    };
    int robot = 1;
    ASSERT_TRUE(answered_ok(start(robot), "the start before the freeze")) << session.answers();

    ASSERT_TRUE(watcher.signal(SIGSTOP));
    auto replaced = [&] { return session.log().find("took over") != std::string::npos; };
    // Over and over while the socket fills: one of them would wait for a watcher that reads
    // nothing (a socket of the system's default size holds the messages of some sixty).
    constexpr int kRobots = 100;
    while (c.commands && !replaced() && robot < kRobots) {
      ++robot;
      ASSERT_TRUE(answered_ok(start(robot), "a teleoperation start")) << session.answers();
      ASSERT_TRUE(
          answered_ok(fmt::format(R"(stop_remote_teleop {{"nickname":"arm-{}"}})", robot), "a teleoperation stop"))
          << session.answers();
    }
    ASSERT_TRUE(eventually(replaced, 4 * kWaitBound)) << "the frozen watcher was never replaced\n" << session.log();
    EXPECT_TRUE(eventually([&] { return watcher.ended(); }, kWaitBound)) << "the frozen watcher was not ended";
    EXPECT_NE(session.log().find("read nothing"), std::string::npos) << session.log();
    pid_t second = 0;
    EXPECT_TRUE(eventually([&] { return (second = watcher_of(session.pid())) != 0 && second != first; }, kWaitBound))
        << "the new watcher";
    ASSERT_TRUE(answered_ok(start(robot + 1), "the start after the replacement")) << session.answers();

    ASSERT_EQ(::kill(session.pid(), SIGKILL), 0);
    ASSERT_TRUE(session.wait_for_exit(30s)) << "the killed tool's end";
    EXPECT_TRUE(eventually([&] { return running_processes_of(tree.uv.runs()).empty(); }, 45s))
        << "nothing of the killed program left; running: " << running_processes_of(tree.uv.runs());
  }
}

}  // namespace
}  // namespace studio
