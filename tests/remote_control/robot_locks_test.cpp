// A robot and its serial ports are held across programs: a start takes their lock files and
// every process of the operation keeps them, so a program that was killed while its operation
// ends (a recording saving) still holds them for the next program, and a second program on
// the same data folder never drives the same robot or port beside the first. A port is a
// device path; a relative path is refused rather than compared as written. Only a lock whose
// record names a program that has ended is waited for; a lock folder or lock file that is not
// what the studio made refuses rather than being passed by.
#include <fcntl.h>
#include <grp.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <functional>
#include <future>
#include <iterator>
#include <set>
#include <sstream>
#include <thread>

#include <fmt/format.h>

#include "common/json.hpp"
#include "common/text.hpp"
#include "common/unique_fd.hpp"
#include "modules/control/services/session/robot_operations.hpp"
#include "services/process/child_process.hpp"
#include "services/process/orphan_watch.hpp"
#include "support/bounded_wait.hpp"
#include "support/fake_uv.hpp"
#include "support/live_session.hpp"
#include "support/rerun.hpp"
#include "support/support.hpp"

namespace studio {
namespace {

namespace fs = std::filesystem;
using namespace test_support;
using namespace std::chrono_literals;

RobotOperations::Holds running() {
  return [] { return RobotHold::Running; };
}

// A program's operations on the data folder and port-lock folder of `root`.
std::shared_ptr<RobotOperations> program_on(const fs::path& root) {
  auto operations = std::make_shared<RobotOperations>();
  operations->use_data_dir(root / "data");
  operations->use_port_lock_dir(root / "locks");
  return operations;
}

// Two programs' operations on one data folder and one machine, each its own RobotOperations.
struct TwoPrograms {
  TempDir root;
  std::shared_ptr<RobotOperations> program() const { return program_on(root.path()); }
};

// Where the run of the test below that plays the program that is gone keeps its machine.
constexpr const char* kGoneProgramRoot = "STUDIO_TEST_GONE_PROGRAM_ROOT";

// A program that was stopped while its operation's processes still run: the locks they
// inherited keep the robot and the ports held for the next program until they have ended.
TEST(RobotLocks, AnOperationOfAProgramThatIsGoneHoldsItsRobotAndPortsUntilItsProcessesEnd) {
  if (in_rerun()) {
    // The program that is gone: it starts a recording whose process outlives it, and ends.
    const fs::path root = std::getenv(kGoneProgramRoot);
    auto first = program_on(root);
    auto begun = first->begin(" arm", RobotOperation::Recording, "arm", running(), {"/dev/lock-a", "/dev/lock-b"});
    ASSERT_TRUE(begun) << begun.error();
    SpawnOptions options;
    options.argv = {"sleep", "600"};
    options.stdout_mode = StdioMode::Null;
    options.stderr_mode = StdioMode::Null;
    options.held_fds = begun->held_fds();
    auto spawned = ChildProcess::spawn(options);
    ASSERT_TRUE(spawned) << spawned.error();
    write_file(root / "recorder.pid", std::to_string((*spawned)->pid()));
    return;
  }
  TwoPrograms machine;
  // Its processes carry a studio's marker, as a studio's children do.
  auto gone = rerun_test(false, {std::string(kGoneProgramRoot) + "=" + machine.root.path().string(),
                                 std::string(kOrphanWatchMarker) + "=gone/1"});
  ASSERT_TRUE(gone.passed) << "the program that is gone:\n" << gone.output;
  const pid_t recorder = std::stoi(read_file(machine.root / "recorder.pid"));
  struct KillRecorder {
    pid_t pid;
    ~KillRecorder() { ::kill(pid, SIGKILL); }
  } kill_recorder{recorder};
  ASSERT_TRUE(process_running(recorder)) << "the recorder the program left";
  auto second = machine.program();
  struct Case {
    const char* what;
    const char* nickname;
    std::vector<std::string> ports;
    std::string refusal;  // empty: it starts
  };
  const Case cases[] = {
      {"the robot under another spelling", "@arm", {"/dev/lock-x"},
       ending_program_refusal(RobotOperation::Teleoperation, "arm")},
      {"another robot on one of its ports", "bot", {"/dev/lock-x", "/dev/lock-b"},
       ending_program_refusal(RobotOperation::Teleoperation, "serial port /dev/lock-b")},
      {"another robot on other ports", "bot", {"/dev/lock-x", "/dev/lock-y"}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const auto from = std::chrono::steady_clock::now();
    auto begun = second->begin(c.nickname, RobotOperation::Teleoperation, c.nickname, [] { return RobotHold::Released; },
                               c.ports, 300ms);
    if (c.refusal.empty()) {
      EXPECT_TRUE(begun) << begun.error();
      continue;
    }
    ASSERT_FALSE(begun) << "started beside the ending recording";
    EXPECT_EQ(begun.error(), c.refusal);
    EXPECT_GE(std::chrono::steady_clock::now() - from, 300ms) << "gave up before its bound";
  }
  // Once the last process of the recording is gone, the robot and its ports are free.
  ASSERT_EQ(::kill(recorder, SIGKILL), 0);
  auto begun = second->begin("@arm", RobotOperation::Teleoperation, "arm", running(), {"/dev/lock-a"}, kWaitBound);
  EXPECT_TRUE(begun) << begun.error();
}

// The start time of a process as a lock record names it (field 22 of /proc/<pid>/stat).
std::string start_time_of(pid_t pid) {
  const std::string stat = read_file(fmt::format("/proc/{}/stat", pid));
  std::istringstream fields(stat.substr(stat.rfind(')') + 2));
  std::string field;
  for (int i = 3; i <= 22; ++i) fields >> field;
  return field;
}

// A process that keeps the lock file at `file` locked, with `record` in it, until it is killed;
// `marker` (a studio's marker entry, or empty) in its environment.
std::shared_ptr<ChildProcess> hold_lock_file(const fs::path& file, const std::string& record,
                                             const std::string& marker) {
  write_file(file, record);
  UniqueFd held(::open(file.c_str(), O_RDONLY | O_CLOEXEC));
  EXPECT_TRUE(held.valid()) << file;
  EXPECT_EQ(::flock(held.get(), LOCK_EX | LOCK_NB), 0) << file;
  SpawnOptions options;
  options.argv = {"sleep", "600"};
  options.stdout_mode = StdioMode::Null;
  options.stderr_mode = StdioMode::Null;
  options.held_fds = {held.get()};
  if (!marker.empty()) options.env = {{marker.substr(0, marker.find('=')), marker.substr(marker.find('=') + 1)}};
  auto spawned = ChildProcess::spawn(options);
  EXPECT_TRUE(spawned) << spawned.error();
  return spawned ? *spawned : nullptr;
}

// A pid whose process has died and that nobody reaped, as a container's first process need not.
pid_t a_zombie() {
  const pid_t zombie = ::fork();
  if (zombie == 0) ::_exit(0);
  EXPECT_GT(zombie, 0);
  EXPECT_TRUE(wait_until([&] { return !process_running(zombie); }, kWaitBound, "the forked child's end"));
  return zombie;
}

// The robot lock file of a program on `machine` that started an operation of "arm" and let go.
fs::path robot_lock_file(const TwoPrograms& machine) {
  {
    auto first = machine.program();
    EXPECT_TRUE(first->begin("arm", RobotOperation::Recording, "arm", running(), {}, 0ms));
  }
  const auto files = std::vector<fs::directory_entry>(fs::directory_iterator(machine.root.path() / "data" / "locks"),
                                                      fs::directory_iterator());
  EXPECT_EQ(files.size(), 1u) << "the robot's lock file";
  return files.empty() ? fs::path() : files[0].path();
}

// A held lock whose record names a program that died (also one nobody reaped) is waited for as
// that program's operation ending, while what holds it is a studio's: this user's own process,
// whatever its environment shows (another user's is refused at once: AnotherUserCannotPlantOrStallAHold);
// a live program's record is refused at once.
TEST(RobotLocks, OnlyAnEndedProgramsOperationIsWaitedFor) {
  TwoPrograms machine;
  const fs::path lock_file = robot_lock_file(machine);
  ASSERT_FALSE(lock_file.empty());
  auto live = spawn_quiet_script(machine.root.path(), "exec sleep 600\n");
  ASSERT_TRUE(live);
  const pid_t zombie = a_zombie();
  const std::string studio_child = std::string(kOrphanWatchMarker) + "=0123abcd/4";
  struct Case {
    const char* what;
    pid_t owner;
    std::string holder_marker;
    std::string refusal;
  };
  const Case cases[] = {
      {"a live program", static_cast<pid_t>(live->pid()), studio_child,
       other_program_refusal(RobotOperation::Teleoperation, "arm")},
      {"a program left a zombie", zombie, studio_child, ending_program_refusal(RobotOperation::Teleoperation, "arm")},
      {"an ended program's record held by this user's process without a marker", zombie, "",
       ending_program_refusal(RobotOperation::Teleoperation, "arm")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto holder = hold_lock_file(lock_file, fmt::format("{} {}\narm\n", c.owner, start_time_of(c.owner)),
                                 c.holder_marker);
    ASSERT_TRUE(holder);
    // Longer than a start takes, so a start that waits answers with the ending text.
    auto begun = machine.program()->begin("@arm", RobotOperation::Teleoperation, "arm", running(), {}, 3s);
    holder->signal_group(SIGKILL);
    ASSERT_FALSE(begun) << "started on a held lock";
    EXPECT_EQ(begun.error(), c.refusal);
    ASSERT_TRUE(wait_until([&] { return !process_running(static_cast<pid_t>(holder->pid())); }, kWaitBound,
                           "the holder's end"));
  }
  live->signal_group(SIGKILL);
  ::waitpid(zombie, nullptr, 0);
}

// A lock file removed while a start waits for its holder holds nothing once that holder has
// gone: the start takes the file its name names then, so the next start meets it there.
TEST(RobotLocks, ALockFileRemovedWhileAStartWaitsIsTakenAgainByName) {
  TwoPrograms machine;
  const fs::path lock_file = robot_lock_file(machine);
  ASSERT_FALSE(lock_file.empty());
  const pid_t zombie = a_zombie();
  auto holder = hold_lock_file(lock_file, fmt::format("{} {}\narm\n", zombie, start_time_of(zombie)),
                               std::string(kOrphanWatchMarker) + "=0123abcd/4");
  ASSERT_TRUE(holder);
  auto first = machine.program();
  auto waiting = std::async(std::launch::async, [&] {
    return first->begin("arm", RobotOperation::Teleoperation, "arm", running(), {}, kWaitBound);
  });
  auto has_it_open = [&] {
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator("/proc/self/fd", ec)) {
      std::error_code link_error;
      if (fs::read_symlink(entry.path(), link_error) == lock_file) return true;
    }
    return false;
  };
  ASSERT_TRUE(wait_until(has_it_open, kWaitBound, "the start at the held lock file"));
  fs::remove(lock_file);
  holder->signal_group(SIGKILL);
  ASSERT_EQ(waiting.wait_for(kWaitBound), std::future_status::ready) << "the waiting start's answer";
  auto begun = waiting.get();
  ASSERT_TRUE(begun) << begun.error();
  EXPECT_TRUE(fs::exists(lock_file)) << "the start holds a file no name names";
  auto second = machine.program()->begin("@arm", RobotOperation::Recording, "arm", running(), {}, 0ms);
  ASSERT_FALSE(second) << "a second program started beside the first";
  EXPECT_EQ(second.error(), other_program_refusal(RobotOperation::Recording, "arm"));
  ::waitpid(zombie, nullptr, 0);
}

// The lock folder may be shared by every user of the machine: a link planted in its place is
// not followed, and nothing is created where it points.
TEST(RobotLocks, APlantedLinkForTheLockFolderIsNotFollowed) {
  TwoPrograms machine;
  fs::create_directories(machine.root.path() / "data");
  fs::create_directories(machine.root.path() / "elsewhere");
  fs::create_symlink(machine.root.path() / "elsewhere", machine.root.path() / "data" / "locks");
  auto begun = machine.program()->begin("arm", RobotOperation::Teleoperation, "arm", running(), {}, 0ms);
  ASSERT_FALSE(begun) << "started with its lock behind a planted link";
  EXPECT_TRUE(fs::is_empty(machine.root.path() / "elsewhere"));
}

// The lock files a start on `port` takes in the machine's port-lock folder: those it makes there.
std::vector<fs::path> port_lock_files(const TwoPrograms& machine, const std::string& port) {
  const fs::path folder = machine.root / "locks";
  auto listing = [&] {
    std::vector<fs::path> files;
    if (fs::exists(folder))
      for (const auto& entry : fs::directory_iterator(folder)) files.push_back(entry.path());
    std::ranges::sort(files);
    return files;
  };
  const auto before = listing();
  {
    auto probe = machine.program();
    auto begun = probe->begin("probe", RobotOperation::Teleoperation, "probe", [] { return RobotHold::Released; },
                              {port}, 0ms);
    EXPECT_TRUE(begun) << begun.error();
  }
  std::vector<fs::path> made;
  std::ranges::set_difference(listing(), before, std::back_inserter(made));
  EXPECT_FALSE(made.empty()) << "no lock file for " << port;
  return made;
}

// A link planted at a lock file's own name in the port-lock folder (shared by every user of a
// machine) is not followed: what it points at is neither written nor made; the start is refused,
// naming the link, its owner and its path.
TEST(RobotLocks, ALinkAtALockFilesNameIsNotFollowed) {
  struct Case {
    const char* what;
    bool target_exists;
  };
  const Case cases[] = {{"a link to a file", true}, {"a link to nothing", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TwoPrograms machine;
    const std::string port = "/dev/planted-link";
    const fs::path target = machine.root / "target";
    if (c.target_exists) write_file(target, "untouched\n");
    const auto files = port_lock_files(machine, port);
    ASSERT_EQ(files.size(), 1u);
    fs::remove(files[0]);
    fs::create_symlink(target, files[0]);
    auto begun = machine.program()->begin("arm", RobotOperation::Teleoperation, "arm", running(), {port}, 0ms);
    ASSERT_FALSE(begun) << "started through a link at its lock file's name";
    EXPECT_EQ(begun.error(), planted_lock_refusal(RobotOperation::Teleoperation, "serial port " + port, "a link",
                                                  ::geteuid(), files[0].string()));
    if (c.target_exists) {
      EXPECT_EQ(read_file(target), "untouched\n");
    } else {
      EXPECT_FALSE(fs::exists(fs::symlink_status(target))) << "made through the link";
    }
  }
}

// Only a held lock whose record names a program that has ended is an operation still ending,
// worth waiting for; any other holder is here now, and the start is refused at once. What is no
// lock file at a lock's name is named with what it is, its owner and its path.
TEST(RobotLocks, AHeldLockWhoseRecordNamesNoEndedProgramRefusesAtOnce) {
  // Holds the lock file as a program would, with what `record` leaves in it.
  auto held_with = [](std::string record) {
    return [record](const fs::path& file, std::vector<UniqueFd>& holding) {
      UniqueFd fd(::open(file.c_str(), O_RDWR | O_CLOEXEC));
      ASSERT_TRUE(fd.valid()) << file;
      ASSERT_EQ(::flock(fd.get(), LOCK_EX | LOCK_NB), 0);
      ASSERT_EQ(::ftruncate(fd.get(), 0), 0);
      ASSERT_EQ(::pwrite(fd.get(), record.data(), record.size(), 0), static_cast<ssize_t>(record.size()));
      holding.push_back(std::move(fd));
    };
  };
  const std::string port = "/dev/odd-record";
  const std::string in_use = other_program_refusal(RobotOperation::Teleoperation, "serial port " + port);
  auto planted = [&](const char* kind) {
    return [&port, kind](const fs::path& file) {
      return planted_lock_refusal(RobotOperation::Teleoperation, "serial port " + port, kind, ::geteuid(),
                                  file.string());
    };
  };
  struct Case {
    const char* what;
    std::function<void(const fs::path& file, std::vector<UniqueFd>& holding)> plant;
    std::function<std::string(const fs::path& file)> refusal;
  };
  const Case cases[] = {
      {"an empty record", held_with(""), [&](const fs::path&) { return in_use; }},
      {"a record that names no program", held_with("bot\n"), [&](const fs::path&) { return in_use; }},
      {"a folder at its name", [](const fs::path& file, std::vector<UniqueFd>&) {
         fs::remove(file);
         fs::create_directory(file);
       }, planted("a folder")},
      {"a pipe at its name", [](const fs::path& file, std::vector<UniqueFd>&) {
         fs::remove(file);
         ASSERT_EQ(::mkfifo(file.c_str(), 0666), 0);
       }, planted("a FIFO")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TwoPrograms machine;
    std::vector<UniqueFd> holding;
    const auto files = port_lock_files(machine, port);
    ASSERT_EQ(files.size(), 1u);
    c.plant(files[0], holding);
    if (HasFatalFailure()) return;
    // Longer than the start would take, so a start that waits answers with the ending text.
    auto begun = machine.program()->begin("arm", RobotOperation::Teleoperation, "arm", running(), {port}, 3s);
    ASSERT_FALSE(begun) << "started on a held lock";
    EXPECT_EQ(begun.error(), c.refusal(files[0]));
  }
  // Held by another part of this very program: its record names this program, not one that ended.
  TwoPrograms machine;
  auto holder = machine.program();
  auto held = holder->begin("bot", RobotOperation::Calibration, "calibration", running(), {port}, 0ms);
  ASSERT_TRUE(held) << held.error();
  auto begun = machine.program()->begin("arm", RobotOperation::Teleoperation, "arm", running(), {port}, 3s);
  ASSERT_FALSE(begun) << "started on a lock this program holds";
  EXPECT_EQ(begun.error(), other_program_refusal(RobotOperation::Teleoperation, "serial port " + port));
}

// A start under way holds what it claimed until it has registered its operation, for every
// other start: another kind on the robot, another robot on the ports.
TEST(RobotLocks, AStartStillClaimingHoldsTheRobotAndItsPorts) {
  TwoPrograms machine;
  auto operations = machine.program();
  // The teleoperation's session is registered only once the start says so.
  auto registered = std::make_shared<std::atomic<bool>>(false);
  auto holds = [registered] { return registered->load() ? RobotHold::Running : RobotHold::Released; };
  auto start = std::make_optional(
      *operations->begin("arm", RobotOperation::Teleoperation, "arm", holds, {"/dev/claim-a"}, 0ms));

  auto port = operations->begin("bot", RobotOperation::Calibration, "calibration", running(), {"/dev/claim-a"}, 0ms);
  ASSERT_FALSE(port) << "another robot's start took the port of a start still claiming it";
  EXPECT_EQ(port.error(),
            serial_port_refusal(RobotOperation::Calibration, "/dev/claim-a", "arm", RobotOperation::Teleoperation));

  auto racing = std::async(std::launch::async, [&] {
    return operations->begin("@arm", RobotOperation::Recording, "arm", running(), {}, 0ms);
  });
  // Whatever the racing start does, it must not get through while the teleoperation starts.
  if (racing.wait_for(300ms) == std::future_status::ready) {
    auto early = racing.get();
    ASSERT_FALSE(early) << "a recording started while the teleoperation of its robot was starting";
    return;
  }
  registered->store(true);
  start.reset();
  ASSERT_EQ(racing.wait_for(kWaitBound), std::future_status::ready) << "the racing recording's answer";
  auto late = racing.get();
  ASSERT_FALSE(late) << "a recording started beside the teleoperation";
  EXPECT_EQ(late.error(), robot_operation_refusal(RobotOperation::Recording, "arm", RobotOperation::Teleoperation));
}

// A port is the device its path names, however it is written; a relative path names no device
// for sure and is refused; a text that is no path at all ("COM5") is compared as written.
TEST(RobotLocks, PortTextsAreDevicePathsOrRefused) {
  TwoPrograms machine;
  auto operations = machine.program();
  ASSERT_TRUE(operations->begin("arm", RobotOperation::Teleoperation, "arm", running(), {"/dev/odd-a", "COM5"}, 0ms));
  auto not_a_path = [](const std::string& port) {
    return fmt::format("Failed to start a calibration: serial port {} is not a device path. Stop the active robot "
                       "operation before starting a calibration.",
                       port);
  };
  auto in_use = [](const std::string& port) {
    return serial_port_refusal(RobotOperation::Calibration, port, "arm", RobotOperation::Teleoperation);
  };
  struct Case {
    const char* port;
    std::string refusal;  // empty: it starts
  };
  const Case cases[] = {
      {"../../../../dev/odd-a", not_a_path("../../../../dev/odd-a")},
      {"dev/odd-a", not_a_path("dev/odd-a")},
      {"./odd-a", not_a_path("./odd-a")},
      {"/dev/x/../odd-a", in_use("/dev/x/../odd-a")},
      {"/dev/odd-a/", in_use("/dev/odd-a/")},
      {"/dev/./odd-a", in_use("/dev/./odd-a")},
      {"COM5", in_use("COM5")},
      {"COM6", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.port);
    auto begun = operations->begin("bot", RobotOperation::Calibration, "calibration", [] { return RobotHold::Released; },
                                   {c.port}, 0ms);
    if (c.refusal.empty()) {
      EXPECT_TRUE(begun) << begun.error();
    } else {
      ASSERT_FALSE(begun) << "started on " << c.port;
      EXPECT_EQ(begun.error(), c.refusal);
    }
  }
}

// Through the real program: the session tool, the fake uv as its uv.
std::string teleop(const std::string& nickname, const std::string& left, const std::string& right,
                   const std::string& address = "127.0.0.1") {
  Json config = Json::object();
  config["nickname"] = nickname;
  config["remote_ip"] = address;
  config["left_arm_port"] = left;
  config["right_arm_port"] = right;
  config["keyboard"] = "k";
  config["fps"] = 30;
  config["display_data"] = false;
  Json args = Json::object();
  args["config"] = config;
  return "start_remote_teleop " + to_json_text(args);
}

// The answer lines ("ok ..." or "err ...") of the tool, in order.
std::vector<std::string> answers(const LiveSession& session) {
  std::vector<std::string> out;
  std::string all = session.answers();
  for (std::size_t at = 0, nl; (nl = all.find('\n', at)) != std::string::npos; at = nl + 1) {
    std::string line = all.substr(at, nl - at);
    if (line.starts_with("ok ") || line.starts_with("err ")) out.push_back(line);
  }
  return out;
}

std::vector<std::string> wait_for_answers(const LiveSession& session, std::size_t count,
                                          std::chrono::milliseconds bound) {
  EXPECT_TRUE(eventually([&] { return answers(session).size() >= count; }, bound))
      << count << " answers of the tool\n"
      << session.answers() << session.log();
  return answers(session);
}

std::string refused_json(const std::string& text) { return "err " + to_json_text(Json(text)); }

// A studio's folders under `root`: its project with the library checkout, its data folder with
// the fake uv, and the tools that run it (TMPDIR their own under `root`).
struct StudioFolders {
  explicit StudioFolders(const fs::path& root) : root(root) {
    fs::create_directories(project / "modules" / "lerobot-halvex" / ".venv" / "bin");
  }
  // With `as_user` the tool runs as that user, its folders given to it.
  std::unique_ptr<LiveSession> tool(const std::string& temp, std::optional<std::string> lock_dir = std::nullopt,
                                    std::optional<uid_t> as_user = std::nullopt) const {
    fs::create_directories(root / temp);
    if (as_user) give_to(*as_user);
    return std::make_unique<LiveSession>(std::vector<std::string>{"--data-dir", data.string()},
                                         std::vector<std::pair<std::string, std::optional<std::string>>>{
                                             {"HOME", (root / "home").string()},
                                             {"TMPDIR", (root / temp).string()},
                                             {"PATH", "/usr/local/bin:/usr/bin:/bin"},
                                             {"TANDRELL_PROJECT_ROOT", project.string()},
                                             {"TANDRELL_LOCK_DIR", std::move(lock_dir)}},
                                         as_user);
  }
  void give_to(uid_t uid) const {
    fs::create_directories(root / "home");
    EXPECT_EQ(::chown(root.c_str(), uid, uid), 0) << root << ": " << std::strerror(errno);
    for (const auto& entry : fs::recursive_directory_iterator(root))
      EXPECT_EQ(::lchown(entry.path().c_str(), uid, uid), 0) << entry.path() << ": " << std::strerror(errno);
  }
  std::vector<FakeUvRun> runs_of(const std::string& entry_point) const {
    std::vector<FakeUvRun> found;
    for (const auto& run : uv.runs())
      if (run.args.size() > 2 && run.args[2] == entry_point) found.push_back(run);
    return found;
  }

  fs::path root;
  fs::path data = root / "data";
  fs::path project = root / "project";
  FakeUv uv{data / "bin"};
};

// Two programs on one data folder, their port locks in a folder of the test's own.
class ToolOnAFolder : public ::testing::Test {
 protected:
  void TearDown() override {
    for (pid_t pid : processes_mentioning(root_.path().string())) ::kill(pid, SIGKILL);
  }

  std::unique_ptr<LiveSession> tool() { return studio_.tool("tmp", (root_.path() / "locks").string()); }
  std::vector<FakeUvRun> runs_of(const std::string& entry_point) const { return studio_.runs_of(entry_point); }

  TempDir root_;
  StudioFolders studio_{root_.path()};
  FakeUv& uv_ = studio_.uv;
};


// Two programs on one folder never drive one robot or one port at once.
TEST_F(ToolOnAFolder, ASecondLiveProgramIsRefusedTheRobotAndItsPorts) {
  uv_.set_program({.tick_line = "working"});
  auto first = tool();
  ASSERT_TRUE(first->started());
  first->send(teleop("arm", "/dev/e2e-a", "/dev/e2e-b"));
  auto answered = wait_for_answers(*first, 1, kWaitBound);
  ASSERT_FALSE(answered.empty());
  ASSERT_TRUE(answered[0].starts_with("ok ")) << answered[0];
  ASSERT_TRUE(uv_.wait_for_runs(1, kWaitBound)) << "the first program's teleoperation";

  auto second = tool();
  ASSERT_TRUE(second->started());
  second->send(teleop("@arm", "/dev/e2e-x", "/dev/e2e-y"));
  second->send(teleop("bot", "/dev/e2e-x", "/dev/e2e-b"));
  auto refused = wait_for_answers(*second, 2, kWaitBound);
  ASSERT_EQ(refused.size(), 2u);
  EXPECT_EQ(refused[0], refused_json(other_program_refusal(RobotOperation::Teleoperation, "arm")));
  EXPECT_EQ(refused[1], refused_json(other_program_refusal(RobotOperation::Teleoperation, "serial port /dev/e2e-b")));
  EXPECT_EQ(uv_.runs().size(), 1u) << "a second program drove beside the first";
}

// The lock files in `dir` whose names start with `kind` ("robot", "port", "address"), as a
// process's descriptors name them.
std::set<fs::path> lock_files(const fs::path& dir, const std::string& kind) {
  std::set<fs::path> found;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(dir, ec))
    if (entry.path().filename().string().starts_with(kind + "-")) found.insert(fs::canonical(entry.path(), ec));
  return found;
}

// Whether process `pid` has one of `files` open.
bool has_open(pid_t pid, const std::set<fs::path>& files) {
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(fmt::format("/proc/{}/fd", pid), ec)) {
    std::error_code link_error;
    if (files.count(fs::read_symlink(entry.path(), link_error))) return true;
  }
  return false;
}

// A program killed while its recording saves: the next programs on the folder wait for the
// save, also one that takes far longer than a few seconds, and then drive that robot and its
// ports; none drives beside the saving recorder.
TEST_F(ToolOnAFolder, AKilledProgramsSavingRecorderHoldsItsRobotAndPortsUntilItHasSaved) {
  const fs::path order = root_.path() / "order";
  const fs::path release = root_.path() / "release";
  uv_.set_program({.tick_line = "working", .start_lines = append_line_to(order, "teleoperation started")});
  // Silent and deaf to TERM: only its own stop ends it. Its save goes on until the test lets it
  // go, and 10 s more.
  uv_.set_program_for("lerobot-record", {.escape_delay_ticks = 200,
                                         .ignore_terminate = true,
                                         .ignore_broken_pipe = true,
                                         .marks_saved = true,
                                         .ending_lines = append_line_to(order, "recording saving") + wait_for_file(release),
                                         .saved_lines = append_line_to(order, "recording saved")});
  auto first = tool();
  ASSERT_TRUE(first->started());
  first->send(R"(start_remote_record {"config":{"robot_id":"r-1","nickname":"arm","remote_ip":"127.0.0.1","left_arm_port":"/dev/e2e-a","right_arm_port":"/dev/e2e-b","keyboard":"k","repo_id":"me/cubes","num_episodes":1,"episode_time_s":60,"reset_time_s":0,"single_task":"pick"}})");
  auto answered = wait_for_answers(*first, 1, kWaitBound);
  ASSERT_FALSE(answered.empty());
  ASSERT_TRUE(answered[0].starts_with("ok ")) << answered[0];
  ASSERT_TRUE(uv_.wait_for_runs(1, kWaitBound)) << "the recorder";

  // The next programs are up before the first goes; each makes one start (the tool runs one
  // command at a time, and both starts must come while the recorder saves).
  auto second = tool();
  auto third = tool();
  for (auto* next : {second.get(), third.get()}) {
    ASSERT_TRUE(next->started());
    next->send("get_app_mode");
    ASSERT_EQ(wait_for_answers(*next, 1, kWaitBound).size(), 1u) << "a next program up";
  }
  first->send(R"(stop_remote_record {"nickname":"arm"})");
  ASSERT_TRUE(wait_until([&] { return read_lines(order) == std::vector<std::string>{"recording saving"}; }, kWaitBound,
                         "the stopped recording's save"));
  const auto robot_locks = lock_files(studio_.data / "locks", "robot");
  const auto port_locks = lock_files(root_.path() / "locks", "port");
  ASSERT_EQ(robot_locks.size(), 1u) << "the recording's robot lock";
  ASSERT_EQ(port_locks.size(), 2u) << "the recording's port locks";
  ASSERT_EQ(::kill(first->pid(), SIGKILL), 0);
  ASSERT_TRUE(first->wait_for_exit(kWaitBound)) << "the killed tool's end";

  second->send(teleop("@arm", "/dev/e2e-x", "/dev/e2e-y"));
  // Another robot (its own host) on one of the recorder's ports.
  third->send(teleop("bot", "/dev/e2e-z", "/dev/e2e-b", "127.0.0.2"));
  // Both starts have come to the locks the saving recorder holds before it is let go on.
  ASSERT_TRUE(wait_until([&] { return has_open(second->pid(), robot_locks) && has_open(third->pid(), port_locks); },
                         kWaitBound, "the starts at the recorder's robot and port locks"));
  write_file(release, "");
  for (auto* next : {second.get(), third.get()}) {
    auto answers_of_next = wait_for_answers(*next, 2, 120s);
    ASSERT_EQ(answers_of_next.size(), 2u);
    ASSERT_TRUE(answers_of_next[1].starts_with("ok ")) << answers_of_next[1] << "\n" << next->log();
  }
  EXPECT_TRUE(wait_until([&] { return read_lines(order).size() >= 4; }, kWaitBound, "the teleoperations' programs"));
  EXPECT_EQ(read_lines(order), (std::vector<std::string>{"recording saving", "recording saved", "teleoperation started",
                                                         "teleoperation started"}))
      << "a teleoperation ran beside the saving recorder";
  EXPECT_TRUE(runs_of("lerobot-record").at(0).saved) << "the recorder was not stopped by its own stop";
}

// The machine's /run/lock and /tmp, fresh for one case, in the test's own mount namespace.
class PrivateRunLock {
 public:
  // RootsOnly: root's and 0755, as systemd makes it on several distributions. OpenToAll: any
  // user may rename what is in it.
  enum class Kind { Writable, ReadOnly, Missing, RootsOnly, OpenToAll };
  explicit PrivateRunLock(Kind kind) {
    mount_tmpfs("/tmp", 0, "mode=1777");
    const char* mode = kind == Kind::RootsOnly ? "mode=0755" : kind == Kind::OpenToAll ? "mode=0777" : "mode=1777";
    if (kind == Kind::Missing) mount_tmpfs("/run", 0, "mode=0755");
    else mount_tmpfs("/run/lock", kind == Kind::ReadOnly ? MS_RDONLY : 0, mode);
  }
  ~PrivateRunLock() {
    for (auto at = mounts_.rbegin(); at != mounts_.rend(); ++at) ::umount2(at->c_str(), MNT_DETACH);
  }
  PrivateRunLock(const PrivateRunLock&) = delete;
  PrivateRunLock& operator=(const PrivateRunLock&) = delete;

 private:
  void mount_tmpfs(const fs::path& at, unsigned long flags, const char* options) {
    // The build and checkout may lie under the folder: they are brought back inside the mount.
    auto mounted = mount_fresh_folder(at, flags, options);
    ASSERT_TRUE(mounted.has_value()) << mounted.error();
    mounts_.push_back(at);
  }

  std::vector<fs::path> mounts_;
  ScopedEnv temp_{"TMPDIR", "/tmp"};
};

int count_of(const std::string& text, const std::string& part) {
  int n = 0;
  for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size())) ++n;
  return n;
}

// The shared port-lock folder is used or refused, never passed by: two studios whose temp
// folders differ must meet in one folder or start nothing on a port. Only where /run/lock
// itself cannot be written in do they meet in a folder of the user's own, and say so once.
TEST(SharedPortLockFolder, IsTrustedOrRefusedNeverPassedBy) {
  if (!in_private_mount_namespace()) return;
  const fs::path shared = "/run/lock/halvex-studio";
  using Kind = PrivateRunLock::Kind;
  auto folder = [shared](mode_t mode, uid_t owner) {
    return [shared, mode, owner] {
      fs::create_directory(shared);
      ASSERT_EQ(::chown(shared.c_str(), owner, owner), 0) << std::strerror(errno);
      ASSERT_EQ(::chmod(shared.c_str(), mode), 0) << std::strerror(errno);
    };
  };
  struct Case {
    const char* what;
    Kind run_lock;
    std::function<void()> plant;  // at the shared folder's name
    const char* distrust;         // nullptr: the studios meet in one folder
    bool falls_back = false;
  };
  const Case cases[] = {
      {"nothing at its name", Kind::Writable, nullptr, nullptr},
      {"root's folder made for it", Kind::Writable, folder(01777, 0), nullptr},
      {"another user's sticky folder", Kind::Writable, folder(01777, 4242), "it belongs to another user"},
      {"a file at its name", Kind::Writable, [shared] { write_file(shared, ""); }, "it is a file"},
      {"a link at its name", Kind::Writable, [shared] {
         fs::create_directory("/tmp/elsewhere");
         fs::permissions("/tmp/elsewhere", fs::perms::all);
         fs::create_directory_symlink("/tmp/elsewhere", shared);
       }, "it is a link"},
      {"another user's folder without the sticky bit", Kind::Writable, folder(0777, 4242),
       "it belongs to another user"},
      {"a folder all may write in without the sticky bit", Kind::Writable, folder(0777, ::getuid()),
       "other users can replace the locks in it"},
      {"a /run/lock others may rename it away from", Kind::OpenToAll, folder(01777, 0),
       "other users can rename it away from /run/lock"},
      {"root's 0755 /run/lock with root's folder made for it", Kind::RootsOnly, folder(01777, 0), nullptr},
      {"no /run/lock", Kind::Missing, nullptr, nullptr, true},
      {"a read-only /run/lock", Kind::ReadOnly, nullptr, nullptr, true},
  };
  const std::string fallback_line = "the serial port locks are kept in /tmp/halvex-studio-locks-";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    PrivateRunLock machine(c.run_lock);
    if (c.plant) c.plant();
    if (HasFatalFailure()) return;
    TempDir root;
    StudioFolders studio(root.path());
    studio.uv.set_program({.tick_line = "working"});
    auto first = studio.tool("tmp-first");
    auto second = studio.tool("tmp-second");
    ASSERT_TRUE(first->started() && second->started());
    first->send(teleop("arm", "/dev/shared-a", "/dev/shared-b", "127.0.0.1"));
    first->send(teleop("cat", "/dev/shared-c", "/dev/shared-d", "127.0.0.2"));
    auto firsts = wait_for_answers(*first, 2, kWaitBound);
    second->send(teleop("bot", "/dev/shared-x", "/dev/shared-b", "127.0.0.3"));
    auto seconds = wait_for_answers(*second, 1, kWaitBound);
    ASSERT_EQ(firsts.size(), 2u);
    ASSERT_EQ(seconds.size(), 1u);
    if (c.distrust) {
      const std::string refused = refused_json(fmt::format(
          "Failed to start teleoperation: the serial port lock folder /run/lock/halvex-studio is not a folder this "
          "studio can trust ({}). Remove it, or have the administrator make it (owned by root, mode 1777). Stop the "
          "active robot operation before starting teleoperation.",
          c.distrust));
      EXPECT_EQ(firsts, (std::vector<std::string>{refused, refused}));
      EXPECT_EQ(seconds[0], refused);
      EXPECT_TRUE(studio.uv.runs().empty()) << "a studio drove beside a lock folder it cannot trust";
    } else {
      EXPECT_TRUE(firsts[0].starts_with("ok ") && firsts[1].starts_with("ok ")) << firsts[0] << "\n" << firsts[1];
      EXPECT_EQ(seconds[0], refused_json(other_program_refusal(RobotOperation::Teleoperation, "serial port /dev/shared-b")))
          << "the studios did not meet in one folder";
    }
    if (fs::exists("/tmp/elsewhere")) {
      EXPECT_TRUE(fs::is_empty("/tmp/elsewhere")) << "a lock made through the link";
    }
    // Standard error is read apart from the answers: the line may come after the answer.
    for (auto* tool : {first.get(), second.get()}) {
      if (c.falls_back) {
        EXPECT_TRUE(wait_until([&] { return count_of(tool->log(), fallback_line) > 0; }, kWaitBound,
                               "the fallback folder's line"));
      }
      tool->close_input();
      EXPECT_TRUE(tool->wait_for_exit(kWaitBound)) << "a tool's end";
      EXPECT_EQ(count_of(tool->log(), fallback_line), c.falls_back ? 1 : 0) << tool->log();
    }
    for (pid_t pid : processes_mentioning(root.path().string())) ::kill(pid, SIGKILL);
  }
}


// Two programs on two data folders share no robot lock, but one robot address is one robot to
// them too: the second is refused it, whatever nickname and spelling it gives, and drives
// another host beside the first.
TEST_F(ToolOnAFolder, TwoProgramsDriveOneRobotAddressOneAtATime) {
  uv_.set_program({.tick_line = "working"});
  StudioFolders other{root_.path() / "other"};
  other.uv.set_program({.tick_line = "working"});
  auto first = tool();
  ASSERT_TRUE(first->started());
  first->send(teleop("arm", "/dev/e2e-a", "/dev/e2e-b", "10.0.0.7"));
  auto answered = wait_for_answers(*first, 1, kWaitBound);
  ASSERT_FALSE(answered.empty());
  ASSERT_TRUE(answered[0].starts_with("ok ")) << answered[0];
  ASSERT_TRUE(uv_.wait_for_runs(1, kWaitBound)) << "the first program's teleoperation";

  auto second = other.tool("tmp", (root_.path() / "locks").string());
  ASSERT_TRUE(second->started());
  second->send(teleop("bot", "/dev/e2e-x", "/dev/e2e-y", " 10.0.0.7 "));
  second->send(
      R"(start_remote_replay {"config":{"nickname":"rig","remote_ip":"::ffff:10.0.0.7","repo_id":"halvex-studio/demo","episode":1,"fps":30}})");
  second->send(teleop("bot", "/dev/e2e-x", "/dev/e2e-y", "10.0.0.8"));
  auto replies = wait_for_answers(*second, 3, kWaitBound);
  ASSERT_EQ(replies.size(), 3u);
  EXPECT_EQ(replies[0], refused_json(other_program_refusal(RobotOperation::Teleoperation, "the robot at 10.0.0.7")));
  EXPECT_EQ(replies[1], refused_json(other_program_refusal(RobotOperation::Replay, "the robot at ::ffff:10.0.0.7")));
  EXPECT_TRUE(replies[2].starts_with("ok ")) << "another host is free: " << replies[2];
  EXPECT_EQ(uv_.runs().size(), 1u);
  ASSERT_TRUE(other.uv.wait_for_runs(1, kWaitBound)) << "the second program's teleoperation of another host";
  EXPECT_EQ(other.uv.runs().size(), 1u) << "the second program drove the first one's robot";
}

// Set in a process that plays a holder naming itself a studio's: it only keeps what it holds.
constexpr const char* kForgedHolder = "STUDIO_TEST_FORGED_HOLDER";

// A child that runs as another local user (uid and gid 1000 unless told) and keeps what it opened
// until it is killed. `act` runs in the forked child: system calls only, on texts made before the
// fork. It may then name itself a studio's as any process can: it runs this suite again as that
// user, with a studio's marker in its environment or the watcher's flag as its first argument,
// keeping what `act` opened without O_CLOEXEC.
class OtherUser {
 public:
  static constexpr uid_t kUid = 1000;
  enum class Forged { Nothing, Marker, WatcherFlag };
  explicit OtherUser(const std::function<bool()>& act, uid_t uid = kUid, Forged forged = Forged::Nothing) {
    std::vector<std::string> args{fs::read_symlink("/proc/self/exe").string()};
    if (forged == Forged::WatcherFlag) args.emplace_back(kOrphanWatchArgument);
    args.push_back("--gtest_filter=" + std::string(::testing::UnitTest::GetInstance()->current_test_info()->test_suite_name()) +
                   "." + ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::vector<std::string> env{std::string(kForgedHolder) + "=1"};
    if (forged == Forged::Marker) env.push_back(std::string(kOrphanWatchMarker) + "=/tmp/forged-watch/1");
    for (char** at = environ; *at; ++at) env.emplace_back(*at);
    std::vector<char*> argv, envp;
    for (auto& arg : args) argv.push_back(arg.data());
    for (auto& entry : env) envp.push_back(entry.data());
    argv.push_back(nullptr);
    envp.push_back(nullptr);
    int ready[2];
    if (::pipe2(ready, O_CLOEXEC) != 0) return;
    pid_ = ::fork();
    if (pid_ == 0) {
      ::close(ready[0]);
      const bool done = ::setgroups(0, nullptr) == 0 && ::setgid(uid) == 0 && ::setuid(uid) == 0 && act();
      const char answer = done ? '1' : '0';
      (void)!::write(ready[1], &answer, 1);
      if (done && forged != Forged::Nothing) ::execve(argv[0], argv.data(), envp.data());
      while (true) ::pause();
    }
    ::close(ready[1]);
    char answer = 0;
    while (pid_ > 0) {
      const ssize_t n = ::read(ready[0], &answer, 1);
      if (n >= 0 || errno != EINTR) break;
    }
    ::close(ready[0]);
    done_ = answer == '1';
  }
  ~OtherUser() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
  OtherUser(const OtherUser&) = delete;
  OtherUser& operator=(const OtherUser&) = delete;
  bool done() const { return done_; }
  pid_t pid() const { return pid_; }

 private:
  pid_t pid_ = -1;
  bool done_ = false;
};

// Another local user can neither make a studio's holds for it (and remove them under it later)
// nor hold a lock file with the record of a program that ended, which would make every start
// on that port wait and then refuse: the studio refuses at once, naming what stops it.
TEST(SharedPortLockFolder, AnotherUserCannotPlantOrStallAHold) {
  if (std::getenv(kForgedHolder))
    while (true) ::pause();
  if (!in_private_mount_namespace()) return;
  // A user namespace that maps only root has no second user.
  if (!OtherUser([] { return true; }).done()) GTEST_SKIP() << "this process cannot start a child as uid 1000";
  const fs::path shared = "/run/lock/halvex-studio";
  const std::string port = "/dev/multi-a", other_port = "/dev/multi-b", address = "127.0.0.9";
  // The lock files a start on `port` and `address` takes: their names, as a probe makes them.
  struct LockFiles {
    std::string port;
    std::vector<std::string> all;
  };
  auto probe = [&] {
    auto listing = [&] {
      std::set<std::string> files;
      std::error_code ec;
      for (const auto& entry : fs::directory_iterator(shared, ec)) files.insert(entry.path().string());
      return files;
    };
    auto made_by = [&](const std::vector<std::string>& ports, const std::string& host) {
      const auto before = listing();
      {
        auto operations = std::make_shared<RobotOperations>();
        operations->use_port_lock_dir(shared);
        auto begun = operations->begin("probe", RobotOperation::Teleoperation, "probe",
                                       [] { return RobotHold::Released; }, ports, host, 0ms);
        EXPECT_TRUE(begun) << begun.error();
      }
      std::vector<std::string> made;
      std::ranges::set_difference(listing(), before, std::back_inserter(made));
      return made;
    };
    LockFiles files;
    auto of_port = made_by({port}, "");
    EXPECT_EQ(of_port.size(), 1u) << "the port's lock file";
    files.port = of_port.empty() ? std::string() : of_port[0];
    files.all = made_by({other_port}, address);
    files.all.push_back(files.port);
    return files;
  };
  const pid_t gone = ::fork();
  if (gone == 0) ::_exit(0);
  ASSERT_GT(gone, 0);
  ASSERT_EQ(::waitpid(gone, nullptr, 0), gone);
  const std::string ended_record = fmt::format("{} 1\nbot\n", gone);

  // The other user holds the port's lock file with the record of a program that ended.
  auto holding = [&ended_record](OtherUser::Forged forged) {
    return [&ended_record, forged](const LockFiles& files) {
      return std::make_unique<OtherUser>(
          [&files, &ended_record] {
            const int fd = ::open(files.port.c_str(), O_RDWR);
            return fd >= 0 && ::flock(fd, LOCK_EX | LOCK_NB) == 0 && ::ftruncate(fd, 0) == 0 &&
                   ::pwrite(fd, ended_record.data(), ended_record.size(), 0) ==
                       static_cast<ssize_t>(ended_record.size());
          },
          OtherUser::kUid, forged);
    };
  };
  auto held_by_other_user = [&](const LockFiles&, const OtherUser& holder) {
    return foreign_holder_refusal(RobotOperation::Teleoperation, "serial port " + port, holder.pid(), OtherUser::kUid);
  };
  struct Case {
    const char* what;
    // What the other user does to the lock files a studio has made and let go of.
    std::function<std::unique_ptr<OtherUser>(const LockFiles&)> act;
    std::function<std::string(const LockFiles&, const OtherUser&)> refusal;
    bool starts_once_it_has_gone;
  };
  const Case cases[] = {
      {"it made the lock files first",
       [](const LockFiles& files) {
         for (const auto& file : files.all) fs::remove(file);
         return std::make_unique<OtherUser>([&files] {
           for (const auto& file : files.all) {
             const int fd = ::open(file.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
             if (fd < 0 || ::fchmod(fd, 0666) != 0) return false;
             ::close(fd);
           }
           return true;
         });
       },
       [&](const LockFiles& files, const OtherUser&) {
         return foreign_lock_refusal(RobotOperation::Teleoperation, "serial port " + port, OtherUser::kUid,
                                     files.port);
       },
       false},
      {"it holds a lock file with an ended program's record", holding(OtherUser::Forged::Nothing),
       held_by_other_user, true},
      // Refused at once, not waited for as a studio's ending operation would be.
      {"it holds one, a studio's marker in its environment", holding(OtherUser::Forged::Marker), held_by_other_user,
       true},
      {"it holds one, the watcher's flag its first argument", holding(OtherUser::Forged::WatcherFlag),
       held_by_other_user, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    PrivateRunLock machine(PrivateRunLock::Kind::Writable);
    if (HasFatalFailure()) return;
    const LockFiles files = probe();
    ASSERT_FALSE(files.port.empty());
    auto other_user = c.act(files);
    ASSERT_TRUE(other_user->done()) << "the other user's part";
    TempDir root;
    StudioFolders studio(root.path());
    studio.uv.set_program({.tick_line = "working"});
    auto tool = studio.tool("tmp");
    ASSERT_TRUE(tool->started());
    tool->send(teleop("arm", port, other_port, address));
    auto replies = wait_for_answers(*tool, 1, kWaitBound);
    ASSERT_EQ(replies.size(), 1u);
    EXPECT_EQ(replies[0], refused_json(c.refusal(files, *other_user)));
    EXPECT_TRUE(studio.uv.runs().empty()) << "a teleoperation ran on what another user holds";
    if (c.starts_once_it_has_gone) {
      other_user.reset();
      tool->send(teleop("arm", port, other_port, address));
      replies = wait_for_answers(*tool, 2, kWaitBound);
      ASSERT_EQ(replies.size(), 2u);
      EXPECT_TRUE(replies[1].starts_with("ok ")) << replies[1];
    }
    tool->close_input();
    EXPECT_TRUE(tool->wait_for_exit(kWaitBound)) << "the tool's end";
    for (pid_t pid : processes_mentioning(root.path().string())) ::kill(pid, SIGKILL);
  }
}

// How the robot programs' resolver (Python's socket module, through the idna codec) reads a host:
// the address and scope it would connect to, or "unreadable".
std::string resolver_reads(const std::string& host) {
  // A datagram socket's connect sends nothing; the kernel's peer is what it would reach (a
  // scope on an address that takes none dropped). Where it finds no route (a link-local address
  // here), the resolver's own reading.
  auto run = run_process({"python3", "-c",
                          "import socket, sys\n"
                          "try:\n"
                          "    family, kind, proto, _, address = socket.getaddrinfo(sys.argv[1], 22, type=socket.SOCK_DGRAM)[0]\n"
                          "except (OSError, UnicodeError):\n"
                          "    print('unreadable')\n"
                          "    sys.exit()\n"
                          "with socket.socket(family, kind, proto) as s:\n"
                          "    try:\n"
                          "        s.connect(address)\n"
                          "        address = s.getpeername()\n"
                          "    except OSError:\n"
                          "        pass\n"
                          "print(address)\n",
                          host});
  EXPECT_EQ(run.exit_code, 0) << run.err;
  return trim_unicode_whitespace(run.out);
}

// Whether any process holds a lock on one of the files in `dir` (root opens them all).
bool any_lock_held(const fs::path& dir) {
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(dir, ec)) {
    UniqueFd fd(::open(entry.path().c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (fd.valid() && ::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) return true;
  }
  return false;
}

// The machine as the administrator sets it up for several local users: /run/lock root's and
// 0755, and /run/lock/halvex-studio root's with mode 1777. Every user's studio, root's too,
// meets the others' holds there: a second user's start on a held port, or on another spelling
// of a held robot's address (one that the robot program's resolver reads as the same host), is
// refused, naming whose program holds it and never naming its lock file as one to remove. A
// spelling this studio cannot read as the resolver does is refused, not taken as another robot.
// Once the first user's program has ended, its released file may be named as one to remove,
// and a third user's read-only hold on it refuses at once, naming that user.
TEST(SharedPortLockFolder, EveryLocalUserMeetsTheOthersHoldsInTheAdministratorsFolder) {
  if (!in_private_mount_namespace()) return;
  constexpr uid_t kFirst = 1000, kSecond = 1001;
  if (!OtherUser([] { return true; }, kFirst).done() || !OtherUser([] { return true; }, kSecond).done())
    GTEST_SKIP() << "this process cannot start children as uids 1000 and 1001";
  const std::string tool_path = (fs::path(studio_invoke_path()).parent_path() / "studio-session").string();
  if (!OtherUser([&tool_path] { return ::access(tool_path.c_str(), X_OK) == 0; }, kFirst).done())
    GTEST_SKIP() << "uid 1000 cannot run " << tool_path << " where the build lies";
  PrivateRunLock machine(PrivateRunLock::Kind::RootsOnly);
  if (HasFatalFailure()) return;
  const fs::path shared = "/run/lock/halvex-studio";
  ASSERT_EQ(::mkdir(shared.c_str(), 0), 0) << std::strerror(errno);
  ASSERT_EQ(::chmod(shared.c_str(), 01777), 0) << std::strerror(errno);

  // Spellings the resolver reads as one host: the first user's robots are at the first ones.
  struct Spelling {
    const char* held;
    const char* other;
  };
  const Spelling spellings[] = {
      {"127.0.0.1", "127.0.0.1\u1806"},
      {"::1", "::1%1"},
      {"fe80::1%lo", "fe80::1%1"},
  };
  for (const auto& spelling : spellings) {
    SCOPED_TRACE(std::string(spelling.held) + " and " + spelling.other);
    const std::string read = resolver_reads(spelling.held);
    ASSERT_NE(read, "unreadable");
    ASSERT_EQ(resolver_reads(spelling.other), read) << "the resolver reads them as two hosts";
  }
  // Spellings it cannot read, with why the studio cannot read them as it does.
  struct Undecided {
    const char* address;
    const char* reason;
  };
  const Undecided undecided[] = {
      {"fe80::1%nosuch0", "this machine has no network interface \"nosuch0\""},
      {"::1%lo", "its zone \"lo\" is no interface index"},
      {"127.0.0.1%1", "only an IPv6 address takes a zone after \"%\""},
  };
  for (const auto& spelling : undecided) EXPECT_EQ(resolver_reads(spelling.address), "unreadable") << spelling.address;

  TempDir root;
  fs::permissions(root.path(), fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                   fs::perms::others_read | fs::perms::others_exec);
  StudioFolders first(root.path() / "first"), second(root.path() / "second"), admin(root.path() / "admin");
  for (auto* studio : {&first, &second, &admin}) studio->uv.set_program({.tick_line = "working"});
  auto firsts = first.tool("tmp", std::nullopt, kFirst);
  ASSERT_TRUE(firsts->started());
  for (std::size_t i = 0; i < std::size(spellings); ++i)
    firsts->send(teleop(fmt::format("arm{}", i), fmt::format("/dev/users-{}a", i), fmt::format("/dev/users-{}b", i),
                        spellings[i].held));
  auto started = wait_for_answers(*firsts, std::size(spellings), kWaitBound);
  ASSERT_EQ(started.size(), std::size(spellings));
  for (const auto& answer : started) ASSERT_TRUE(answer.starts_with("ok ")) << answer << "\n" << firsts->log();
  ASSERT_TRUE(first.uv.wait_for_runs(std::size(spellings), kWaitBound)) << "the first user's teleoperations";

  const std::string stop = " Stop the active robot operation before starting teleoperation.\"";
  // A held lock file of the first user's, as another user's start is refused it.
  auto held_by_first = [&](const std::string& reply, const std::string& what) {
    EXPECT_TRUE(reply.starts_with(refused_json("").substr(0, 5) + "Failed to start teleoperation: " + what +
                                  " is in use by a program of another user: its lock file " + shared.string() + "/"))
        << reply;
    EXPECT_NE(reply.find(", and is held by process "), std::string::npos) << reply;
    EXPECT_TRUE(reply.ends_with(" of " + user_text(kFirst) + "." + stop)) << reply;
  };
  auto others = second.tool("tmp", std::nullopt, kSecond);
  auto roots = admin.tool("tmp");
  for (auto* tool : {others.get(), roots.get()}) {
    SCOPED_TRACE(tool == roots.get() ? "root" : "uid 1001");
    ASSERT_TRUE(tool->started());
    // Ports of its own besides the held ones: a refused start keeps the lock files it made.
    const std::string own = tool == roots.get() ? "/dev/root-" : "/dev/second-";
    tool->send(teleop("bot", own + "x", "/dev/users-0b", "127.0.0.9"));
    for (std::size_t i = 0; i < std::size(spellings); ++i)
      tool->send(teleop(fmt::format("bot{}", i), fmt::format("{}{}x", own, i), fmt::format("{}{}y", own, i),
                        spellings[i].other));
    for (std::size_t i = 0; i < std::size(undecided); ++i)
      tool->send(teleop(fmt::format("cat{}", i), fmt::format("{}{}u", own, i), fmt::format("{}{}v", own, i),
                        undecided[i].address));
    const std::size_t sent = 1 + std::size(spellings) + std::size(undecided);
    auto replies = wait_for_answers(*tool, sent, kWaitBound);
    ASSERT_EQ(replies.size(), sent) << tool->log();
    held_by_first(replies[0], "serial port /dev/users-0b");
    for (std::size_t i = 0; i < std::size(spellings); ++i)
      held_by_first(replies[1 + i], std::string("the robot at ") + spellings[i].other);
    for (std::size_t i = 0; i < std::size(undecided); ++i)
      EXPECT_EQ(replies[1 + std::size(spellings) + i],
                refused_json(fmt::format("Failed to start teleoperation: the robot address {} cannot be told apart "
                                         "from other spellings of it ({}). Stop the active robot operation before "
                                         "starting teleoperation.",
                                         undecided[i].address, undecided[i].reason)));
    for (const auto& reply : replies) EXPECT_EQ(reply.find("remove"), std::string::npos) << reply;
  }
  EXPECT_TRUE(second.uv.runs().empty() && admin.uv.runs().empty()) << "a second program drove the first's robot";

  // The first user's program ends: its lock files stay, held by nothing, and may now be named.
  firsts->close_input();
  ASSERT_TRUE(firsts->wait_for_exit(kWaitBound)) << "the first user's tool's end";
  ASSERT_TRUE(wait_until([&] { return !any_lock_held(shared); }, kWaitBound, "the first user's holds let go of"));
  others->send(teleop("bot", "/dev/second-x", "/dev/users-0b", "127.0.0.9"));
  auto replies = wait_for_answers(*others, 1 + std::size(spellings) + std::size(undecided) + 1, kWaitBound);
  ASSERT_FALSE(replies.empty());
  const std::string released = replies.back();
  const std::string advice = "Have that user or the administrator remove ";
  const auto named = released.find(advice);
  ASSERT_NE(named, std::string::npos) << released;
  const std::string file = released.substr(named + advice.size(), released.find(". Stop", named) - named - advice.size());
  EXPECT_EQ(released, refused_json(foreign_lock_refusal(RobotOperation::Teleoperation, "serial port /dev/users-0b",
                                                        kFirst, file)));

  // A third user holds the released file, read-only: the first user's next start, and root's,
  // are refused at once, naming that user.
  auto holder = std::make_unique<OtherUser>(
      [&file] {
        const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
        return fd >= 0 && ::flock(fd, LOCK_EX | LOCK_NB) == 0;
      },
      kSecond);
  const OtherUser& reader = *holder;
  ASSERT_TRUE(reader.done()) << "the read-only hold";
  auto again = first.tool("tmp", std::nullopt, kFirst);
  ASSERT_TRUE(again->started());
  again->send(teleop("arm0", "/dev/users-0b", "/dev/users-0a", "127.0.0.1"));
  auto refused = wait_for_answers(*again, 1, kWaitBound);
  ASSERT_EQ(refused.size(), 1u);
  EXPECT_EQ(refused[0], refused_json(foreign_holder_refusal(RobotOperation::Teleoperation, "serial port /dev/users-0b",
                                                            reader.pid(), kSecond)));
  roots->send(teleop("arm0", "/dev/root-x", "/dev/users-0b", "127.0.0.1"));
  auto roots_replies = wait_for_answers(*roots, 1 + std::size(spellings) + std::size(undecided) + 1, kWaitBound);
  ASSERT_FALSE(roots_replies.empty());
  EXPECT_EQ(roots_replies.back(),
            refused_json(held_foreign_lock_refusal(RobotOperation::Teleoperation, "serial port /dev/users-0b", kFirst,
                                                   file, std::pair{reader.pid(), kSecond})));
  EXPECT_EQ(first.uv.runs().size(), std::size(spellings)) << "a start beside the read-only hold";
  // Its fork has copies of the tools' input pipes.
  holder.reset();
  for (auto* tool : {again.get(), others.get(), roots.get()}) {
    tool->close_input();
    EXPECT_TRUE(tool->wait_for_exit(kWaitBound)) << "a tool's end\n" << tool->log();
  }
  for (pid_t pid : processes_mentioning(root.path().string())) ::kill(pid, SIGKILL);
}

}  // namespace
}  // namespace studio
