#pragma once
// A stand-in for `uv run --no-sync <library program> ...`: a shell script named uv that
// answers "--version", records every run (arguments, environment, process ids) and starts a
// second script as its child, the "library program", which prints what the test asks for,
// watches the key-state file for "escape" and exits as told. The program is uv's child, as
// the real library program is, so stopping a process tree and interrupting the program can
// be observed on it.
#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "support/process_state.hpp"

namespace studio::test_support {

struct FakeProgram {
  std::vector<std::string> stdout_lines;  // printed at start, in order
  std::vector<std::string> stderr_lines;  // printed after the standard-output lines
  // Printed on standard output at every tick while the program runs.
  std::optional<std::string> tick_line;
  // Ticks of 50 ms before the program ends by itself; nullopt runs until stopped.
  std::optional<int> run_ticks;
  int exit_code = 0;
  std::vector<std::string> final_lines;  // printed before a natural end

  // The key-state file (from --teleop_keyboard.input_state_path=) holding "escape", or the
  // stop-request file (from --shutdown_event_path=) holding "stop", ends the program with
  // `escape_exit_code` after `escape_lines`.
  bool honour_escape = true;
  int escape_exit_code = 0;
  std::vector<std::string> escape_lines;
  // Ticks of 50 ms the program goes on after seeing "escape" (saving its dataset).
  int escape_delay_ticks = 0;
  // Printed on standard output at every one of those ticks, as a library reports its save.
  std::optional<std::string> saving_line;

  // SIGINT ends the program with 130 after printing "Interrupted"; false ignores it.
  bool honour_interrupt = true;
  // With honour_interrupt: the program passes the SIGINT on to uv, which dies of it, as a
  // runner that ends with its program's interrupt does.
  bool interrupt_ends_uv = false;
  // SIGTERM is ignored by the program (uv itself still dies of it).
  bool ignore_terminate = false;
  // At SIGTERM the program notes what the key-state file holds (FakeUvRun::keys_at_terminate,
  // to be read once the program has ended).
  bool notes_keys_at_terminate = false;
  // Prints "keys <content of the key-state file>" whenever that content changes.
  bool report_keys = false;
  // A write to a closed pipe fails instead of ending the program, as for a program whose
  // reader died.
  bool ignore_broken_pipe = false;
  // On "escape" (or "stop") the program leaves FakeUvRun::saved behind before it ends: what it
  // captured was saved.
  bool marks_saved = false;
  // Starts `setsid sleep 1000` in the background first: a helper that left the group for a
  // session of its own (FakeUvRun::helper_pid).
  bool detached_helper = false;
  // Shell lines the program runs at its start (helpers of any shape), and as it ends by itself
  // or begins saving on "escape" (a helper started while it saves). $FAKE_UV_RUN names the run.
  std::string start_lines;
  std::string ending_lines;
  // Shell lines the program runs once it has saved on "escape", just before it exits.
  std::string saved_lines;
  // That helper is started by a subshell that ends at once, its streams on /dev/null: neither
  // a parent in the program's tree nor a pipe of the program's leads to it.
  bool helper_on_null = false;
};

struct FakeUvRun {
  pid_t uv_pid = 0;
  std::vector<std::string> args;  // after the program name
  std::map<std::string, std::string> env;
  std::string cwd;
  std::optional<pid_t> program_pid;
  std::optional<pid_t> helper_pid;  // with FakeProgram::detached_helper
  bool saved = false;               // with FakeProgram::marks_saved
  // With FakeProgram::notes_keys_at_terminate, once a TERM came.
  std::optional<std::string> keys_at_terminate;
};

// The first run of a library entry point (`uv run <entry point> ...`), or null.
const FakeUvRun* run_of(const std::vector<FakeUvRun>& runs, const std::string& entry_point);

class FakeUv {
 public:
  // Writes uv and the program into `dir` (created); runs are recorded under `dir`/runs.
  explicit FakeUv(std::filesystem::path dir, const FakeProgram& program = {});

  // Replaces the program for later runs (running ones keep theirs).
  void set_program(const FakeProgram& program);
  // The program for runs of one entry point ("lerobot-replay"), before the general one.
  void set_program_for(const std::string& entry_point, const FakeProgram& program);

  const std::filesystem::path& uv() const { return uv_; }
  const std::filesystem::path& dir() const { return dir_; }

  // Every run that got as far as recording itself, oldest first.
  std::vector<FakeUvRun> runs() const;
  // Waits until at least `count` runs have started their program.
  bool wait_for_runs(std::size_t count, std::chrono::milliseconds timeout) const;

 private:
  std::filesystem::path dir_;
  std::filesystem::path uv_;
  int generation_ = 0;
};

// Shell lines for a fake's start, ending or saved lines: one that appends `line` to `file`
// (fakes noting where they got, in the order they got there), and one that waits until `file`
// exists (a fake the test lets go on).
std::string append_line_to(const std::filesystem::path& file, const std::string& line);
std::string wait_for_file(const std::filesystem::path& file);
// The processes of the runs (uv, program, helper) that still run, as "uv 123" words; empty
// when none is left.
std::string running_processes_of(const std::vector<FakeUvRun>& runs);
// Ids of running processes whose command line mentions `text` (the fake's directory).
std::vector<pid_t> processes_mentioning(const std::string& text);
// Polls `condition` every 10 ms until it holds or the time runs out.
bool eventually(const std::function<bool()>& condition, std::chrono::milliseconds timeout);

}  // namespace studio::test_support
