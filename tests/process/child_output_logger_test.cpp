/*
 * Runs small shell scripts as real children, hands their output pipes to the log relay and
 * compares what reaches the events, the log file and the terminal. Most tests follow one path:
 * spawn the script, start the relay on the pipe taken from the child, wait for the relay threads
 * to end, then look at the sinks. That wait matters, because the relay works on threads of its own
 * and a sink read too early may lack lines. The fixture shares one shell, one application and one
 * stop flag with its relays; the last test builds its own, since there the application has to go
 * first.
 */
#include "services/log/child_output_logger.hpp"

#include <gtest/gtest.h>

#include "core/application.hpp"
#include "process_fixtures.hpp"
#include "services/log/log_service.hpp"
#include "shell/headless/headless_shell.hpp"

namespace studio {
namespace {

using namespace studio::test_support;
using namespace std::chrono_literals;

// The order of the members matters: the shell is built on the directory and the application on the
// shell. They are destroyed in reverse, so the application goes while the shell it emits through
// still exists.
struct RelayFixture : ::testing::Test {
  TempDir dir;
  HeadlessShell shell{dir.path()};
  Application app{shell};
  StopFlag stop = std::make_shared<std::atomic<bool>>(false);

  // Each call writes the same path, so a test that spawns twice should let the first child end
  // before it replaces the script.
  std::shared_ptr<ChildProcess> spawn_script(const std::string& body) {
    write_script(dir / "child", "#!/bin/sh\n" + body);
    SpawnOptions options;
    options.argv = {(dir / "child").string()};
    auto child = ChildProcess::spawn(options);
    EXPECT_TRUE(child) << child.error();
    return *child;
  }

  // Events pile up in the shell for the whole test, so the result holds the texts of each relay
  // that used this name, in the order they were emitted.
  std::vector<std::string> event_texts(const std::string& name) const {
    std::vector<std::string> out;
    for (const auto& e : shell.events())
      if (e.name == name) out.push_back(e.payload.get<std::string>());
    return out;
  }

  // The log file's lines without their leading time stamp ("YYYY-MM-DD HH:MM:SS.mmm ").
  static std::vector<std::string> unstamped(const std::filesystem::path& path) {
    std::vector<std::string> out;
    // The stamp takes 23 characters and the space after it one more. A shorter line is returned
    // marked, so that it shows up in the comparison, where substr would throw.
    for (auto& line : read_lines(path)) out.push_back(line.size() >= 24 ? line.substr(24) : "<short:" + line + ">");
    return out;
  }
};

TEST_F(RelayFixture, EverySinkGetsTheLineWithOrWithoutPrefix) {
  struct Case {
    std::optional<std::string> prefix;
    std::string text;
  };
  const Case cases[] = {{"P", "[P] hello"}, {std::nullopt, "hello"}};
  for (const auto& c : cases) {
    auto child = spawn_script("echo hello\n");
    auto log = dir / "logs" / "relay.log";
    // Both cases write to the same file; without this the second would find two lines.
    std::filesystem::remove(log);
    // The capture has to be in place before the relay starts, or the line could reach the real
    // standard output first.
    CapturedStream terminal(1);
    auto threads = LogService::start_relay(std::move(child->take_stdout()->fd), app, stop,
                                           RelaySinks{c.prefix, "relay-out", log, true, false});
    // The relay ends when the child has closed its side of the pipe and the rest is read, so after
    // this wait the sinks are complete.
    ASSERT_TRUE(threads->wait_for(kWaitBound));
    EXPECT_EQ(terminal.finish(), c.text + "\n");
    EXPECT_EQ(event_texts("relay-out").back(), c.text);
    auto lines = read_lines(log);
    ASSERT_EQ(lines.size(), 1u);
    // Cut at 23 and not 24, so that the space between stamp and text is checked as well.
    EXPECT_EQ(lines[0].substr(23), " " + c.text) << lines[0];
    EXPECT_GT(LogService::timestamp_key(lines[0]), 0) << lines[0];
  }
}

TEST_F(RelayFixture, OddOutputIsRelayedLineByLine) {
  // Invalid UTF-8 is skipped, CRLF and LF are cut, a lone CR stays, a long line stays whole,
  // and the last line arrives without its line feed.
  const std::string long_line(300000, 'x');
  // The backslashes are doubled so that the shell's printf, not the C++ compiler, turns the
  // escapes into bytes. 377 and 376 octal never occur in UTF-8, so that line is dropped whole and
  // seven printed lines give six expected ones. The empty line is kept.
  auto child = spawn_script("printf 'first\\r\\n'\n"
                            "printf 'bad \\377\\376 bytes\\n'\n"
                            "printf 'caf\\303\\251\\n'\n"
                            "printf '\\n'\n"
                            "printf 'cr\\r only\\n'\n"
                            "head -c 300000 /dev/zero | tr '\\0' x\necho\n"
                            "printf 'last without newline'\n");
  auto log = dir / "odd.log";
  auto threads = LogService::start_relay(std::move(child->take_stdout()->fd), app, stop,
                                         RelaySinks{std::nullopt, "odd", log, false, false});
  ASSERT_TRUE(threads->wait_for(kWaitBound));
  const std::vector<std::string> expected = {"first", "caf\xc3\xa9", "", "cr\r only", long_line,
                                             "last without newline"};
  EXPECT_EQ(event_texts("odd"), expected);
  std::vector<std::string> in_file;
  for (const auto& l : expected) in_file.push_back(l);
  EXPECT_EQ(unstamped(log), in_file);
}

TEST_F(RelayFixture, ALineIsCutAtOneMebibyte) {
  // 2.5 MiB without a line feed arrives as two whole pieces and the rest.
  constexpr std::size_t kMiB = 1024 * 1024;
  // 2621440 is 2.5 times 1048576. The line feed from echo ends the last piece, which is 524288
  // bytes long.
  auto child = spawn_script("head -c 2621440 /dev/zero | tr '\\0' x\necho\n");
  auto threads = LogService::start_relay(std::move(child->take_stdout()->fd), app, stop,
                                         RelaySinks{std::nullopt, "long", std::nullopt, false, false});
  ASSERT_TRUE(threads->wait_for(kWaitBound));
  auto texts = event_texts("long");
  std::vector<std::size_t> sizes;
  for (const auto& t : texts) sizes.push_back(t.size());
  EXPECT_EQ(sizes, (std::vector<std::size_t>{kMiB, kMiB, kMiB / 2}));
}

TEST_F(RelayFixture, AfterTheStopFlagNoLineIsRelayedAndTheChildFinishesCleanly) {
  auto gate = dir / "go";
  // After the stop the child still prints a lot; it must not die of SIGPIPE on the way out.
  auto child = spawn_script("echo before\nwhile [ ! -e '" + gate.string() +
                            "' ]; do sleep 0.01; done\n"
                            "i=0\nwhile [ $i -lt 20000 ]; do echo after $i; i=$((i+1)); done\nexit 0\n");
  auto threads = LogService::start_relay(std::move(child->take_stdout()->fd), app, stop,
                                         RelaySinks{std::nullopt, "stopped", dir / "stopped.log", false, false});
  // The event and the file line are not written at the same instant, so both are awaited before
  // the flag goes up; otherwise "before" itself could be lost from the file.
  ASSERT_TRUE(shell.wait_for_event("stopped", 30s));
  ASSERT_TRUE(eventually([&] { return unstamped(dir / "stopped.log").size() == 1; }));
  // The flag must be up before the gate file appears, or the first "after" lines could still be
  // relayed.
  stop->store(true);
  write_file(gate, "");
  // The child prints about 229 KB after the gate opens, more than the 64 KiB a Linux pipe holds by
  // default. It can only reach its exit 0 if the pipe is still being drained after the stop.
  auto status = child->wait_for(30s);
  ASSERT_TRUE(status);
  EXPECT_TRUE(status->success()) << describe_exit_status(*status);
  ASSERT_TRUE(threads->wait_for(kWaitBound));
  EXPECT_EQ(event_texts("stopped"), std::vector<std::string>{"before"});
  EXPECT_EQ(unstamped(dir / "stopped.log"), std::vector<std::string>{"before"});
}

TEST_F(RelayFixture, AFileThatCannotBeOpenedDropsOnlyItsOwnLines) {
  // A plain file stands where the log's directory would have to be, so the log file below it can
  // be neither created nor opened.
  write_file(dir / "blocker", "a file where a directory should be");
  auto child = spawn_script("echo one\necho two\n");
  CapturedStream errors(2);
  auto threads = LogService::start_relay(std::move(child->take_stdout()->fd), app, stop,
                                         RelaySinks{std::nullopt, "still-works", dir / "blocker" / "x.log", false,
                                                    false});
  ASSERT_TRUE(threads->wait_for(kWaitBound));
  std::string err = errors.finish();
  EXPECT_EQ((event_texts("still-works")), (std::vector<std::string>{"one", "two"}));
  EXPECT_NE(err.find("Failed to open log file " + (dir / "blocker" / "x.log").string() + ": "), std::string::npos)
      << err;
  std::size_t drops = 0;
  // Counts the message in the captured text, moving one byte past each hit so that the search goes
  // on. Two lines were printed, so two drops are expected, while the events above still arrive.
  for (std::size_t at = 0; (at = err.find("Log file unavailable, dropping log line\n", at)) != std::string::npos; ++at)
    ++drops;
  EXPECT_EQ(drops, 2u) << err;
}

TEST_F(RelayFixture, ARefusedEventIsReportedPerLine) {
  auto child = spawn_script("echo one\n");
  CapturedStream errors(2);
  auto threads = LogService::start_relay(std::move(child->take_stdout()->fd), app, stop,
                                         RelaySinks{std::nullopt, "not a valid name!", std::nullopt, false, false});
  ASSERT_TRUE(threads->wait_for(kWaitBound));
  // The whole captured stream is compared, so the refusal must be reported once for the one line
  // and nothing else may be printed.
  EXPECT_EQ(errors.finish(),
            "Failed to emit log to frontend: Event name must include only alphanumeric characters, `-`, `/`, `:` "
            "and `_`.\n");
  EXPECT_TRUE(event_texts("not a valid name!").empty());
}

TEST_F(RelayFixture, TheFileSinkRotatesBySizeAndKeepsEveryLine) {
  // Both limits must be in the environment before the relay starts. A stamped line takes 35 or 36
  // bytes, so 60 lines come to about 2150 bytes and need some ten files of 200, well below the 50
  // that are kept.
  ScopedEnv bytes("TANDRELL_LOG_MAX_BYTES", "200");
  ScopedEnv files("TANDRELL_LOG_MAX_FILES", "50");
  auto child = spawn_script("i=0\nwhile [ $i -lt 60 ]; do echo line $i; i=$((i+1)); done\n");
  auto log = dir / "rot" / "r.log";
  auto threads = LogService::start_relay(std::move(child->take_stdout()->fd), app, stop,
                                         RelaySinks{"k", std::nullopt, log, false, false});
  ASSERT_TRUE(threads->wait_for(kWaitBound));
  std::vector<std::string> all;
  // A higher number means an older file, so counting down and reading the live log last gives the
  // lines in the order they were written.
  for (int n = 50; n >= 1; --n) {
    auto rotated = LogService::rotated_path(log, static_cast<std::uint64_t>(n));
    if (!std::filesystem::exists(rotated)) continue;
    // A file may pass the limit by one line at most; 40 bytes leave room for the longest, which
    // has 36.
    EXPECT_LE(std::filesystem::file_size(rotated), 200u + 40u) << rotated;
    for (auto& l : unstamped(rotated)) all.push_back(l);
  }
  for (auto& l : unstamped(log)) all.push_back(l);
  ASSERT_EQ(all.size(), 60u);
  for (int i = 0; i < 60; ++i) EXPECT_EQ(all[i], "[k] line " + std::to_string(i));
  // Without this check the test would also pass if rotation never took place.
  EXPECT_TRUE(std::filesystem::exists(LogService::rotated_path(log, 2)));
}

TEST_F(RelayFixture, StartLoggerIgnoresAnAbsentPipeAndRelaysBothStreams) {
  LogService::start_logger(std::optional<ChildStdout>{}, app, stop, std::nullopt, "nothing", std::nullopt, false,
                           false);
  auto child = spawn_script("echo out\necho err >&2\n");
  LogService::start_logger(child->take_stdout(), app, stop, "o", "both", std::nullopt, false, false);
  LogService::start_logger(child->take_stderr(), app, stop, "e", "both", std::nullopt, false, false);
  // start_logger is used here without a handle to wait on, so the test polls until both lines have
  // arrived.
  ASSERT_TRUE(eventually([&] { return event_texts("both").size() == 2; }));
  auto texts = event_texts("both");
  // The two streams are relayed independently, so either line may come first; sorting makes the
  // comparison independent of that.
  std::sort(texts.begin(), texts.end());
  EXPECT_EQ(texts, (std::vector<std::string>{"[e] err", "[o] out"}));
  EXPECT_TRUE(event_texts("nothing").empty());
}

// A child that outlives the application (a host still printing at exit): the relay must not
// go on emitting through an application that is gone.
TEST(RelayOwner, TheApplicationEndsItsRelaysBeforeItGoes) {
  TempDir dir;
  HeadlessShell shell{dir.path()};
  write_script(dir / "child", "#!/bin/sh\nwhile :; do echo tick; sleep 0.01; done\n");
  SpawnOptions options;
  options.argv = {(dir / "child").string()};
  auto child = ChildProcess::spawn(options).value();
  // Declared outside the block so that the handle outlives the application and can still be asked
  // afterwards.
  std::shared_ptr<RelayThreads> threads;
  {
    Application app{shell};
    // Nobody keeps this stop flag, so it is never raised and the child never stops printing; the
    // relay can only be ended by the application's own teardown.
    threads = LogService::start_relay(std::move(child->take_stdout()->fd), app,
                                      std::make_shared<std::atomic<bool>>(false),
                                      RelaySinks{std::nullopt, "tick", dir / "tick.log", false, false});
    ASSERT_TRUE(shell.wait_for_event("tick", 30s));
  }
  // A wait of zero succeeds only if the threads had already ended when the block was left.
  EXPECT_TRUE(threads->wait_for(0ms));
  // The script loops for ever, so it has to be killed and then waited for, or it would outlive the
  // test.
  child->signal_group(SIGKILL);
  child->wait();
}

}  // namespace
}  // namespace studio
