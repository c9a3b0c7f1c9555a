// The kiosk commands through the developer session tool and the real kiosk start-up: the
// fake uv as managed uv, a fake host in the virtual environment, a probe of the responder.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <future>
#include <set>
#include <thread>

#include <fmt/format.h>

#include "common/json.hpp"
#include "kiosk/loopback_listener.hpp"
#include "services/process/child_process.hpp"
#include "services/process/program_runner.hpp"
#include "support/bounded_wait.hpp"
#include "support/fake_uv.hpp"
#include "support/live_session.hpp"
#include "support/support.hpp"

namespace studio {
namespace {

namespace fs = std::filesystem;
using namespace test_support;
using namespace std::chrono_literals;

// Probes the responder on loopback until stopped; remembers whether any reply said a host ran.
class Prober {
 public:
  Prober() {
    thread_ = std::thread([this] {
      int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
      // A receive gives up after 100 ms, so the thread gets back to the stop flag even when nobody
      // answers. With the pause at the end of a round, the destructor waits about 150 ms at worst.
      timeval tv{0, 100000};
      ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
      sockaddr_in to{};
      to.sin_family = AF_INET;
      to.sin_port = htons(42111);
      to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      while (!stop_) {
        ::sendto(fd, "TANDRELL_DISCOVER_V1", 20, 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
        char buffer[2048];
        ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
        // A timeout returns -1 and is skipped; early probes may well go unanswered, since the
        // prober is started before the program.
        if (n > 0) {
          auto reply = parse_json(std::string(buffer, static_cast<std::size_t>(n)));
          // Both flags are only ever set, so a short spell of running is remembered. A reply that
          // does not parse, or has neither value, changes nothing.
          if (reply && (*reply)["host_running"] == Json(true)) saw_running_ = true;
          if (reply && (*reply)["host_running"] == Json(false)) saw_idle_ = true;
        }
        std::this_thread::sleep_for(50ms);
      }
      ::close(fd);
    });
  }
  ~Prober() {
    // Has to come before the join, as the loop ends on this flag alone.
    stop_ = true;
    thread_.join();
  }
  bool saw_running() const { return saw_running_; }
  bool saw_idle() const { return saw_idle_; }

 private:
  // Shared between the probing thread and the test's thread without a lock, hence atomic.
  std::atomic<bool> stop_{false}, saw_running_{false}, saw_idle_{false};
  std::thread thread_;
};

// One scripted session takes a host from start to torque release. The script is fed in whole, the
// tool runs to its end, and only then are answers and events compared.
TEST(KioskSessionTool, HostBridgeAndTorqueReleaseInOneSession) {
  TempDir root;
  const fs::path data = root.path() / "data";
  const fs::path project = root.path() / "project";
  // The tool is pointed at this project through TANDRELL_PROJECT_ROOT below and takes the host
  // program from the virtual environment in it.
  const fs::path bin = project / "modules" / "lerobot-halvex" / ".venv" / "bin";
  fs::create_directories(bin);
  write_script(bin / "tandrell-host", "#!/bin/sh\necho ready\nwhile :; do sleep 0.05; done\n");
  FakeUv uv(data / "bin");
  uv.set_program_for("tandrell-manual-drive", {.stdout_lines = {"bridge up"}});
  // The untorque utility is run as a module, so its uv call is recognised by "-m". With zero ticks
  // it ends at once.
  uv.set_program_for("-m", {.run_ticks = 0});

  // Each line gives one answer. The wait for never-sent is a pause: no such event comes, so it
  // lasts its full 1500 ms and answers "timeout", which leaves the prober time to catch a reply
  // while the host runs.
  const std::string script = R"(start_kiosk_host {"nickname":"r1"}
@wait kiosk-host-log 10000 HOST] ready
@wait never-sent 1500
is_kiosk_host_active {"nickname":"r1"}
start_kiosk_manual_drive {"nickname":"r1"}
@wait kiosk-host-log 10000 MANUAL bridge up
set_kiosk_manual_drive_keys {"nickname":"r1","keys":["W","x"]}
untorque_kiosk_robot_arms {"nickname":"r1"}
is_kiosk_host_active {"nickname":"r1"}
)";
  // Started before the tool, so probing covers the whole session, and stopped when the test's
  // scope ends.
  Prober prober;
  RunOptions options;
  // The session tool is expected in the same directory as the studio-invoke program. With --events
  // it also prints each event as a line that starts with "event ".
  options.spawn.argv = {(fs::path(studio_invoke_path()).parent_path() / "studio-session").string(), "--kiosk",
                        "--data-dir", data.string(), "--events"};
  options.spawn.env = {{"HOME", (root.path() / "home").string()},
                       {"PATH", "/usr/local/bin:/usr/bin:/bin"},
                       {"TANDRELL_PROJECT_ROOT", project.string()}};
  options.input = script;
  options.timeout = 60s;
  auto out = ProgramRunner::run(std::move(options));
  ASSERT_TRUE(out) << out.error();
  ASSERT_EQ(out->status.code, 0) << describe_exit_status(out->status) << "\n" << out->stderr_text;

  std::vector<std::string> answers, events;
  std::string line;
  // Splits the output by line and sorts it by that prefix. Text after the last newline is dropped.
  for (char c : out->stdout_text) {
    if (c != '\n') {
      line.push_back(c);
      continue;
    }
    (line.starts_with("event ") ? events : answers).push_back(line);
    line.clear();
  }
  // Nine script lines, nine answers. The last is false because the torque release has stopped the
  // host that the fourth answer still saw running.
  const std::vector<std::string> expected = {
      R"(ok "Robot starting for nickname: r1")",
      "ok @wait",
      "timeout @wait",
      "ok true",
      R"(ok "Manual drive bridge started for nickname: r1")",
      "ok @wait",
      "ok null",
      R"(ok "Untorqued both arms.")",
      "ok false",
  };
  EXPECT_EQ(answers, expected) << out->stdout_text;
  EXPECT_TRUE(prober.saw_running()) << "no discovery reply said the host runs";

  auto has = [&](const std::string& text) {
    // A substring search, so the start event can be matched up to its pid, which differs from run
    // to run.
    return std::any_of(events.begin(), events.end(), [&](const std::string& e) { return e.find(text) != std::string::npos; });
  };
  EXPECT_TRUE(has(R"(event kiosk-host-log "[[r1] HOST] ready")"));
  EXPECT_TRUE(has(R"(event kiosk-host-start-success {"message":"Kiosk host started successfully","nickname":"r1","pid":)"));
  EXPECT_TRUE(has(R"(event kiosk-host-log "[r1] Running untorque utility: uv run --no-sync -m lerobot_robot_tandrell.robots.tandrell.modules.torque.untorque --id=r1")"));
  EXPECT_TRUE(has(R"(event kiosk-host-log "[r1] Untorqued both arms.")"));
  EXPECT_FALSE(has("kiosk-manual-drive-shutdown"));
  EXPECT_FALSE(has("kiosk-host-stop-success")) << "the torque release stops the host without events";
  // Ends whatever still names this test's directory in its command line. Failed EXPECTs do not
  // return, so it is reached after them too.
  for (pid_t pid : processes_mentioning(root.path().string())) ::kill(pid, SIGKILL);
}

// Answers and events of one studio-session run, in order.
struct SessionLines {
  std::vector<std::string> answers, events;
  std::string log;  // standard error: start-up and diagnostic lines
};

// Order is kept within answers and within events, but how the two were interleaved is lost. A last
// line without a newline is left out.
SessionLines split_session(const ProgramOutput& out) {
  SessionLines lines;
  std::string line;
  for (char c : out.stdout_text) {
    if (c != '\n') {
      line.push_back(c);
      continue;
    }
    (line.starts_with("event ") ? lines.events : lines.answers).push_back(line);
    line.clear();
  }
  lines.log = out.stderr_text;
  return lines;
}

// The life of a host, a stray host and a bridge through the session tool, at the real
// times: the host's crash is reported as it happens, well before the monitors' first look.
TEST(KioskSessionTool, StopsCrashesStrayHostsAndADyingBridge) {
  TempDir root;
  const fs::path data = root.path() / "data";
  const fs::path project = root.path() / "project";
  const fs::path bin = project / "modules" / "lerobot-halvex" / ".venv" / "bin";
  fs::create_directories(bin);
  // First run: stays up until stopped; second run: crashes half a second after its start.
  const fs::path runs = root.path() / "host-runs";
  // Each run adds a line to the file and counts them: the first run sees 1 and loops until
  // stopped, the second sees 2, which is more than 1, so it sleeps half a second and exits with 3.
  write_script(bin / "tandrell-host", "#!/bin/sh\necho run >> '" + runs.string() + "'\necho ready\n"
                                      "if [ \"$(wc -l < '" + runs.string() + "')\" -gt 1 ]; then sleep 0.5; exit 3; fi\n"
                                      "while :; do sleep 0.05; done\n");
  fs::create_directories(root.path() / "stray");
  const fs::path stray = root.path() / "stray" / "tandrell-host";
  const fs::path notes = root.path() / "stray" / "notes.sh";
  // Ignores TERM, so stopping it takes a KILL; the notes script below only carries the host's name
  // as an argument and has to survive.
  write_script(stray, "#!/bin/sh\ntrap '' TERM\nwhile :; do sleep 0.05; done\n");
  write_script(notes, "#!/bin/sh\nwhile :; do sleep 0.05; done\n");
  SpawnOptions stray_options{.argv = {"/bin/sh", stray.string()}};
  SpawnOptions notes_options{.argv = {"/bin/sh", notes.string(), "tandrell-host"}};
  auto stray_host = ChildProcess::spawn(stray_options);
  auto naming_it = ChildProcess::spawn(notes_options);
  ASSERT_TRUE(stray_host && naming_it);
  // Taken while the stray surely exists; the stop event has to name this pid.
  const auto stray_pid = (*stray_host)->pid();

  FakeUv uv(data / "bin");
  // With a limited run this bridge ends by itself, which is what brings on the shutdown event the
  // script waits for.
  uv.set_program_for("tandrell-manual-drive", {.stdout_lines = {"bridge up"}, .run_ticks = 50});

  // The second stop for r9 finds nothing, as the first took the only stray. The padded "  @@r1 "
  // must be understood as r1. The sleep before the keys gives the test time to bind the bridge's
  // port, without which the key packet would be lost.
  const std::string script = R"(start_kiosk_host {"nickname":"r1"}
@wait kiosk-host-log 10000 HOST] ready
stop_kiosk_host {"nickname":"r1"}
start_kiosk_host {"nickname":"r1"}
@wait kiosk-host-stop-success 10000 died unexpectedly
stop_kiosk_host {"nickname":"r9"}
stop_kiosk_host {"nickname":"r9"}
start_kiosk_manual_drive {"nickname":"  @@r1 "}
@sleep 1200
set_kiosk_manual_drive_keys {"nickname":"r1","keys":["W"," a ","ArrowUp","w","7"]}
@wait kiosk-manual-drive-shutdown 10000
@wait kiosk-host-log 5000 MANUAL bridge process stopped
start_kiosk_manual_drive {"nickname":"r1"}
stop_kiosk_manual_drive {"nickname":"r1"}
)";
  RunOptions options;
  options.spawn.argv = {(fs::path(studio_invoke_path()).parent_path() / "studio-session").string(), "--kiosk",
                        "--data-dir", data.string(), "--events"};
  options.spawn.env = {{"HOME", (root.path() / "home").string()},
                       {"PATH", "/usr/local/bin:/usr/bin:/bin"},
                       {"TANDRELL_PROJECT_ROOT", project.string()}};
  options.input = script;
  options.timeout = 90s;
  // Runs on a thread of its own, because the test has to listen on the bridge's port while the
  // script goes on. The options are moved from over there and must not be used here afterwards.
  auto session = std::async(std::launch::async, [&] { return ProgramRunner::run(std::move(options)); });

  // The bridge does not bind its port (it is a fake): the test listens there in its place.
  ASSERT_TRUE(uv.wait_for_runs(1, 60s));
  // The port is read from the arguments with which the fake uv was called, so it is known only
  // once that run is recorded.
  LoopbackListener bridge(port_arg(uv.runs().at(0)));
  ASSERT_TRUE(bridge.bound());
  auto keys = bridge.receive();
  // Packets with no key held may come first; up to three of them are passed over. A receive that
  // yields nothing ends the loop as well and fails the next check.
  for (int i = 0; keys && (*keys)["pressed_keys"].empty() && i < 3; ++i) keys = bridge.receive();
  ASSERT_TRUE(keys) << "no key packet reached the bridge port";
  EXPECT_EQ(to_json_text((*keys)["nickname"]), R"("r1")");
  // "W", " a ", "ArrowUp", "w" and "7" come down to a and w: trimmed, put in lower case, rid of
  // the double, unknown keys dropped, and sorted.
  EXPECT_EQ((*keys)["pressed_keys"], Json(std::vector<std::string>{"a", "w"}));

  auto out = session.get();
  ASSERT_TRUE(out) << out.error();
  ASSERT_EQ(out->status.code, 0) << out->stderr_text;
  auto lines = split_session(*out);
  // One answer for each of the 14 script lines, in order. Only the second stop for r9 is an error;
  // the session goes on after it.
  const std::vector<std::string> expected = {
      R"(ok "Robot starting for nickname: r1")",
      "ok @wait",
      R"(ok "Robot stopping for nickname: r1")",
      R"(ok "Robot starting for nickname: r1")",
      "ok @wait",
      R"(ok "Stopped external tandrell-host process(es) for nickname: r9")",
      R"(err "No kiosk host process found for nickname: r9")",
      R"(ok "Manual drive bridge started for nickname: r1")",
      "ok @sleep",
      "ok null",
      "ok @wait",
      "ok @wait",
      R"(ok "Manual drive bridge started for nickname: r1")",
      R"(ok "Manual drive bridge stopped for nickname: r1")",
  };
  EXPECT_EQ(lines.answers, expected) << out->stdout_text;

  auto events_named = [&](const std::string& name) {
    std::vector<Json> found;
    for (const auto& e : lines.events)
      if (e.starts_with("event " + name + " ")) found.push_back(*parse_json(e.substr(7 + name.size())));
    return found;
  };
  auto started = events_named("kiosk-host-start-success");
  ASSERT_EQ(started.size(), 2u);
  const auto first_pid = started[0]["pid"];
  auto stops = events_named("kiosk-host-stop-success");
  // Three ends in this order: the host stopped by command, the one that crashed, and the stray.
  // The failed stop gives an error event instead.
  ASSERT_EQ(stops.size(), 3u) << out->stdout_text;
  EXPECT_EQ(to_json_text(stops[0]), R"({"exit_code":null,"message":"Robot stopped successfully","nickname":"r1","pid":)" +
                                        to_json_text(first_pid) + "}");
  EXPECT_EQ(to_json_text(stops[1]), R"({"exit_code":3,"message":"Robot process died unexpectedly","nickname":"r1"})");
  EXPECT_EQ(to_json_text(stops[2]), R"({"exit_code":null,"message":"Stopped external tandrell-host process(es): [)" +
                                        std::to_string(stray_pid) + R"(]","nickname":"r9","pid":)" +
                                        std::to_string(stray_pid) + "}");
  auto stop_errors = events_named("kiosk-host-stop-error");
  ASSERT_EQ(stop_errors.size(), 1u);
  EXPECT_EQ(to_json_text(stop_errors[0]),
            R"x({"error":"No kiosk host process found for nickname: r9 (and no external tandrell-host found)","nickname":"r9"})x");
  auto shutdowns = events_named("kiosk-manual-drive-shutdown");
  // Two bridges were started, but only the first, which ended by itself, is reported.
  ASSERT_EQ(shutdowns.size(), 1u) << "a bridge stopped by command gives no shutdown event";
  // Even exit code 0 counts as unexpected when nobody asked the bridge to stop.
  EXPECT_EQ(to_json_text(shutdowns[0]),
            R"({"exit_code":0,"message":"Manual drive bridge process exited unexpectedly","nickname":"r1"})");

  // These lines go to standard error, apart from answers and events. The first host sets no trap,
  // so TERM alone ends it and the graceful wording applies.
  for (const std::string& text :
       {std::string("Stopping kiosk host process for nickname: r1"),
        "Attempting graceful termination of kiosk host process PID: " + to_json_text(first_pid),
        "Kiosk host process PID " + to_json_text(first_pid) + " exited gracefully with status",
        std::string("Checking for external tandrell-host process for nickname: r9")})
    EXPECT_NE(lines.log.find(text), std::string::npos) << text;

  // Both scripts are children of the test, so it can ask directly: the stray must have ended, the
  // other must still run.
  EXPECT_TRUE((*stray_host)->wait_for(kWaitBound)) << "the stray host survived its stop";
  EXPECT_FALSE((*naming_it)->try_wait()) << "a process that only names the host was stopped";
  (*naming_it)->signal_group(SIGKILL);
  (*naming_it)->wait();
  for (pid_t pid : processes_mentioning(root.path().string())) ::kill(pid, SIGKILL);
}

// SIGTERM to the kiosk program while the robot is driven by hand: the bridge is sent the empty
// key set before it goes, and the host, which ignores TERM, goes with its helper that left
// the group, before the program ends.
TEST(KioskSessionTool, QuitNeutralisesTheBridgeAndStopsTheHost) {
  // Unlike the scripted runs, this session stays open and is fed line by line, because the signal
  // has to come at a known point: key held, host up, helper started.
  TempDir root;
  const fs::path data = root.path() / "data";
  const fs::path project = root.path() / "project";
  const fs::path bin = project / "modules" / "lerobot-halvex" / ".venv" / "bin";
  fs::create_directories(bin);
  const fs::path host_pid = root.path() / "host.pid";
  const fs::path helper_pid = root.path() / "host-helper.pid";
  // setsid gives the helper a session and group of its own, so a signal to the host's group misses
  // it. The shell starts background jobs inside its own group, so setsid need not fork and $! is
  // the pid of the sleep itself.
  write_script(bin / "tandrell-host", "#!/bin/sh\ntrap '' TERM\nsetsid sleep 1000 &\necho $! > '" + helper_pid.string() +
                                          "'\necho $$ > '" + host_pid.string() + "'\necho ready\n"
                                          "while :; do sleep 0.05; done\n");
  FakeUv uv(data / "bin");
  uv.set_program_for("tandrell-manual-drive", {.stdout_lines = {"bridge up"}, .detached_helper = true});

  LiveSession session({"--kiosk", "--data-dir", data.string(), "--events"},
                      {{"HOME", (root.path() / "home").string()},
                       {"PATH", "/usr/local/bin:/usr/bin:/bin"},
                       {"TANDRELL_PROJECT_ROOT", project.string()}});
  ASSERT_TRUE(session.started());
  session.send(R"(start_kiosk_host {"nickname":"r1"})");
  session.send(R"(start_kiosk_manual_drive {"nickname":"r1"})");
  ASSERT_TRUE(uv.wait_for_runs(1, 60s)) << "the bridge's start\n" << session.log();
  // The bridge does not bind its port (it is a fake): the test listens there in its place.
  LoopbackListener bridge(port_arg(uv.runs().at(0)));
  ASSERT_TRUE(bridge.bound());
  session.send(R"(set_kiosk_manual_drive_keys {"nickname":"r1","keys":["w"]})");
  // The key has to be seen at the bridge before the signal, or an empty key set afterwards would
  // prove nothing.
  ASSERT_TRUE(bridge.receives_keys({"w"})) << "the held key at the bridge";
  // Waits for content and not just for the files, since the shell creates each file before echo
  // writes to it and an empty one cannot be parsed as a pid.
  ASSERT_TRUE(eventually([&] { return !read_file(host_pid).empty() && !read_file(helper_pid).empty(); }, 30s))
      << "the host's start";
  const pid_t host = static_cast<pid_t>(std::stol(read_file(host_pid)));
  const pid_t helper = static_cast<pid_t>(std::stol(read_file(helper_pid)));
  // Copied now, while the bridge runs, to look for its process tree after the quit.
  const auto bridge_run = uv.runs().at(0);

  ::kill(session.pid(), SIGTERM);
  std::optional<Json> neutral;
  // Tries up to 15 times and ends at the first packet that arrives; that one must carry the empty
  // key set.
  for (int i = 0; i < 15 && !neutral; ++i) neutral = bridge.receive();
  EXPECT_TRUE(neutral && (*neutral)["pressed_keys"] == Json::array()) << "the empty key set after the held key";
  // The bound is wide because the quit has to wait out a host that ignores TERM before it can
  // force it.
  auto status = session.wait_for_exit(90s);
  ASSERT_TRUE(status) << "the session tool's end\n" << session.log();
  EXPECT_EQ(status->code, 0) << describe_exit_status(*status);
  EXPECT_TRUE(eventually(
      [&] { return !process_running(host) && !process_running(helper) && running_processes_of({bridge_run}).empty(); },
      30s))
      << "the host (" << host << "), its helper (" << helper << ") and the bridge's tree ("
      << running_processes_of({bridge_run}) << ") gone";
  // A quit reports the host like a stop by command, with a null exit code. The text breaks off
  // before the pid.
  EXPECT_NE(session.answers().find(R"(event kiosk-host-stop-success {"exit_code":null,"message":"Robot stopped successfully","nickname":"r1")"),
            std::string::npos)
      << session.answers();
  for (pid_t pid : processes_mentioning(root.path().string())) ::kill(pid, SIGKILL);
}

// The processes that run now (zombies aside), by id.
std::set<pid_t> running_processes() {
  std::set<pid_t> running;
  // With an error code passed in, a /proc that cannot be opened gives an empty walk instead of an
  // exception.
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator("/proc", ec)) {
    const std::string name = entry.path().filename().string();
    // /proc also holds entries such as "self" and "meminfo"; only names made of digits are
    // processes, and only those can be turned into a number.
    if (name.empty() || !std::all_of(name.begin(), name.end(), ::isdigit)) continue;
    const auto pid = static_cast<pid_t>(std::stol(name));
    // The process may have ended since the listing or be a zombie, so it is checked once more.
    if (process_running(pid)) running.insert(pid);
  }
  return running;
}

// Those of `now` that were not running in `before`, with their command lines.
std::string started_since(const std::set<pid_t>& before) {
  // Stays empty when nothing new runs, which is what the caller polls for; otherwise it becomes
  // the text of the failure message.
  std::string left;
  for (pid_t pid : running_processes()) {
    if (before.count(pid)) continue;
    std::string cmdline = read_file(fmt::format("/proc/{}/cmdline", pid));
    // The kernel separates the arguments with NULs, which would garble the message.
    std::replace(cmdline.begin(), cmdline.end(), '\0', ' ');
    left += fmt::format("{}{} {}", left.empty() ? "" : ", ", pid, cmdline.substr(0, 200));
  }
  return left;
}

// The tool reads no line while a command waits for its program, but it still ends by the end
// of its input or a signal: the program's quit stops the calibration that never ends (it
// prints nothing, so no broken pipe ends it, and shrugs off TERM) with its helper that left
// the group, and nothing started meanwhile is left in this process namespace.
TEST(KioskSessionTool, AQuitEndsTheToolWhileACommandStillRuns) {
  struct Case {
    const char* name;
    int signal;  // 0: the input ends
  };
  // All four ways to quit must give the same result, exit code 0 included: the signals are handled
  // and do not kill the tool outright.
  const Case cases[] = {{"end of input", 0}, {"SIGTERM", SIGTERM}, {"SIGINT", SIGINT}, {"SIGHUP", SIGHUP}};
  TempDir root;
  const fs::path data = root.path() / "data";
  const fs::path project = root.path() / "project";
  fs::create_directories(project / "modules" / "lerobot-halvex");
  FakeUv uv(data / "bin");
  // Each of these switches off one way in which the calibration could end by itself or on a polite
  // request, so only a forced stop is left.
  uv.set_program_for("tandrell-calibrate", {.honour_escape = false, .honour_interrupt = false, .ignore_terminate = true,
                                            .ignore_broken_pipe = true, .detached_helper = true});
  // The fake uv is shared and keeps its records from case to case, so case i waits for i + 1 runs
  // and then looks at run i.
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const auto& c = cases[i];
    SCOPED_TRACE(c.name);
    // Taken anew for each case and before the tool starts, so the tool itself counts among what
    // must be gone.
    const auto before = running_processes();
    LiveSession session({"--kiosk", "--data-dir", data.string()},
                        {{"HOME", (root.path() / "home").string()},
                         {"PATH", "/usr/local/bin:/usr/bin:/bin"},
                         {"TANDRELL_PROJECT_ROOT", project.string()}});
    ASSERT_TRUE(session.started());
    session.send(R"(remote_auto_calibrate {"config":{"nickname":"r1","robot_type":"tandrell","full_reset":false}})");
    ASSERT_TRUE(uv.wait_for_runs(i + 1, 60s)) << "the calibration's program\n" << session.log();
    // The run is recorded before its helper's pid is known, hence a second wait. Without it the
    // quit could come before there is a helper to leave behind.
    ASSERT_TRUE(eventually([&] { return uv.runs().at(i).helper_pid.has_value(); }, 30s)) << "the calibrator's helper";
    ASSERT_TRUE(process_running(*uv.runs().at(i).helper_pid));

    if (c.signal) ::kill(session.pid(), c.signal);
    else session.close_input();
    auto status = session.wait_for_exit(60s);
    ASSERT_TRUE(status) << "the tool's end while the calibration runs\n" << session.log();
    EXPECT_EQ(status->code, 0) << describe_exit_status(*status);
    // Looks at the whole process namespace and not just at the tool's children, so an unrelated
    // program that starts meanwhile and stays would fail this too.
    EXPECT_TRUE(eventually([&] { return started_since(before).empty(); }, 30s))
        << "processes left after the tool's end: " << started_since(before);
  }
  for (pid_t pid : processes_mentioning(root.path().string())) ::kill(pid, SIGKILL);
}

// The tool started with `input` as its standard input and its output in files under `dir`.
pid_t spawn_tool_reading(int input, const fs::path& dir, const fs::path& data, const fs::path& project) {
  const std::string tool = (fs::path(studio_invoke_path()).parent_path() / "studio-session").string();
  std::vector<std::string> args = {tool, "--kiosk", "--data-dir", data.string()};
  std::vector<std::string> env = {"HOME=" + (dir / "home").string(), "PATH=/usr/local/bin:/usr/bin:/bin",
                                  "TANDRELL_PROJECT_ROOT=" + project.string()};
  // These arrays only point into the strings of args and env, which must not change or go away
  // before the spawn. Both end with a null pointer, as exec requires.
  std::vector<char*> argv, envp;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // The duplicate on descriptor 0 is not close-on-exec even if the input is, so the tool gets it
  // as its standard input and, with such an input, no second copy.
  posix_spawn_file_actions_adddup2(&actions, input, 0);
  // Output goes to files, so the tool cannot block on a full pipe that nobody reads, and the log
  // is still there for a failure message.
  posix_spawn_file_actions_addopen(&actions, 1, (dir / "answers").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_addopen(&actions, 2, (dir / "log").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  pid_t pid = 0;
  // posix_spawn returns its error number directly. A failure is passed on as pid 0, which is never
  // the pid of a child.
  const int rc = ::posix_spawn(&pid, tool.c_str(), &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  return rc == 0 ? pid : 0;
}

// The exit status of `pid` (ours) once it ended within `bound`; nullopt, the tool killed,
// when it did not.
std::optional<int> exit_within(pid_t pid, std::chrono::milliseconds bound) {
  const auto until = std::chrono::steady_clock::now() + bound;
  int raw = 0;
  while (std::chrono::steady_clock::now() < until) {
    // With WNOHANG the call returns 0 while the tool still runs. The raw wait status is handed
    // back, so callers need WIFEXITED and WEXITSTATUS to read it.
    if (::waitpid(pid, &raw, WNOHANG) == pid) return raw;
    std::this_thread::sleep_for(20ms);
  }
  ::kill(pid, SIGKILL);
  ::waitpid(pid, &raw, 0);
  // The tool has been killed and reaped by now, so its pid must not be used any more.
  return std::nullopt;
}

// The end of the input is seen while a command runs, whatever the input is: a socket whose
// writer shut its side down (it never hangs up as a pipe does) or a file read to its end (it
// never ends at all). The never-ending calibration is then stopped by the quit.
TEST(KioskSessionTool, TheEndOfASocketOrFileInputIsSeenWhileACommandRuns) {
  enum class Input { Socket, File };
  struct Case {
    const char* what;
    Input input;
  };
  const Case cases[] = {{"a socket shut down by its writer", Input::Socket}, {"a file read to its end", Input::File}};
  // The newline matters: the tool takes its input by line, and this one has to be complete before
  // the input ends.
  const std::string command =
      R"(remote_auto_calibrate {"config":{"nickname":"r1","robot_type":"tandrell","full_reset":false}})"
      "\n";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Each case has a directory and a fake uv of its own, so run 1 is always the one meant.
    TempDir root;
    const fs::path data = root.path() / "data";
    const fs::path project = root.path() / "project";
    fs::create_directories(project / "modules" / "lerobot-halvex");
    FakeUv uv(data / "bin");
    uv.set_program_for("tandrell-calibrate", {.honour_escape = false, .honour_interrupt = false,
                                              .ignore_terminate = true, .ignore_broken_pipe = true});
    // The tool reads from theirs; ours is the writing end and stays unset for a file.
    UniqueFd ours, theirs;
    if (c.input == Input::Socket) {
      int pair[2];
      // Close-on-exec keeps the test's end out of the tool, which should hold nothing but its own
      // side of the pair.
      ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
      ours.reset(pair[0]);
      theirs.reset(pair[1]);
      // Written before the tool exists; a command this short fits into the socket's buffer, so the
      // write does not block.
      ASSERT_EQ(::write(ours.get(), command.data(), command.size()), static_cast<ssize_t>(command.size()));
    } else {
      // One line and nothing after it: the tool meets the end of the file right behind the
      // command.
      write_file(root.path() / "input", command);
      theirs.reset(::open((root.path() / "input").c_str(), O_RDONLY | O_CLOEXEC));
      ASSERT_TRUE(theirs.valid());
    }
    const pid_t tool = spawn_tool_reading(theirs.get(), root.path(), data, project);
    ASSERT_NE(tool, 0);
    // The tool has its own copy on descriptor 0, so this one is not needed any longer.
    theirs.reset();
    ASSERT_TRUE(uv.wait_for_runs(1, 60s)) << "the calibration's program\n" << read_file(root.path() / "log");
    // Shut down only once the calibration runs, so the end of input falls in the middle of a
    // command. The descriptor stays open: the tool sees an end of data, not a closed peer.
    if (c.input == Input::Socket) ASSERT_EQ(::shutdown(ours.get(), SHUT_WR), 0);
    // The command's grace after the end of input, then the quit's stops: well within a minute.
    const auto status = exit_within(tool, 90s);
    EXPECT_TRUE(status) << "the tool did not see the end of its input\n" << read_file(root.path() / "log");
    // The status is raw, so a death by signal has to be told from an exit first; exit_within gives
    // no status at all when it had to kill the tool.
    if (status) EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << "status " << *status;
    EXPECT_TRUE(eventually([&] { return running_processes_of(uv.runs()).empty(); }, 30s))
        << "left: " << running_processes_of(uv.runs());
    for (pid_t pid : processes_mentioning(root.path().string())) ::kill(pid, SIGKILL);
  }
}

// After an orderly quit nothing the program started is left: a helper that left the group for
// a session of its own, with its output on /dev/null (no pipe leads to it), that shrugs off
// TERM and whose parent ended long before the quit, is gone (with its calibration's end, or at
// the latest by the quit's last sweep).
TEST(KioskSessionTool, AnOrderlyQuitLeavesNoHelperBehind) {
  TempDir root;
  const fs::path data = root.path() / "data";
  const fs::path project = root.path() / "project";
  fs::create_directories(project / "modules" / "lerobot-halvex");
  FakeUv uv(data / "bin");
  // Here the calibration ends by itself after one tick and leaves its helper behind, unlike the
  // never-ending ones above.
  uv.set_program_for("tandrell-calibrate", {.run_ticks = 1, .ignore_terminate = true, .detached_helper = true,
                                            .helper_on_null = true});
  LiveSession session({"--kiosk", "--data-dir", data.string()},
                      {{"HOME", (root.path() / "home").string()},
                       {"PATH", "/usr/local/bin:/usr/bin:/bin"},
                       {"TANDRELL_PROJECT_ROOT", project.string()}});
  ASSERT_TRUE(session.started());
  session.send(R"(remote_auto_calibrate {"config":{"nickname":"r1","robot_type":"tandrell","full_reset":false}})");
  // One command was sent, so the first complete line of output is its answer.
  ASSERT_TRUE(eventually([&] { return session.answers().find('\n') != std::string::npos; }, 60s))
      << "the calibration's answer\n" << session.log();
  ASSERT_TRUE(uv.wait_for_runs(1, 30s));
  const auto run = uv.runs().at(0);
  ASSERT_TRUE(run.helper_pid) << "the calibrator's helper";
  // The helper's parent has to be gone before the quit, so that following the tree down from a
  // live parent cannot find the helper.
  ASSERT_TRUE(eventually([&] { return !process_running(run.uv_pid); }, 30s)) << "the calibration's end";

  session.close_input();
  auto status = session.wait_for_exit(60s);
  ASSERT_TRUE(status) << "the tool's end\n" << session.log();
  EXPECT_EQ(status->code, 0) << describe_exit_status(*status);
  EXPECT_TRUE(eventually([&] { return !process_running(*run.helper_pid); }, 30s))
      << "the helper " << *run.helper_pid << " outlived the quit";
  // Killed by pid, since its command line need not mention the test's directory and the sweep
  // below could then miss it.
  if (process_running(*run.helper_pid)) ::kill(*run.helper_pid, SIGKILL);
  for (pid_t pid : processes_mentioning(root.path().string())) ::kill(pid, SIGKILL);
}

}  // namespace
}  // namespace studio
