/*
 * Writes shell scripts that play uv and the program it runs, and reads back the files they leave
 * under `runs`. For each run the uv script makes up a name, notes environment, folder and
 * arguments under it, then starts the program with that name in FAKE_UV_RUN; the program adds its
 * pid and marks under the same name. runs() counts a run once its .args file is there, which is
 * why the uv script puts that one in place last. The program's files come later still, so
 * wait_for_runs() has to succeed before a test relies on program_pid.
 */
#include "support/fake_uv.hpp"

#include <algorithm>
#include <fstream>
#include <sstream>
#include <thread>

#include <fmt/format.h>

#include "common/file_io.hpp"
#include "support/support.hpp"

namespace studio::test_support {
namespace fs = std::filesystem;

namespace {

// Makes one sh word of any text. A single quote cannot stand inside single quotes, so each one
// closes the word, adds an escaped quote and opens it again: it's becomes 'it'\''s'.
std::string quoted(const std::string& text) {
  std::string out = "'";
  for (char c : text) {
    if (c == '\'') out += "'\\''";
    else out.push_back(c);
  }
  return out + "'";
}

// The line goes to printf as an argument, not as its format, so percent signs and backslashes in
// it come out unchanged.
std::string print_lines(const std::vector<std::string>& lines, bool to_stderr = false) {
  std::string out;
  for (const auto& line : lines) out += "printf '%s\\n' " + quoted(line) + (to_stderr ? " >&2\n" : "\n");
  return out;
}

// The order of the parts matters: traps, helper and start lines, then the pid, then the output,
// then a loop of 50 ms ticks. Within a tick the stop request is looked at before `run_ticks`, so
// it wins when both fall due together.
std::string program_script(const fs::path& runs, const FakeProgram& p) {
  std::string s = "#!/bin/sh\n";
  s += "keyfile=''\nstopfile=''\n";
  // Cutting up to the first '=' keeps a path that has a '=' of its own. An option that was not
  // given leaves its variable empty, and the loop tests for that before it greps.
  s += "for a in \"$@\"; do case \"$a\" in --teleop_keyboard.input_state_path=*) keyfile=\"${a#*=}\";; "
       "--shutdown_event_path=*) stopfile=\"${a#*=}\";; esac; done\n";
  // The traps come before the pid is told, so a test that knows the pid can signal at once.
  if (!p.honour_interrupt) s += "trap '' INT\n";
  else s += std::string("trap 'echo Interrupted; ") + (p.interrupt_ends_uv ? "kill -INT $PPID; " : "") + "exit 130' INT\n";
  // Builtins only, as a program notes this in its own process: a stop kills whatever the
  // program starts while it goes, so a cat or mv run here could be killed half way.
  if (p.notes_keys_at_terminate)
    s += "trap 'k=; IFS= read -r k < \"$keyfile\"; printf %s \"$k\" > " + quoted(runs.string()) +
         "/\"$FAKE_UV_RUN.keys\"" + (p.ignore_terminate ? "" : "; exit 143") + "' TERM\n";
  else if (p.ignore_terminate) s += "trap '' TERM\n";
  if (p.ignore_broken_pipe) s += "trap '' PIPE\n";
  // A background job of a script leads no process group, so setsid need not fork and $! is the pid
  // of the sleep itself. With `helper_on_null` the echo stays inside the subshell, as only there
  // does $! name the helper.
  if (p.detached_helper)
    s += p.helper_on_null ? "(setsid sleep 1000 </dev/null >/dev/null 2>&1 & echo $! > " + quoted(runs.string()) +
                                "/\"$FAKE_UV_RUN.helper\")\n"
                          : "setsid sleep 1000 &\necho $! > " + quoted(runs.string()) + "/\"$FAKE_UV_RUN.helper\"\n";
  s += p.start_lines;
  // Told only after the start lines are through, so once wait_for_runs() succeeds they have run
  // and the helper's pid is noted. The output lines come after, and may not have been printed yet.
  s += "echo $$ > " + quoted(runs.string()) + "/\"$FAKE_UV_RUN.program\"\n";
  s += print_lines(p.stdout_lines);
  s += print_lines(p.stderr_lines, true);
  s += "i=0\nwhile :; do\n";
  if (p.honour_escape) {
    // The key file matches on "escape" with its double quotes anywhere in it, the stop file only
    // on a whole line reading stop. Either file may not exist yet, hence the discarded grep
    // errors.
    s += "  if { [ -n \"$keyfile\" ] && grep -q '\"escape\"' \"$keyfile\" 2>/dev/null; } || "
         "{ [ -n \"$stopfile\" ] && grep -qx stop \"$stopfile\" 2>/dev/null; }; then\n";
    s += print_lines(p.escape_lines);
    s += p.ending_lines;
    // With `escape_delay_ticks` 3, a saving line is printed three times, 50 ms apart; without one
    // the script sleeps 0.15 s in one go.
    if (p.escape_delay_ticks > 0 && p.saving_line)
      s += "    j=0\n    while [ \"$j\" -lt " + std::to_string(p.escape_delay_ticks) + " ]; do\n  " +
           print_lines({*p.saving_line}) + "      sleep 0.05\n      j=$((j+1))\n    done\n";
    else if (p.escape_delay_ticks > 0) s += "    sleep " + std::to_string(p.escape_delay_ticks * 0.05) + "\n";
    // Made after the delay, so a program killed while it was still saving leaves no mark.
    if (p.marks_saved) s += "    : > " + quoted(runs.string()) + "/\"$FAKE_UV_RUN.saved\"\n";
    s += p.saved_lines;
    s += "    exit " + std::to_string(p.escape_exit_code) + "\n  fi\n";
  }
  // The count goes up at the end of a tick: `run_ticks` 3 lets ticks 0, 1 and 2 print their tick
  // line and ends at the fourth check, while 0 ends before any tick line.
  if (p.run_ticks) {
    s += "  if [ \"$i\" -ge " + std::to_string(*p.run_ticks) + " ]; then\n";
    s += print_lines(p.final_lines);
    s += p.ending_lines;
    s += "    exit " + std::to_string(p.exit_code) + "\n  fi\n";
  }
  if (p.tick_line) s += "  " + print_lines({*p.tick_line});
  if (p.report_keys)
    s += "  cur=$(cat \"$keyfile\" 2>/dev/null)\n"
         "  if [ \"$cur\" != \"$last\" ]; then printf 'keys %s\\n' \"$cur\"; last=\"$cur\"; fi\n";
  s += "  i=$((i+1))\n  sleep 0.05\ndone\n";
  return s;
}

// Each part ends with a NUL, so empty arguments are kept, and bytes after the last NUL are
// dropped.
std::vector<std::string> split_nul(const std::string& bytes) {
  std::vector<std::string> parts;
  std::string current;
  for (char c : bytes) {
    if (c == '\0') {
      parts.push_back(current);
      current.clear();
    } else {
      current.push_back(c);
    }
  }
  return parts;
}

}  // namespace

FakeUv::FakeUv(fs::path dir, const FakeProgram& program) : dir_(std::move(dir)), uv_(dir_ / "uv") {
  fs::create_directories(dir_ / "runs");
  const std::string runs = quoted((dir_ / "runs").string());
  // A version query leaves no run behind. The run name starts with the time in nanoseconds, for
  // sorting, and ends with the script's pid. The third argument is the entry point, as in "run
  // --no-sync lerobot-replay", and picks program-lerobot-replay.sh if there is one. The exit after
  // the program keeps this shell alive as its parent, with a pid of its own.
  write_script(uv_,
               "#!/bin/sh\n"
               "if [ \"$1\" = --version ]; then echo 'uv 0.0.0 (fake)'; exit 0; fi\n"
               "run=\"$(date +%s%N)-$$\"\n"
               "env -0 > " + runs + "/\"$run.env\"\n"
               "pwd > " + runs + "/\"$run.cwd\"\n"
               "for a in \"$@\"; do printf '%s\\0' \"$a\"; done > " + runs + "/\"$run.args.tmp\"\n"
               "mv " + runs + "/\"$run.args.tmp\" " + runs + "/\"$run.args\"\n"
               "program=" + quoted((dir_ / "program").string()) + "-\"$3\".sh\n"
               "[ -f \"$program\" ] || program=" + quoted((dir_ / "program.sh").string()) + "\n"
               "FAKE_UV_RUN=\"$run\" /bin/sh \"$program\" \"$@\"\n"
               "exit $?\n");
  set_program(program);
}

void FakeUv::set_program(const FakeProgram& program) {
  // A new file moved over the old one: a program that is running keeps reading its own.
  fs::path next = dir_ / ("program.sh." + std::to_string(++generation_));
  write_script(next, program_script(dir_ / "runs", program));
  fs::rename(next, dir_ / "program.sh");
}

// Stays in force for later runs, whatever set_program() does afterwards. The entry point becomes
// part of a file name, so it must hold no slash.
void FakeUv::set_program_for(const std::string& entry_point, const FakeProgram& program) {
  fs::path next = dir_ / ("program.sh." + std::to_string(++generation_));
  write_script(next, program_script(dir_ / "runs", program));
  fs::rename(next, dir_ / ("program-" + entry_point + ".sh"));
}

std::vector<FakeUvRun> FakeUv::runs() const {
  std::vector<std::string> stems;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(dir_ / "runs", ec)) {
    auto name = entry.path().filename().string();
    // A record still being written ends in .args.tmp and is passed over.
    if (name.ends_with(".args")) stems.push_back(name.substr(0, name.size() - 5));
  }
  // Sorting as text gives the order in time because the nanosecond counts have equally many
  // digits.
  std::sort(stems.begin(), stems.end());
  std::vector<FakeUvRun> runs;
  for (const auto& stem : stems) {
    FakeUvRun run;
    run.uv_pid = static_cast<pid_t>(std::stol(stem.substr(stem.find('-') + 1)));
    run.args = split_nul(read_file(dir_ / "runs" / (stem + ".args")));
    for (const auto& entry : split_nul(read_file(dir_ / "runs" / (stem + ".env")))) {
      auto eq = entry.find('=');
      if (eq != std::string::npos) run.env[entry.substr(0, eq)] = entry.substr(eq + 1);
    }
    run.cwd = read_file(dir_ / "runs" / (stem + ".cwd"));
    if (!run.cwd.empty() && run.cwd.back() == '\n') run.cwd.pop_back();
    std::string pid = read_file(dir_ / "runs" / (stem + ".program"));
    // The shell creates the file before echo fills it; an empty one means the pid is not known
    // yet.
    if (!pid.empty()) run.program_pid = static_cast<pid_t>(std::stol(pid));
    std::string helper = read_file(dir_ / "runs" / (stem + ".helper"));
    if (!helper.empty()) run.helper_pid = static_cast<pid_t>(std::stol(helper));
    run.saved = fs::exists(dir_ / "runs" / (stem + ".saved"));
    // An empty value says that TERM came while the key file held nothing, no value that it left no
    // note.
    if (fs::exists(dir_ / "runs" / (stem + ".keys"))) run.keys_at_terminate = read_file(dir_ / "runs" / (stem + ".keys"));
    runs.push_back(std::move(run));
  }
  return runs;
}

// Every recorded run must have told its pid, not just the first `count`. The pid files stay, so
// programs that have ended count too.
bool FakeUv::wait_for_runs(std::size_t count, std::chrono::milliseconds timeout) const {
  return eventually(
      [&] {
        auto all = runs();
        return all.size() >= count &&
               std::all_of(all.begin(), all.end(), [](const FakeUvRun& r) { return r.program_pid.has_value(); });
      },
      timeout);
}

std::string append_line_to(const fs::path& file, const std::string& line) {
  return "printf '%s\\n' " + quoted(line) + " >> " + quoted(file.string()) + "\n";
}

// The loop has no bound of its own. Among the start lines it also holds back the pid, and with it
// wait_for_runs().
std::string wait_for_file(const fs::path& file) {
  return "while [ ! -e " + quoted(file.string()) + " ]; do sleep 0.05; done\n";
}

std::string running_processes_of(const std::vector<FakeUvRun>& runs) {
  std::string running;
  auto note = [&](const char* what, std::optional<pid_t> pid) {
    if (pid && process_running(*pid)) running += fmt::format("{}{} {}", running.empty() ? "" : ", ", what, *pid);
  };
  for (const auto& run : runs) {
    note("uv", run.uv_pid);
    note("program", run.program_pid);
    note("helper", run.helper_pid);
  }
  return running;
}

// Arguments are joined by blanks before the search, so `text` may span several, as "sleep 1000"
// does. A process that goes away during the scan reads as empty or not running.
std::vector<pid_t> processes_mentioning(const std::string& text) {
  std::vector<pid_t> found;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator("/proc", ec)) {
    const std::string name = entry.path().filename().string();
    if (name.empty() || !std::all_of(name.begin(), name.end(), ::isdigit)) continue;
    std::string cmdline = read_process_file(entry.path() / "cmdline").value_or(std::string());
    std::replace(cmdline.begin(), cmdline.end(), '\0', ' ');
    pid_t pid = static_cast<pid_t>(std::stol(name));
    if (cmdline.find(text) != std::string::npos && process_running(pid)) found.push_back(pid);
  }
  return found;
}

// The condition is tried before the clock, so a zero timeout still checks once and the last sleep
// is followed by a final try.
bool eventually(const std::function<bool()>& condition, std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (true) {
    if (condition()) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

// The result points into `runs`, so the caller must keep that vector alive and unchanged while
// using it.
const FakeUvRun* run_of(const std::vector<FakeUvRun>& runs, const std::string& entry_point) {
  for (const auto& run : runs)
    if (run.args.size() > 2 && run.args[2] == entry_point) return &run;
  return nullptr;
}

}  // namespace studio::test_support
