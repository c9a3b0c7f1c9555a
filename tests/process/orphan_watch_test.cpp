// The orphan watch as a program sees it: this test executable, started again as "the program",
// turns the watch on, spawns its children and is then killed or quits in order. A killed
// program's children go, helpers in a session of their own included, a registered child by
// its own stop first, also when the kill came while it was being spawned or right after; a
// goodbye leaves nothing marked behind but what was started unmarked (a restart).
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <thread>

#include <fmt/format.h>

#include "core/main_loop_beat.hpp"
#include "modules/control/services/session/robot_operations.hpp"
#include "services/process/child_process.hpp"
#include "services/process/orphan_record.hpp"
#include "services/process/orphan_watch.hpp"
#include "services/process/process_tree.hpp"
#include "support/bounded_wait.hpp"
#include "support/fake_uv.hpp"
#include "support/parked_spawn.hpp"
#include "support/support.hpp"

extern char** environ;

namespace studio {
namespace {

namespace fs = std::filesystem;
using namespace test_support;
using namespace std::chrono_literals;

constexpr const char* kModeVariable = "ORPHAN_WATCH_TEST_PROGRAM";
constexpr const char* kDirVariable = "ORPHAN_WATCH_TEST_DIR";

void write_now(const fs::path& file, const std::string& text) {
  {
    std::ofstream out(file.string() + ".part");
    out << text << "\n";
  }
  fs::rename(file.string() + ".part", file);
}

// Shell lines writing `what`'s pid into `file` once whole.
std::string note_pid(const std::string& what, const fs::path& file) {
  return "echo " + what + " > '" + file.string() + ".part'\nmv '" + file.string() + ".part' '" + file.string() + "'\n";
}

// A recording, roughly: it shrugs off TERM, leaves a helper of its own that does too, ends
// only through its stop file and reports its save on its output as it goes (a closed pipe
// ends it), then marks "saved". A stop that reaches it lets its grace run ten minutes.
// `output` false: its streams are /dev/null, so no pipe of it tells a watcher it is there.
// `name` tells two of them apart: its files are "registered<name>", "stop<name>", "saved<name>".
SpawnOptions registered_child(const fs::path& dir, bool output = true, const std::string& name = "") {
  const std::string d = dir.string();
  return {.argv = {"/bin/sh", "-c",
                   "trap '' TERM\nsleep 1000 &\n" + note_pid("$!", dir / ("registered-helper" + name)) +
                       note_pid("$$", dir / ("registered" + name)) + "while [ ! -f '" + d + "/stop" + name +
                       "' ]; do sleep 0.05; done\nfor i in 1 2 3 4 5 6; do echo saving; sleep 0.05; done\n: > '" +
                       d + "/saved" + name + "'"},
          .stdout_mode = output ? StdioMode::Pipe : StdioMode::Null,
          .stderr_mode = StdioMode::Null,
          .orphan_stop =
              OrphanStop{.file = OrphanStop::File{dir / ("stop" + name), "stop", O_CREAT | O_EXCL}, .grace = 600s},
          .operation = "the recording"};
}

// A child fed held keys through `keys` (which holds `held`): silence must let go of them.
// `stop_content` set: its stop is that content in the same file, as a recording's is.
SpawnOptions keyed_child(const fs::path& dir, const std::string& keys, const std::string& held,
                         std::optional<std::string> stop_content) {
  write_now(dir / keys, held);
  OrphanStop stop{.release_file = OrphanStop::File{dir / keys, "[]", O_TRUNC | O_NOFOLLOW}};
  if (stop_content) stop.file = OrphanStop::File{dir / keys, *stop_content, O_TRUNC | O_NOFOLLOW};
  return {.argv = {"/bin/sh", "-c", "trap '' TERM\nwhile :; do sleep 0.05; done"},
          .stdout_mode = StdioMode::Null,
          .stderr_mode = StdioMode::Null,
          .orphan_stop = std::move(stop)};
}

// The program's main loop: it beats until the process is stopped or killed.
[[noreturn]] void beat_forever() {
  while (true) {
    beat_main_loop();
    std::this_thread::sleep_for(kMainLoopBeatInterval);
  }
}

// What a robot start of the program gets now: "accepted", or its refusal.
std::string robot_start(RobotOperations& operations) {
  auto start = operations.begin("bot", RobotOperation::Teleoperation, "the test", [] { return RobotHold::Released; });
  return start ? "accepted" : start.error();
}

// The program whose watcher starts from a copy in `dir` (which the test takes away and puts
// back), its standard error in "stderr" there: it tells what a robot start got while the watch
// was lost and once a new watcher took over, or with `goodbye` once it quit while lost.
[[noreturn]] void run_losing_its_watcher(const fs::path& dir, bool goodbye) {
  UniqueFd errors(::open((dir / "stderr").c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600));
  if (!errors.valid() || ::dup2(errors.get(), STDERR_FILENO) < 0) std::_Exit(8);
  fs::copy_file(studio_invoke_path(), dir / "watcher-program");
  if (!start_orphan_watch(dir / "watcher-program")) std::_Exit(3);
  RobotOperations operations;
  operations.use_data_dir(dir);
  operations.use_port_lock_dir(dir / "ports");
  auto before = ChildProcess::spawn(registered_child(dir, true, "-before"));
  if (!before) std::_Exit(4);
  const pid_t first = orphan_watcher_pid().value_or(0);
  write_now(dir / "watcher", std::to_string(first));
  while (!orphan_watch_lost()) std::this_thread::sleep_for(10ms);
  write_now(dir / "start-while-lost", robot_start(operations));
  // What starts unwatched is told to the watcher that takes over.
  auto meanwhile = ChildProcess::spawn(registered_child(dir, true, "-meanwhile"));
  if (!meanwhile) std::_Exit(4);
  write_now(dir / "lost", "lost");
  if (goodbye) {
    end_orphan_watch();
    const std::string start = robot_start(operations);
    write_now(dir / "start-after", fmt::format("{} {}", start, orphan_watch_lost() ? "lost" : "not lost"));
    std::_Exit(0);
  }
  while (orphan_watcher_pid().value_or(0) == 0 || orphan_watch_lost()) std::this_thread::sleep_for(10ms);
  write_now(dir / "start-after", robot_start(operations));
  write_now(dir / "new-watcher", std::to_string(orphan_watcher_pid().value_or(0)));
  while (true) std::this_thread::sleep_for(1s);
}

// The program whose first watcher cannot start (its executable is not there until the test puts
// it in place), its standard error in "stderr": it tells what a robot start got while no watcher
// ran and once one started late, and starts a child meanwhile that the late one must know of.
[[noreturn]] void run_without_a_first_watcher(const fs::path& dir) {
  UniqueFd errors(::open((dir / "stderr").c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600));
  if (!errors.valid() || ::dup2(errors.get(), STDERR_FILENO) < 0) std::_Exit(8);
  if (start_orphan_watch(dir / "watcher-program")) std::_Exit(3);
  RobotOperations operations;
  operations.use_data_dir(dir);
  operations.use_port_lock_dir(dir / "ports");
  write_now(dir / "start-while-lost", robot_start(operations));
  auto meanwhile = ChildProcess::spawn(registered_child(dir, true, "-meanwhile"));
  if (!meanwhile) std::_Exit(4);
  write_now(dir / "lost", "lost");
  while (orphan_watcher_pid().value_or(0) == 0 || orphan_watch_lost()) std::this_thread::sleep_for(10ms);
  write_now(dir / "start-after", robot_start(operations));
  write_now(dir / "new-watcher", std::to_string(orphan_watcher_pid().value_or(0)));
  while (true) std::this_thread::sleep_for(1s);
}

// The program whose main loop hangs ("hang" from the test): it stops beating, says "hung", and
// tells the watcher that takes over once the test killed the first. "hangs-watchdog" runs
// under the watchdog.
[[noreturn]] void run_hanging(const fs::path& dir, bool watchdog) {
  if (!start_orphan_watch(studio_invoke_path())) std::_Exit(3);
  auto record = ChildProcess::spawn(keyed_child(dir, "record-keys", "[\"escape\"]", "[\"escape\"]"));
  auto teleop = ChildProcess::spawn(keyed_child(dir, "teleop-keys", "[\"w\"]", std::nullopt));
  auto registered = ChildProcess::spawn(registered_child(dir));
  if (!record || !teleop || !registered) std::_Exit(4);
  if (watchdog) set_orphan_watchdog(3s);
  const pid_t first = orphan_watcher_pid().value_or(0);
  write_now(dir / "watcher", std::to_string(first));
  write_now(dir / "children", fmt::format("{} {} {}", (*record)->pid(), (*teleop)->pid(), (*registered)->pid()));
  while (!fs::exists(dir / "hang")) {
    beat_main_loop();
    std::this_thread::sleep_for(kMainLoopBeatInterval);
  }
  write_now(dir / "hung", "");
  while (orphan_watcher_pid().value_or(0) == first) std::this_thread::sleep_for(10ms);
  write_now(dir / "new-watcher", std::to_string(orphan_watcher_pid().value_or(0)));
  while (true) std::this_thread::sleep_for(1s);
}

// The program. "killed" and "goodbye": an unregistered child that shrugs off TERM and leaves
// a helper in a session of its own, the registered one, and (for a goodbye) a process started
// unmarked, as a restart is; then it waits to be killed or says goodbye. "killed-at-spawn"
// kills itself as soon as its registered child is spawned; "parked" spawns it with the test
// hook that holds the spawn on a FIFO, "parked-silent" the same child with no output pipe.
// "lost" and "lost-goodbye" are run_losing_its_watcher, "no-first-watcher"
// run_without_a_first_watcher, "hangs" and "hangs-watchdog" run_hanging.
[[noreturn]] void run_as_program(const std::string& mode, const fs::path& dir) {
  if (mode == "lost" || mode == "lost-goodbye") run_losing_its_watcher(dir, mode == "lost-goodbye");
  if (mode == "no-first-watcher") run_without_a_first_watcher(dir);
  if (mode == "hangs" || mode == "hangs-watchdog") run_hanging(dir, mode == "hangs-watchdog");
  if (!start_orphan_watch(studio_invoke_path())) std::_Exit(3);
  const std::string d = dir.string();
  if (mode == "parked" || mode == "parked-silent") {
    ::setenv("TANDRELL_TEST_SPAWN_FIFO", (dir / "fifo").c_str(), 1);
    (void)ChildProcess::spawn(registered_child(dir, mode == "parked"));
    while (true) std::this_thread::sleep_for(1s);
  }
  if (mode == "holds-lock") {
    // The child closes its copy of the lock at once; only the watcher's keeps it held.
    UniqueFd lock(::open((dir / "lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600));
    if (!lock.valid() || ::flock(lock.get(), LOCK_EX) != 0) std::_Exit(6);
    auto child = ChildProcess::spawn(
        {.argv = {"/bin/sh", "-c",
                  "exec 3>&-\ntrap '' TERM\n" + note_pid("$$", dir / "registered") + "while [ ! -f '" + d +
                      "/stop' ]; do sleep 0.05; done\nwhile [ ! -f '" + d + "/release' ]; do sleep 0.05; done\n: > '" +
                      d + "/saved'"},
         .stdout_mode = StdioMode::Null,
         .stderr_mode = StdioMode::Null,
         .held_fds = {lock.get()},
         .orphan_stop = OrphanStop{.file = OrphanStop::File{dir / "stop", "stop", O_CREAT | O_EXCL}, .grace = 600s}});
    if (!child) std::_Exit(7);
    while (true) std::this_thread::sleep_for(1s);
  }
  if (mode == "beats" || mode == "watchdog") {
    // A recording told to save holds its stop in its key file; a teleoperation holds "w".
    auto record = ChildProcess::spawn(keyed_child(dir, "record-keys", "[\"escape\"]", "[\"escape\"]"));
    auto teleop = ChildProcess::spawn(keyed_child(dir, "teleop-keys", "[\"w\"]", std::nullopt));
    auto registered = ChildProcess::spawn(registered_child(dir));
    if (!record || !teleop || !registered) std::_Exit(4);
    if (mode == "watchdog") set_orphan_watchdog(3s);
    write_now(dir / "children", fmt::format("{} {} {}", (*record)->pid(), (*teleop)->pid(), (*registered)->pid()));
    beat_forever();
  }
  if (mode == "before-first-beat" || mode == "loop-ended") {
    // A teleoperation holds "w" while the loop has not beaten yet (start-up), or after it beat
    // and then ended in order (the quit's stops that follow may take long).
    auto teleop = ChildProcess::spawn(keyed_child(dir, "teleop-keys", "[\"w\"]", std::nullopt));
    if (!teleop) std::_Exit(4);
    set_orphan_watchdog(3s);
    if (mode == "loop-ended") {
      for (int beat = 0; beat < 4; ++beat) {
        beat_main_loop();
        std::this_thread::sleep_for(kMainLoopBeatInterval);
      }
      end_main_loop_beat();
    }
    write_now(dir / "children", std::to_string((*teleop)->pid()));
    while (true) std::this_thread::sleep_for(1s);
  }
  if (mode == "replaced") {
    leave_orphan_record(dir / "record.json");
    auto before = ChildProcess::spawn(registered_child(dir, true, "-before"));
    if (!before) std::_Exit(4);
    const pid_t first = orphan_watcher_pid().value_or(0);
    write_now(dir / "watcher", std::to_string(first));
    // A start after the first watcher died is watched by the new one.
    while (orphan_watcher_pid().value_or(0) == first) std::this_thread::sleep_for(10ms);
    auto after = ChildProcess::spawn(registered_child(dir, true, "-after"));
    if (!after) std::_Exit(4);
    write_now(dir / "new-watcher", std::to_string(orphan_watcher_pid().value_or(0)));
    while (true) std::this_thread::sleep_for(1s);
  }
  if (mode == "killed-at-spawn") {
    (void)ChildProcess::spawn(registered_child(dir));
    ::kill(::getpid(), SIGKILL);
  }
  leave_orphan_record(dir / "record.json");
  auto plain = ChildProcess::spawn({.argv = {"/bin/sh", "-c",
                                             "trap '' TERM PIPE\nsetsid sleep 1000 &\n" + note_pid("$!", dir / "helper") +
                                                 "while :; do sleep 0.05; done"},
                                    .stdout_mode = StdioMode::Null, .stderr_mode = StdioMode::Null,
                                    .operation = "the robot host"});
  auto registered = ChildProcess::spawn(registered_child(dir));
  if (!plain || !registered) std::_Exit(4);
  std::string unmarked_script = note_pid("$$", dir / "unmarked") + "exec sleep 1000";
  char* unmarked_args[] = {const_cast<char*>("/bin/sh"), const_cast<char*>("-c"), unmarked_script.data(), nullptr};
  pid_t unmarked = 0;
  if (::posix_spawn(&unmarked, "/bin/sh", nullptr, nullptr, unmarked_args, environ) != 0) std::_Exit(5);
  // Every child has told its pid before the program goes on: a goodbye or a kill before that
  // would stop a child that never told it.
  for (const char* told : {"helper", "registered-helper", "registered", "unmarked"})
    while (!fs::exists(dir / told)) std::this_thread::sleep_for(10ms);
  std::string children;
  for (pid_t child : list_children(::getpid()))
    if (child != static_cast<pid_t>((*plain)->pid()) && child != static_cast<pid_t>((*registered)->pid()) &&
        child != unmarked)
      children = std::to_string(child);
  write_now(dir / "watcher", children);
  write_now(dir / "children", std::to_string((*plain)->pid()));
  if (mode == "goodbye") {
    // Once the test has seen everything run.
    while (!fs::exists(dir / "say-goodbye")) std::this_thread::sleep_for(10ms);
    end_orphan_watch();
    std::_Exit(0);
  }
  while (true) std::this_thread::sleep_for(1s);
}

// Before gtest: this executable started as the program runs only that.
const bool kRanAsProgram = [] {
  const char* mode = std::getenv(kModeVariable);
  const char* dir = std::getenv(kDirVariable);
  if (mode && dir) run_as_program(mode, dir);
  return false;
}();

pid_t pid_from(const std::string& text) { return text.empty() ? 0 : static_cast<pid_t>(std::stol(text)); }

// The pid `file` tells once it is there (each is written whole, by a rename); 0, and a
// failure naming `what`, when it did not come within the bound.
pid_t told_pid(const fs::path& file, const std::string& what) {
  if (!wait_until([&] { return fs::exists(file); }, kWaitBound, what)) {
    ADD_FAILURE() << "no " << file.filename() << " file";
    return 0;
  }
  return pid_from(read_file(file));
}

// The program started in `mode`; whatever a case leaves of it is killed at its end, as the
// test executable would otherwise wait at its exit for a program that never ends.
class Program {
 public:
  Program(const char* mode, const fs::path& dir) {
    auto spawned = ChildProcess::spawn({.argv = {fs::read_symlink("/proc/self/exe").string()},
                                        .env = {{kModeVariable, mode}, {kDirVariable, dir.string()}},
                                        .stdout_mode = StdioMode::Null, .stderr_mode = StdioMode::Inherit});
    if (spawned) child_ = *spawned;
  }
  ~Program() {
    for (pid_t pid : left_over) signal_process(pid, SIGKILL);
    if (!child_) return;
    child_->signal_group(SIGKILL);
    (void)child_->wait_for(kWaitBound);
  }
  ChildProcess* operator->() const { return child_.get(); }
  explicit operator bool() const { return child_ != nullptr; }
  // Killed at the end whatever happened; the watcher's pid is never among them (it ends by
  // itself once the program has gone).
  std::vector<pid_t> left_over;

 private:
  std::shared_ptr<ChildProcess> child_;
};

std::string running_of(const std::vector<std::pair<const char*, pid_t>>& started) {
  std::string names;
  for (const auto& [what, pid] : started)
    if (pid != 0 && process_running(pid)) names += std::string(names.empty() ? "" : ", ") + what;
  return names;
}

// The registered children `names` gives ("-before", ...) and their helpers, once told.
std::vector<std::pair<const char*, pid_t>> registered_children(const fs::path& dir,
                                                               std::initializer_list<const char*> names) {
  std::vector<std::pair<const char*, pid_t>> marked;
  for (const char* name : names) {
    marked.emplace_back(name, told_pid(dir / (std::string("registered") + name), name));
    marked.emplace_back(name, told_pid(dir / (std::string("registered-helper") + name), name));
  }
  return marked;
}

// What a program whose loop can fall silent starts: the recording and the teleoperation, each
// with its key file, and a registered child.
struct KeyedChildren {
  pid_t record = 0;
  pid_t teleop = 0;
  pid_t registered = 0;
};

// Those children once the program told them, left over for the program's end with the
// registered one's helper; nothing, and a failure, when they were not told within the bound.
std::optional<KeyedChildren> keyed_children(Program& program, const fs::path& dir) {
  if (auto started = wait_until([&] { return fs::exists(dir / "children"); }, kWaitBound, "the children's start");
      !started) {
    ADD_FAILURE() << started.message();
    return std::nullopt;
  }
  std::istringstream told(read_file(dir / "children"));
  KeyedChildren children;
  told >> children.record >> children.teleop >> children.registered;
  program.left_over = {children.record, children.teleop, children.registered,
                       told_pid(dir / "registered-helper", "the registered child's helper")};
  return children;
}

// The keys a key file holds, without the line's end.
std::string keys_of(const fs::path& file) {
  std::string text = read_file(file);
  while (!text.empty() && text.back() == '\n') text.pop_back();
  return text;
}

// What a crash leaves to the watcher: the registered child saved by its stop, the keyed ones gone.
void expect_stopped_as_after_a_crash(const fs::path& dir, const KeyedChildren& children) {
  EXPECT_TRUE(wait_until([&] { return fs::exists(dir / "saved"); }, kWaitBound, "the registered child's save"));
  EXPECT_TRUE(wait_until([&] { return running_of({{"record", children.record}, {"teleop", children.teleop}}).empty(); },
                         kWaitBound, "the keyed children stopped"));
}

// The program killed as a crash kills it: each registered child `names` gives ("-before", ...)
// saves by its own stop, and nothing marked is left.
void expect_a_kill_stops_each(Program& program, const fs::path& dir, std::initializer_list<const char*> names,
                              const std::vector<std::pair<const char*, pid_t>>& marked) {
  program->signal_group(SIGKILL);
  ASSERT_TRUE(program->wait_for(kWaitBound)) << "the program's end";
  for (const char* name : names)
    EXPECT_TRUE(wait_until([&] { return fs::exists(dir / (std::string("saved") + name)); }, kWaitBound,
                           fmt::format("the save of the child started {}", name + 1)));
  EXPECT_TRUE(wait_until([&] { return running_of(marked).empty(); }, kWaitBound, "everything marked gone"))
      << "still running: " << running_of(marked);
}

TEST(OrphanWatch, AKilledProgramLeavesNothingAndAGoodbyeLeavesOnlyWhatIsUnmarked) {
  struct Case {
    const char* what;
    const char* mode;
    bool killed;
  };
  const Case cases[] = {
      {"the program is killed", "killed", true},
      {"the program said goodbye", "goodbye", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    Program program(c.mode, dir.path());
    ASSERT_TRUE(program);
    const pid_t plain = told_pid(dir.path() / "children", "the program's child");
    const pid_t helper = told_pid(dir.path() / "helper", "its helper");
    const pid_t registered = told_pid(dir.path() / "registered", "the registered child");
    const pid_t registered_helper = told_pid(dir.path() / "registered-helper", "the registered child's helper");
    const pid_t unmarked = told_pid(dir.path() / "unmarked", "the unmarked process");
    const pid_t watcher = told_pid(dir.path() / "watcher", "the watcher");
    ASSERT_NE(watcher, 0) << "no watcher among the program's children";
    const std::vector<std::pair<const char*, pid_t>> marked = {{"the child", plain},
                                                               {"its helper", helper},
                                                               {"the registered child", registered},
                                                               {"the registered child's helper", registered_helper}};
    program.left_over = {plain, helper, registered, registered_helper, unmarked};
    ASSERT_EQ(running_of(marked), "the child, its helper, the registered child, the registered child's helper");

    if (c.killed) program->signal_group(SIGKILL);
    else write_now(dir.path() / "say-goodbye", "");
    ASSERT_TRUE(program->wait_for(kWaitBound)) << "the program's end";
    // The registered child's grace is ten minutes: its helper goes once the child has ended.
    EXPECT_TRUE(wait_until([&] { return running_of(marked).empty(); }, kWaitBound, "everything marked gone"))
        << "still running: " << running_of(marked);
    if (c.killed) {
      EXPECT_TRUE(fs::exists(dir.path() / "saved")) << "the registered child did not save through its own stop";
      // What it stopped, for the program that comes back: named as their spawns named them,
      // in the order they were started, and for this program's death only.
      const auto record = dir.path() / "record.json";
      ASSERT_TRUE(fs::exists(record)) << "no record of what the watcher stopped";
      const std::string kept = read_file(record);
      EXPECT_EQ(take_orphan_record(record, static_cast<pid_t>(program->pid()) + 1), std::nullopt) << kept;
      EXPECT_FALSE(fs::exists(record)) << "a record is read once";
      write_file(record, kept);
      // The kiosk's pause screen reads it as well, and leaves it for the studio that comes back.
      EXPECT_EQ(read_orphan_record(record, static_cast<pid_t>(program->pid())),
                (std::vector<std::string>{"the robot host", "the recording"}))
          << kept;
      EXPECT_TRUE(fs::exists(record)) << "the pause screen took the next studio's record";
      EXPECT_EQ(take_orphan_record(record, static_cast<pid_t>(program->pid())),
                (std::vector<std::string>{"the robot host", "the recording"}))
          << kept;
    } else {
      EXPECT_TRUE(wait_until([&] { return !process_running(watcher); }, kWaitBound, "the watcher's end"));
      EXPECT_FALSE(fs::exists(dir.path() / "stop")) << "a goodbye gives no child its kind's stop";
      EXPECT_TRUE(process_running(unmarked)) << "the goodbye took a process started unmarked";
      EXPECT_FALSE(fs::exists(dir.path() / "record.json")) << "a quit left a record of a death";
    }
  }
}

// A spawn the watcher was told of is watched until its child has exec'd, however long the
// spawn is held (a machine short of memory): past the watcher's first look, and also when no
// output pipe of the child tells that it is still on its way.
TEST(OrphanWatch, AKillDuringOrRightAfterASpawnStillStopsTheChildByItsOwnStop) {
  struct Case {
    const char* what;
    const char* mode;
    bool parked;  // the spawn is held between the closing of the program's descriptors and the exec
    std::chrono::seconds held;  // after the program's end, before the spawn goes on
  };
  const Case cases[] = {
      {"the kill comes while the child is being spawned", "parked", true, 0s},
      {"the spawn is held past the watcher's first look", "parked", true, 8s},
      {"the spawn of a child without output pipes is held past the first look", "parked-silent", true, 8s},
      {"the kill comes as soon as the spawn returned", "killed-at-spawn", false, 0s},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    if (c.parked) ASSERT_EQ(::mkfifo((dir.path() / "fifo").c_str(), 0600), 0);
    Program program(c.mode, dir.path());
    ASSERT_TRUE(program);
    if (c.parked) {
      pid_t parked = 0;
      ASSERT_TRUE(wait_until([&] { return (parked = parked_spawn_of(static_cast<pid_t>(program->pid()))) != 0; },
                             kWaitBound, "the spawned child held on the FIFO"));
      program.left_over.push_back(parked);
      program->signal_group(SIGKILL);
      ASSERT_TRUE(program->wait_for(kWaitBound)) << "the program's end";
      // The hold is the case itself: the child stays before its exec while the time passes.
      std::this_thread::sleep_for(c.held);
      // The child goes on to its exec only now, well after the watcher saw the program end.
      UniqueFd writer(::open((dir.path() / "fifo").c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC));
      ASSERT_TRUE(writer.valid()) << "the parked child reads the FIFO: " << std::strerror(errno);
    } else {
      ASSERT_TRUE(program->wait_for(kWaitBound)) << "the program's end";
    }
    const std::vector<std::pair<const char*, pid_t>> marked = {
        {"the registered child", told_pid(dir.path() / "registered", "the registered child's start")},
        {"its helper", told_pid(dir.path() / "registered-helper", "its helper's start")}};
    for (const auto& [what, pid] : marked) program.left_over.push_back(pid);
    EXPECT_TRUE(wait_until([&] { return fs::exists(dir.path() / "saved"); }, kWaitBound, "the recording's save"));
    EXPECT_TRUE(wait_until([&] { return running_of(marked).empty(); }, kWaitBound, "everything marked gone"))
        << "still running: " << running_of(marked);
  }
}

bool lock_free(const fs::path& file) {
  UniqueFd fd(::open(file.c_str(), O_RDWR | O_CLOEXEC));
  return fd.valid() && ::flock(fd.get(), LOCK_EX | LOCK_NB) == 0;
}

// A lock handed to a child stays held while the watcher stops it after the program died,
// also when the child closed its own copy: the watcher keeps one until its stops are over.
TEST(OrphanWatch, ALockTheChildHoldsOutlivesTheProgramUntilTheStopsAreOver) {
  TempDir dir;
  Program program("holds-lock", dir.path());
  ASSERT_TRUE(program);
  ASSERT_TRUE(wait_until([&] { return fs::exists(dir.path() / "registered"); }, kWaitBound, "the child's start"));
  const pid_t child = pid_from(read_file(dir.path() / "registered"));
  program.left_over = {child};
  ASSERT_FALSE(lock_free(dir.path() / "lock")) << "the program holds the lock";
  program->signal_group(SIGKILL);
  ASSERT_TRUE(program->wait_for(kWaitBound)) << "the program's end";
  ASSERT_TRUE(wait_until([&] { return fs::exists(dir.path() / "stop"); }, kWaitBound, "the child's stop"));
  EXPECT_FALSE(lock_free(dir.path() / "lock")) << "the lock was let go while the child was still being stopped";
  write_now(dir.path() / "release", "");
  EXPECT_TRUE(wait_until([&] { return fs::exists(dir.path() / "saved"); }, kWaitBound, "the child's save"));
  EXPECT_TRUE(wait_until([&] { return lock_free(dir.path() / "lock"); }, kWaitBound, "the lock let go once all is stopped"));
}

// The program's main loop falls silent (here the process is stopped, as a hang of the loop
// freezes it): the watcher lets go of the held keys, but leaves a stop already asked in a key
// file as it is. Once the loop beats again, a second silence lets go again. With a watchdog,
// a program silent past its bound is ended as a crash, and what it ran is stopped as after one.
TEST(OrphanWatch, ASilentMainLoopLetsGoOfTheKeysAndPastTheWatchdogEndsTheProgram) {
  struct Case {
    const char* what;
    const char* mode;
    bool ended;  // by the watchdog
  };
  const Case cases[] = {
      {"the loop falls silent", "beats", false},
      {"the loop stays silent past the watchdog's bound", "watchdog", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    Program program(c.mode, dir.path());
    ASSERT_TRUE(program);
    const auto children = keyed_children(program, dir.path());
    ASSERT_TRUE(children);
    const fs::path teleop_keys = dir.path() / "teleop-keys";
    const fs::path record_keys = dir.path() / "record-keys";

    for (int silence = 0; silence < (c.ended ? 1 : 2); ++silence) {
      SCOPED_TRACE(silence == 0 ? "the first silence" : "a silence after the loop beat again");
      write_now(teleop_keys, "[\"w\"]");
      ASSERT_TRUE(program->signal_group(SIGSTOP));
      // The record child comes first: once the teleoperation's keys are let go, its file was
      // looked at too.
      EXPECT_TRUE(wait_until([&] { return keys_of(teleop_keys) == "[]"; }, kWaitBound, "the held key let go"))
          << "the teleoperation's keys: " << keys_of(teleop_keys);
      EXPECT_EQ(keys_of(record_keys), "[\"escape\"]") << "the recording's stop was overwritten";
      if (c.ended) break;
      ASSERT_TRUE(program->signal_group(SIGCONT));
      // Beating again: nothing is let go while it does (a loaded machine may stall it once).
      ASSERT_TRUE(wait_until(
          [&] {
            write_now(teleop_keys, "[\"w\"]");
            std::this_thread::sleep_for(2 * kBeatSilence);
            return keys_of(teleop_keys) == "[\"w\"]";
          },
          kWaitBound, "the loop heard beating again"));
    }
    if (c.ended) {
      ASSERT_TRUE(program->wait_for(kWaitBound)) << "the silent program's end";
      expect_stopped_as_after_a_crash(dir.path(), *children);
    } else {
      EXPECT_FALSE(program->wait_for(0ms)) << "a program that beats again was ended";
      EXPECT_FALSE(fs::exists(dir.path() / "stop")) << "a silence stopped a child";
    }
  }
}

// Silence means nothing where no loop turns: before the loop's first beat, and once it ended in
// order. Past both bounds (the release's and the watchdog's) the held key is still held and the
// program still runs.
TEST(OrphanWatch, SilenceBeforeTheFirstBeatOrAfterTheLoopsOrderlyEndLetsGoOfNothing) {
  struct Case {
    const char* what;
    const char* mode;
  };
  const Case cases[] = {
      {"the loop has not beaten yet", "before-first-beat"},
      {"the loop ended in order", "loop-ended"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    Program program(c.mode, dir.path());
    ASSERT_TRUE(program);
    const pid_t teleop = told_pid(dir.path() / "children", "the teleoperation's start");
    program.left_over = {teleop};
    // Longer than the release's bound and the watchdog's three seconds: a watcher that counted
    // this silence would have acted on it by now.
    std::this_thread::sleep_for(4 * kBeatSilence);
    EXPECT_EQ(keys_of(dir.path() / "teleop-keys"), "[\"w\"]") << "the held key was let go";
    EXPECT_FALSE(program->wait_for(0ms)) << "the watchdog ended the program";
  }
}

// The watcher killed while the program lives: a new one takes over at once, and a kill of the
// program afterwards stops by their own stops both a child started before the first watcher
// died and one started after.
TEST(OrphanWatch, ADeadWatcherIsReplacedByOneThatKnowsWhatRuns) {
  TempDir dir;
  Program program("replaced", dir.path());
  ASSERT_TRUE(program);
  const pid_t first = told_pid(dir.path() / "watcher", "the first watcher");
  ASSERT_NE(first, 0);
  ASSERT_TRUE(signal_process(first, SIGKILL));
  const pid_t second = told_pid(dir.path() / "new-watcher", "the new watcher");
  EXPECT_NE(second, first);
  const auto marked = registered_children(dir.path(), {"-before", "-after"});
  for (const auto& [what, pid] : marked) program.left_over.push_back(pid);
  expect_a_kill_stops_each(program, dir.path(), {"-before", "-after"}, marked);
  // The new watcher was told where the record of a death goes.
  const auto record = dir.path() / "record.json";
  ASSERT_TRUE(fs::exists(record)) << "no record of what the new watcher stopped";
  EXPECT_EQ(take_orphan_record(record, static_cast<pid_t>(program->pid())), std::vector<std::string>{"the recording"});
}

// A losing program's first watcher killed once its executable is taken away ("-away"): no new
// one can start until the test puts it back. The first watcher's pid, 0 when that failed.
pid_t kill_the_watcher_with_its_executable_away(const fs::path& dir) {
  const pid_t first = told_pid(dir / "watcher", "the first watcher");
  if (first == 0) return 0;
  fs::rename(dir / "watcher-program", dir / "watcher-program-away");
  EXPECT_TRUE(signal_process(first, SIGKILL)) << "the first watcher's kill";
  return first;
}

// No new watcher can be started (its executable is gone for a while): the watch is lost, robot
// starts are refused, and the program tries each second, saying so once, until one starts. That
// one is told of what started before and while the watch was lost, and a start goes through.
TEST(OrphanWatch, AWatcherThatCannotBeReplacedIsTriedAgainAndRobotStartsWaitForIt) {
  TempDir dir;
  Program program("lost", dir.path());
  ASSERT_TRUE(program);
  const pid_t first = kill_the_watcher_with_its_executable_away(dir.path());
  ASSERT_NE(first, 0);
  ASSERT_TRUE(wait_until([&] { return fs::exists(dir.path() / "lost"); }, kWaitBound, "the watch reported lost"));
  const auto marked = registered_children(dir.path(), {"-before", "-meanwhile"});
  for (const auto& [what, pid] : marked) program.left_over.push_back(pid);
  EXPECT_EQ(read_file(dir.path() / "start-while-lost"),
            "Failed to start teleoperation: the studio's process watcher is not running, so nothing would stop this "
            "robot's programs should the studio die; try again in a moment.\n");
  // A few tries fail meanwhile; none of them may say so again, nor bring a watcher.
  std::this_thread::sleep_for(2500ms);
  EXPECT_FALSE(fs::exists(dir.path() / "new-watcher")) << "a watcher started with its executable gone";
  fs::rename(dir.path() / "watcher-program-away", dir.path() / "watcher-program");
  const pid_t second = told_pid(dir.path() / "new-watcher", "the new watcher");
  ASSERT_NE(second, 0);
  EXPECT_NE(second, first);
  EXPECT_EQ(read_file(dir.path() / "start-after"), "accepted\n");
  const std::string errors = read_file(dir.path() / "stderr");
  EXPECT_EQ(count_of(errors, "no new one could be started"), 1u) << errors;
  EXPECT_EQ(count_of(errors, "took over 2 running child(ren)"), 1u) << errors;
  expect_a_kill_stops_each(program, dir.path(), {"-before", "-meanwhile"}, marked);
}

// A first watcher that cannot start leaves the program no less watched than a lost one: robot
// starts are refused from the start, a watcher is tried each second, and the one that starts is
// told of what started meanwhile, which a kill then stops by its own stop.
TEST(OrphanWatch, AFirstWatcherThatCannotStartRefusesRobotStartsUntilOneStarts) {
  TempDir dir;
  Program program("no-first-watcher", dir.path());
  ASSERT_TRUE(program);
  ASSERT_TRUE(wait_until([&] { return fs::exists(dir.path() / "lost"); }, kWaitBound, "the start without a watcher"));
  const std::vector<std::pair<const char*, pid_t>> marked = {
      {"the child started meanwhile", told_pid(dir.path() / "registered-meanwhile", "the child started meanwhile")},
      {"its helper", told_pid(dir.path() / "registered-helper-meanwhile", "its helper")}};
  for (const auto& [what, pid] : marked) program.left_over.push_back(pid);
  EXPECT_EQ(read_file(dir.path() / "start-while-lost"),
            "Failed to start teleoperation: the studio's process watcher is not running, so nothing would stop this "
            "robot's programs should the studio die; try again in a moment.\n");
  // Put in place whole: a try never meets a half-copied executable.
  fs::copy_file(studio_invoke_path(), dir.path() / "watcher-program-copy");
  fs::rename(dir.path() / "watcher-program-copy", dir.path() / "watcher-program");
  ASSERT_NE(told_pid(dir.path() / "new-watcher", "the watcher started late"), 0);
  EXPECT_EQ(read_file(dir.path() / "start-after"), "accepted\n");
  const std::string errors = read_file(dir.path() / "stderr");
  EXPECT_EQ(count_of(errors, "could not be started"), 1u) << errors;
  EXPECT_EQ(count_of(errors, "started late and took over 1 running child(ren)"), 1u) << errors;
  expect_a_kill_stops_each(program, dir.path(), {"-meanwhile"}, marked);
}

// The first watcher dies while the main loop hangs (it is frozen first, so it lets go of nothing
// and ends nothing itself): the one that takes over counts the silence from the loop's last
// beat, not from a beat that never comes. It lets go of the held keys, leaves a recording's
// stop as it is, and under the watchdog ends the hung program as a crash.
TEST(OrphanWatch, AWatcherThatTakesOverFromADeadOneHearsTheSilenceAtOnce) {
  struct Case {
    const char* what;
    const char* mode;
    bool ended;  // by the watchdog
  };
  const Case cases[] = {
      {"the loop hangs as the watcher is replaced", "hangs", false},
      {"the loop hangs as the watcher is replaced, under the watchdog", "hangs-watchdog", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    Program program(c.mode, dir.path());
    ASSERT_TRUE(program);
    const pid_t first = told_pid(dir.path() / "watcher", "the first watcher");
    ASSERT_NE(first, 0);
    const auto children = keyed_children(program, dir.path());
    ASSERT_TRUE(children);
    ASSERT_TRUE(signal_process(first, SIGSTOP));
    write_now(dir.path() / "hang", "");
    ASSERT_TRUE(wait_until([&] { return fs::exists(dir.path() / "hung"); }, kWaitBound, "the loop's last beat"));
    ASSERT_TRUE(signal_process(first, SIGKILL));
    EXPECT_NE(told_pid(dir.path() / "new-watcher", "the watcher that took over"), first);
    EXPECT_TRUE(wait_until([&] { return keys_of(dir.path() / "teleop-keys") == "[]"; }, kWaitBound,
                           "the held key let go by the watcher that took over"))
        << "the teleoperation's keys: " << keys_of(dir.path() / "teleop-keys");
    EXPECT_EQ(keys_of(dir.path() / "record-keys"), "[\"escape\"]") << "the recording's stop was overwritten";
    if (!c.ended) continue;
    ASSERT_TRUE(program->wait_for(kWaitBound)) << "the hung program's end at the watchdog";
    expect_stopped_as_after_a_crash(dir.path(), *children);
  }
}

// A quit while the watch is lost ends the tries: from the goodbye on the watch no longer counts
// as lost, and a start is not refused for it.
TEST(OrphanWatch, AGoodbyeWhileTheWatcherIsLostEndsTheTries) {
  TempDir dir;
  Program program("lost-goodbye", dir.path());
  ASSERT_TRUE(program);
  ASSERT_NE(kill_the_watcher_with_its_executable_away(dir.path()), 0);
  ASSERT_TRUE(
      wait_until([&] { return fs::exists(dir.path() / "start-after"); }, kWaitBound, "the start after the goodbye"));
  // The quit stops its children itself; without a watcher here, the test does.
  for (const char* name : {"-before", "-meanwhile"})
    for (const char* file : {"registered", "registered-helper"})
      program.left_over.push_back(told_pid(dir.path() / (std::string(file) + name), std::string(file) + name));
  EXPECT_EQ(read_file(dir.path() / "start-after"), "accepted not lost\n");
  EXPECT_TRUE(program->wait_for(kWaitBound)) << "the program's end";
}

}  // namespace
}  // namespace studio
