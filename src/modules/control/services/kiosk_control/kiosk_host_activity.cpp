/*
 * Decides whether a robot host runs by asking the registry first and, if nothing is busy there,
 * searching the process table. The search takes candidate pids from pgrep and keeps those whose
 * /proc entries show this user's id, a command line that runs the host, and a start time. Pid and
 * start time together identify a process, so a caller can check a found host again before
 * signalling it. The yes-or-no answer is cached in the shared state under its own mutex.
 */
#include "modules/control/services/kiosk_control/kiosk_host_activity.hpp"

#include <unistd.h>

#include <charconv>
#include <fstream>
#include <iterator>
#include <mutex>
#include <sstream>

#include "common/file_io.hpp"
#include "common/text.hpp"
#include "services/process/program_runner.hpp"

namespace studio {
namespace {

// A process may end at any moment, so a failed read becomes empty text, which every caller here
// takes as "no match".
std::string read_proc_file(std::uint32_t pid, const char* name) {
  return read_process_file("/proc/" + std::to_string(pid) + "/" + name).value_or(std::string());
}

std::string base_name(std::string_view path) {
  auto slash = path.rfind('/');
  return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

bool is_interpreter(const std::string& name) {
  return name == "sh" || name == "bash" || name == "dash" || name.starts_with("python");
}

// The whole trimmed line must be a number that fits 32 bits: "+42" gives 42, while "12a", "-5" and
// an empty line give nothing.
std::optional<std::uint32_t> parse_pid(std::string_view line) {
  std::string text = trim_unicode_whitespace(line);
  std::string_view digits = text;
  if (digits.starts_with('+')) digits.remove_prefix(1);
  std::uint32_t value = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  if (ec != std::errc() || end != digits.data() + digits.size() || digits.empty()) return std::nullopt;
  return value;
}

std::optional<std::string> start_time_of(std::uint32_t pid) {
  std::string stat = read_proc_file(pid, "stat");
  // The name in parentheses may itself hold spaces or ')', so fields are counted from the last
  // ')'.
  auto close = stat.rfind(')');
  if (close == std::string::npos) return std::nullopt;
  std::istringstream fields(stat.substr(close + 2));
  std::string field;
  // Fields after the name start at the third (state); the start time is the 22nd.
  for (int i = 3; i <= 22; ++i)
    if (!(fields >> field)) return std::nullopt;
  return field;
}

bool owned_by_us(std::uint32_t pid) {
  std::string status = read_proc_file(pid, "status");
  auto at = status.find("\nUid:");
  if (at == std::string::npos) return false;
  std::istringstream fields(status.substr(at + 5));
  unsigned long real = 0;
  return static_cast<bool>(fields >> real) && real == ::geteuid();
}

}  // namespace

// For "python3", "-u", "/opt/bin/tandrell-host" the option is skipped and the script's base name
// matches; "vim tandrell-host" fails at the interpreter test.
bool KioskHostService::runs_host_program(std::string_view cmdline) {
  std::vector<std::string> words;
  std::size_t start = 0;
  while (start < cmdline.size()) {
    auto nul = cmdline.find('\0', start);
    if (nul == std::string_view::npos) nul = cmdline.size();
    words.emplace_back(cmdline.substr(start, nul - start));
    start = nul + 1;
  }
  if (words.empty()) return false;
  if (base_name(words[0]) == kHostProgram) return true;
  if (!is_interpreter(base_name(words[0]))) return false;
  // The script is the first word that is not an option of the interpreter.
  for (std::size_t i = 1; i < words.size(); ++i) {
    if (words[i].starts_with('-')) {
      if (words[i] == "-c" || words[i] == "-m") return false;
      continue;
    }
    return base_name(words[i]) == kHostProgram;
  }
  return false;
}

std::expected<std::vector<KioskHostService::ExternalHost>, std::string> KioskHostService::find_external_kiosk_hosts() {
  RunOptions options;
  options.spawn.argv = {"pgrep", "-u", std::to_string(::geteuid()), "-f", std::string(kHostProgram)};
  options.timeout = std::chrono::seconds(5);
  auto output = ProgramRunner::run(std::move(options));
  if (!output) return std::unexpected("Failed to run pgrep: " + output.error());
  const auto self = static_cast<std::uint32_t>(::getpid());
  std::vector<ExternalHost> hosts;
  std::istringstream lines(lossy_utf8(output->stdout_text));
  for (std::string line; std::getline(lines, line);) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    auto pid = parse_pid(line);
    if (!pid || *pid == self || *pid == 0) continue;
    if (!owned_by_us(*pid) || !runs_host_program(read_proc_file(*pid, "cmdline"))) continue;
    auto started = start_time_of(*pid);
    // Without a start time the process could not be recognised later, so it is dropped.
    if (!started) continue;
    hosts.push_back({*pid, *started});
  }
  return hosts;
}

bool KioskHostService::still_same_host(const ExternalHost& host) {
  auto started = start_time_of(host.pid);
  // An exec keeps both pid and start time, so the command line is checked again too.
  return started && *started == host.start_time && runs_host_program(read_proc_file(host.pid, "cmdline"));
}

bool KioskHostService::has_external_kiosk_host_process() {
  auto hosts = find_external_kiosk_hosts();
  // A failed search counts as no host found.
  return hosts && !hosts->empty();
}

bool KioskHostService::is_any_kiosk_host_active(KioskHostProcess& state) {
  if (state.any_busy()) return true;
  const auto now = std::chrono::steady_clock::now();
  {
    std::lock_guard lock(state.external_cache_mutex);
    if (state.external_cache && now - state.external_cache->first < state.host_timings.external_check_cache)
      return state.external_cache->second;
  }
  // The search runs unlocked so that other callers are not held up by pgrep; two may search at
  // once, and the last to finish sets the cache.
  bool found = has_external_kiosk_host_process();
  std::lock_guard lock(state.external_cache_mutex);
  state.external_cache = std::make_pair(now, found);
  return found;
}

}  // namespace studio
