/*
 * Runs the kiosk host commands against real child processes and checks what a caller, the shell
 * window and the process table each see. Most tests write a small shell script in the host
 * program's place, start it with a command, wait for its output or an event, and then compare
 * replies, recorded events, stored rows and registered entries. Output and row updates can arrive
 * after a reply, so those are polled, while what a stop promises by the time it answers is checked
 * at once. The last two tests call the service directly, without the fixture: one for telling a
 * host from its command line, one for the cached look for stray hosts.
 */
#include <signal.h>

#include <atomic>

#include <fmt/format.h>

#include "kiosk/kiosk_fixture.hpp"
#include "modules/control/services/kiosk_control/kiosk_host_activity.hpp"
#include "modules/control/services/kiosk_control/kiosk_host_service.hpp"

namespace studio {
namespace {

namespace fs = std::filesystem;
using namespace test_support;

// Adds nothing to the fixture; it only gives these tests a suite name of their own.
class KioskHost : public KioskFixture {};

TEST_F(KioskHost, StartsRelaysAndStopsGracefully) {
  write_host({});
  auto reply = invoke("start_kiosk_host", R"({"nickname":"r1"})");
  ASSERT_TRUE(reply) << reply.error();
  EXPECT_EQ(*reply, Json("Robot starting for nickname: r1"));
  // The reply does not wait for the host's output, so both lines are polled for. Once they are in,
  // the launch lines checked below must be in too, as they come first.
  ASSERT_TRUE(wait_for_text("kiosk-host-log", "[[r1] HOST] ready"));
  ASSERT_TRUE(wait_for_text("kiosk-host-log", "[[r1] HOST-ERR] warming up"));

  auto logs = texts("kiosk-host-log");
  const std::string command = host_program().string();
  ASSERT_GE(logs.size(), 2u);
  EXPECT_EQ(logs[0], "Launching kiosk host command: " + command);
  EXPECT_TRUE(logs[1].starts_with("Using cloud device credentials at ")) << logs[1];
  EXPECT_TRUE(logs[1].ends_with("cloud_device_credentials.json (exists=false)")) << logs[1];

  auto started = payloads("kiosk-host-start-success");
  ASSERT_EQ(started.size(), 1u);
  EXPECT_EQ(started[0]["message"], "Kiosk host started successfully");
  EXPECT_EQ(started[0]["nickname"], "r1");
  // Kept for the stop: the same pid must appear in the stop event and must be gone from the
  // process table.
  const auto pid = started[0]["pid"].get<std::uint32_t>();
  EXPECT_EQ(rows(), (std::vector<std::pair<std::string, std::string>>{{"Starting kiosk host: " + command, "running"}}));

  // The environment the host was given.
  ASSERT_TRUE(eventually([&] { return fs::exists(root_.path() / "host.env"); }, 30s));
  // Each expected entry ends in a newline, so a value with something appended does not match.
  // PATH, for one, must stop right after ":/usr/local/bin:/usr/bin:/bin".
  auto env = read_file(root_.path() / "host.env");
  for (const std::string& expected : std::vector<std::string>{
           "PYTHONUNBUFFERED=1\n", "VIRTUAL_ENV=" + (checkout() / ".venv").string() + "\n",
        "PATH=" + (checkout() / ".venv" / "bin").string() + ":/usr/local/bin:/usr/bin:/bin\n",
        "PYTHONPATH=" + (checkout() / "src").string() + "\n"})
    EXPECT_NE(env.find(expected), std::string::npos) << expected << env;
  // For these two only the presence of the variable is checked, not its value.
  EXPECT_NE(env.find("HALVEX_DEVICE_CREDENTIALS_PATH="), std::string::npos);
  EXPECT_NE(env.find("TANDRELL_CLOUD_CREDENTIALS_PATH="), std::string::npos);

  EXPECT_EQ(*invoke("is_kiosk_host_active", R"({"nickname":"r1"})"), Json(true));
  // A second start for a running nickname is answered as a success with another text, and the
  // single row shows that it opened no new one.
  auto again = invoke("start_kiosk_host", R"({"nickname":"r1"})");
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, Json("Kiosk host process for nickname 'r1' is already running"));
  EXPECT_EQ(rows().size(), 1u);

  auto stopped = invoke("stop_kiosk_host", R"({"nickname":"r1"})");
  ASSERT_TRUE(stopped) << stopped.error();
  EXPECT_EQ(*stopped, Json("Robot stopping for nickname: r1"));
  auto events = payloads("kiosk-host-stop-success");
  ASSERT_EQ(events.size(), 1u);
  // Comparing whole dumps pins the exact set of keys: an extra field fails the test, and so does
  // an exit code where null is expected for a stop that was asked for.
  EXPECT_EQ(events[0].dump(), Json::parse(R"({"exit_code":null,"message":"Robot stopped successfully","nickname":"r1","pid":)" +
                                          std::to_string(pid) + "}")
                                  .dump());
  // Checked without polling, since the stop may answer only after the process has ended. The row
  // may close a little later and is polled; the registry entry must already be gone.
  EXPECT_FALSE(process_running(static_cast<pid_t>(pid)));
  EXPECT_TRUE(eventually([&] { return rows().at(0).second == "success"; }, 30s));
  EXPECT_EQ(host_entries(), 0u);
}

TEST_F(KioskHost, ForcesAHostThatIgnoresTerminate) {
  write_host({.ignore_terminate = true});
  ASSERT_TRUE(invoke("start_kiosk_host", R"({"nickname":"r1"})"));
  // Makes sure that TERM meets a running script and not a shell that is still starting up, which
  // could end politely and leave the forced path untested.
  ASSERT_TRUE(wait_for_text("kiosk-host-log", "[[r1] HOST] ready"));
  const auto pid = payloads("kiosk-host-start-success").at(0)["pid"].get<pid_t>();
  auto stopped = invoke("stop_kiosk_host", R"({"nickname":"r1"})");
  ASSERT_TRUE(stopped) << stopped.error();
  EXPECT_FALSE(process_running(pid));
  EXPECT_EQ(payloads("kiosk-host-stop-success").size(), 1u);
}

TEST_F(KioskHost, ACrashedHostIsReportedAndItsRowClosedFailed) {
  // The host ends by itself and no stop command is sent, so the event below can only come from the
  // service noticing the exit.
  write_host({.exit_after_ticks = 2});
  ASSERT_TRUE(invoke("start_kiosk_host", R"({"nickname":"r1"})"));
  ASSERT_TRUE(wait_for_events("kiosk-host-stop-success", 1));
  auto event = payloads("kiosk-host-stop-success").at(0);
  // Unlike a requested stop, a crash carries the real exit code and has no pid field.
  EXPECT_EQ(event.dump(), R"({"exit_code":3,"message":"Robot process died unexpectedly","nickname":"r1"})");
  // The entry and the row may be settled after the event is sent, so both are polled. The entry
  // must go, or the start below would be told that the host is already running.
  EXPECT_TRUE(eventually([&] { return host_entries() == 0; }, 30s));
  EXPECT_TRUE(eventually([&] { return rows().at(0).second == "failed"; }, 30s));
  // The slot is free again.
  EXPECT_EQ(*invoke("start_kiosk_host", R"({"nickname":"r1"})"), Json("Robot starting for nickname: r1"));
}

TEST_F(KioskHost, ConcurrentStartsGiveOneHost) {
  write_host({});
  // Futures from std::async block in their destructor, so even an early return from a failed
  // ASSERT waits for the four calls before the fixture is torn down.
  std::vector<std::future<CommandResult>> replies;
  for (int i = 0; i < 4; ++i)
    replies.push_back(std::async(std::launch::async, [&] { return invoke("start_kiosk_host", R"({"nickname":"r1"})"); }));
  int started = 0;
  for (auto& r : replies) {
    auto reply = r.get();
    ASSERT_TRUE(reply) << reply.error();
    if (*reply == Json("Robot starting for nickname: r1")) ++started;
  }
  // No caller gets an error, but just one is told that it started the host. The event and the row
  // are counted as well, because a second launch could show there even if the replies looked
  // right.
  EXPECT_EQ(started, 1);
  EXPECT_EQ(payloads("kiosk-host-start-success").size(), 1u);
  EXPECT_EQ(rows().size(), 1u);
}

TEST_F(KioskHost, AFailedSpawnClosesItsRowFailed) {
  // No host program in the virtual environment.
  auto reply = invoke("start_kiosk_host", R"({"nickname":"r1"})");
  ASSERT_FALSE(reply);
  EXPECT_TRUE(reply.error().starts_with("Failed to start kiosk host process: ")) << reply.error();
  // The system's own error text between the prefix and this part is left open. The command is
  // printed as a list of quoted words, the working directory after it.
  EXPECT_NE(reply.error().find(R"(Command: [")" + host_program().string() + R"("], Working dir: ")"),
            std::string::npos)
      << reply.error();
  // A row exists although nothing ran, so it is opened before the spawn and must be closed as
  // failed when the spawn fails.
  ASSERT_EQ(rows().size(), 1u);
  EXPECT_EQ(rows()[0].second, "failed");
  EXPECT_EQ(host_entries(), 0u);
  // Nothing is left reserved.
  write_host({});
  EXPECT_EQ(*invoke("start_kiosk_host", R"({"nickname":"r1"})"), Json("Robot starting for nickname: r1"));
}

// A host whose start could not be announced would run with no entry to stop it by.
TEST_F(KioskHost, AFailedStartAnnouncementTakesTheHostWithIt) {
  write_host({});
  // exchange(false) returns true once, so only the first announcement throws and the second start
  // at the end of the test can succeed.
  std::atomic<bool> refuse{true};
  shell_.on_event([&](const RecordedEvent& e) {
    if (e.name == "kiosk-host-start-success" && refuse.exchange(false)) throw std::runtime_error("window gone");
  });
  auto reply = invoke("start_kiosk_host", R"({"nickname":"r1"})");
  ASSERT_FALSE(reply);
  EXPECT_EQ(reply.error(), "Failed to emit success event: window gone");
  // The payload is there although the handler threw, as the event is recorded before the handler
  // runs. It is the only source of the pid here, since the reply is an error.
  const auto pid = payloads("kiosk-host-start-success").at(0)["pid"].get<pid_t>();
  EXPECT_FALSE(process_running(pid)) << "the unannounced host was left running";
  EXPECT_EQ(host_entries(), 0u);
  EXPECT_EQ(rows().at(0).second, "failed");
  EXPECT_EQ(*invoke("start_kiosk_host", R"({"nickname":"r1"})"), Json("Robot starting for nickname: r1"));
}

TEST_F(KioskHost, StopsStrayHostsAndLeavesProcessesThatOnlyNameIt) {
  fs::create_directories(root_.path() / "stray");
  const fs::path stray = root_.path() / "stray" / "tandrell-host";
  // The stray host shrugs off TERM, so the stop has to go as far as KILL to end it.
  write_script(stray, "#!/bin/sh\ntrap '' TERM\nwhile :; do sleep 0.05; done\n");
  const fs::path other = root_.path() / "stray" / "notes.sh";
  write_script(other, "#!/bin/sh\nwhile :; do sleep 0.05; done\n");
  SpawnOptions host_options{.argv = {"/bin/sh", stray.string()}};
  // The host's name is a mere argument after the script here. A plain text search of command lines
  // would match it, and the stop must still leave it alone.
  SpawnOptions other_options{.argv = {"/bin/sh", other.string(), "tandrell-host"}};
  auto host = ChildProcess::spawn(host_options);
  auto unrelated = ChildProcess::spawn(other_options);
  ASSERT_TRUE(host && unrelated);

  // No host is registered under any nickname, so this answer comes from the look for strays, which
  // does not depend on the nickname asked for.
  EXPECT_EQ(*invoke("is_kiosk_host_active", R"({"nickname":"any"})"), Json(true));
  auto reply = invoke("stop_kiosk_host", R"({"nickname":"r9"})");
  ASSERT_TRUE(reply) << reply.error();
  EXPECT_EQ(*reply, Json("Stopped external tandrell-host process(es) for nickname: r9"));
  const auto host_pid = (*host)->pid();
  // The stray is a child of the test and not of the service, so the test itself has to collect its
  // exit.
  EXPECT_TRUE((*host)->wait_for(kWaitBound));
  EXPECT_FALSE((*unrelated)->try_wait()) << "a process that only names the host was stopped";
  auto event = payloads("kiosk-host-stop-success").at(0);
  EXPECT_EQ(event.dump(), Json::parse(R"({"exit_code":null,"message":"Stopped external tandrell-host process(es): [)" +
                                      std::to_string(host_pid) + R"(]","nickname":"r9","pid":)" +
                                      std::to_string(host_pid) + "}")
                              .dump());

  // Nothing left: an error event with the long text, the short text as the reply.
  auto none = invoke("stop_kiosk_host", R"({"nickname":"r9"})");
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error(), "No kiosk host process found for nickname: r9");
  EXPECT_EQ(payloads("kiosk-host-stop-error").at(0).dump(),
            R"x({"error":"No kiosk host process found for nickname: r9 (and no external tandrell-host found)","nickname":"r9"})x");
  EXPECT_EQ(*invoke("is_kiosk_host_active", R"({"nickname":"any"})"), Json(false));
  (*unrelated)->signal_group(SIGKILL);
}

// The look for stray hosts (a run of pgrep, here one that waits until the test lets it end)
// never holds the caller: the command is answered later, off the loop that asked, and a host
// started and stopped meanwhile goes through as ever; the look answers once pgrep has ended.
TEST_F(KioskHost, TheLookForStrayHostsNeverHoldsTheLoopThatAsked) {
  struct Case {
    const char* command;
    const char* nickname;
    bool answered_ok;  // with no host found
    const char* answer;
  };
  const Case cases[] = {
      {"is_kiosk_host_active", "any", true, "false"},
      {"stop_kiosk_host", "r9", false, "\"No kiosk host process found for nickname: r9\""},
  };
  write_host({});
  const fs::path bin = root_.path() / "bin";
  fs::create_directories(bin);
  ScopedEnv path("PATH", bin.string() + ":/usr/local/bin:/usr/bin:/bin");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.command);
    // Two marker files steer the fake pgrep: it writes its pid to the first and waits for the
    // second. Both are removed for each case, or the second case would read the old pid and its
    // pgrep would end at once.
    const fs::path started = root_.path() / "pgrep-pid", release = root_.path() / "pgrep-release";
    fs::remove(started);
    fs::remove(release);
    // The pid is written under another name and then renamed, so the file is complete from the
    // moment it exists. Exit status 1 is how pgrep says that nothing matched.
    write_script(bin / "pgrep", "#!/bin/sh\necho $$ > '" + started.string() + ".part'\nmv '" + started.string() +
                                    ".part' '" + started.string() + "'\nwhile [ ! -f '" + release.string() +
                                    "' ]; do sleep 0.05; done\nexit 1\n");
    // Shared with the callback, so a reply that comes after a failed ASSERT has left the loop
    // still finds a live promise.
    auto reply = test_support::shared_promise<CommandResult>();
    auto answered = reply->get_future();
    // Dispatched directly, because invoke waits for the reply and this one cannot come before the
    // test releases pgrep.
    ASSERT_TRUE(dispatch_command(app_, c.command, Json::parse(fmt::format(R"({{"nickname":"{}"}})", c.nickname)),
                                 [reply](CommandResult r) { reply->set_value(std::move(r)); }));
    ASSERT_TRUE(eventually([&] { return fs::exists(started); }, kWaitBound)) << "the look's pgrep";
    const auto pgrep = static_cast<pid_t>(std::stol(read_file(started)));
    EXPECT_TRUE(process_running(pgrep)) << "the command waited for pgrep before it returned";

    // A complete start and stop of a registered host has to fit in while the look is still
    // pending.
    auto up = invoke("start_kiosk_host", R"({"nickname":"r1"})");
    ASSERT_TRUE(up) << up.error();
    EXPECT_EQ(*up, Json("Robot starting for nickname: r1"));
    auto down = invoke("stop_kiosk_host", R"({"nickname":"r1"})");
    ASSERT_TRUE(down) << down.error();
    EXPECT_EQ(*down, Json("Robot stopping for nickname: r1"));

    // A machine slow enough for the look's own time limit to end pgrep first answers otherwise.
    const bool released_in_time = process_running(pgrep);
    write_file(release, "");
    auto result = test_support::get_within(answered, kWaitBound, std::string("the reply to ") + c.command);
    ASSERT_TRUE(result);
    if (!released_in_time) continue;
    ASSERT_EQ(result->has_value(), c.answered_ok) << (result->has_value() ? to_json_text(**result) : result->error());
    // Both outcomes are turned into JSON text, which is why the expected error in the table
    // carries quotes while the plain answer is the bare word false.
    EXPECT_EQ(result->has_value() ? to_json_text(**result) : to_json_text(Json(result->error())), c.answer);
  }
}

TEST(HostCommandLine, TellsTheHostFromLinesThatNameIt) {
  struct Case {
    std::string cmdline;
    bool host;
  };
  // Builds a command line as /proc gives it, with a NUL after each word, the last included:
  // {"grep", "tandrell-host"} becomes 5 + 14 = 19 bytes.
  auto nul = [](std::initializer_list<std::string> words) {
    std::string s;
    for (const auto& w : words) s += w + '\0';
    return s;
  };
  // The name counts when it is the program itself or the script an interpreter runs, with options
  // such as -u passed over. It does not count as an argument of another program or script, as the
  // text after -c, or with a suffix such as .py.
  const Case cases[] = {
      {nul({"/opt/robot/.venv/bin/tandrell-host"}), true},
      {nul({"/opt/robot/.venv/bin/python3", "/opt/robot/.venv/bin/tandrell-host"}), true},
      {nul({"python3", "-u", "/x/tandrell-host", "--flag"}), true},
      {nul({"/bin/sh", "/tmp/tandrell-host"}), true},
      {nul({"grep", "tandrell-host"}), false},
      {nul({"vim", "/home/pi/tandrell-host"}), false},
      {nul({"/bin/sh", "-c", "tandrell-host"}), false},
      {nul({"python3", "/x/tandrell-host.py"}), false},
      {nul({"/bin/sh", "/tmp/notes.sh", "tandrell-host"}), false},
      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(KioskHostService::runs_host_program(c.cmdline), c.host) << c.cmdline;
}

TEST(HostActivity, TheResponderReusesTheStrayHostAnswerButSeesRegisteredHostsAtOnce) {
  auto state = KioskHostService::init_kiosk_host();
  // Far longer than the test runs, so the second question below has to be answered from the cache.
  state->host_timings.external_check_cache = 60s;
  TempDir dir;
  // Without a stray host the answer is false and is kept.
  EXPECT_FALSE(KioskHostService::is_any_kiosk_host_active(*state));
  const fs::path stray = dir / "tandrell-host";
  write_script(stray, "#!/bin/sh\nwhile :; do sleep 0.05; done\n");
  SpawnOptions options{.argv = {"/bin/sh", stray.string()}};
  auto host = ChildProcess::spawn(options);
  ASSERT_TRUE(host);
  // Gives the shell time to start, so that the direct look below can find it.
  std::this_thread::sleep_for(100ms);
  EXPECT_FALSE(KioskHostService::is_any_kiosk_host_active(*state)) << "the cached answer was not used";
  // This look bypasses the cache and finds the stray, which proves that the false before it was
  // the kept answer and not a failed search.
  EXPECT_TRUE(KioskHostService::has_external_kiosk_host_process());
  // An empty entry is enough: registered hosts are looked up on each call, so the answer changes
  // although the cached one still says false.
  state->insert("r1", std::make_shared<SessionEntry>());
  EXPECT_TRUE(KioskHostService::is_any_kiosk_host_active(*state));
  (*host)->signal_group(SIGKILL);
  (*host)->wait();
}

}  // namespace
}  // namespace studio
