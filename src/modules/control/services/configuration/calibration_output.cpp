// Pure parts of running the calibration programs: command lines, output decoding, log lines
// and the output checks.
#include <string>

#include <fmt/format.h>

#include "common/text.hpp"
#include "modules/control/services/configuration/calibration_programs.hpp"
#include "modules/control/services/session/robot_operations.hpp"
#include "services/log/log_service.hpp"

namespace studio::CalibrationService {

namespace {

// Cuts blanks at the end but keeps the indentation: for "  ab  " the core "ab" starts at 2, so the
// first 4 characters, "  ab", are returned. A blank line gives an empty string.
std::string trim_end(std::string_view line) {
  std::string trimmed = trim_unicode_whitespace(line);
  if (trimmed.empty()) return trimmed;
  // The text is valid UTF-8 here, so the trimmed core first occurs right after the leading blanks.
  std::size_t start = line.find(trimmed);
  return std::string(line.substr(0, start + trimmed.size()));
}

// Lines at "\n" (one "\r" before it dropped), trailing white space removed, empty ones dropped.
std::vector<std::string> output_lines(std::string_view text) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  // The bound includes the size itself, so text that ends in a newline takes one last pass over an
  // empty piece, which is dropped, and leaves through the break. For example, "a\r\n\n b" gives
  // "a" and " b".
  while (start <= text.size()) {
    std::size_t end = text.find('\n', start);
    std::string_view line = text.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    if (end != std::string_view::npos && line.ends_with('\r')) line.remove_suffix(1);
    std::string kept = trim_end(line);
    if (!kept.empty()) lines.push_back(std::move(kept));
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  return lines;
}

bool contains(std::string_view haystack, std::string_view needle) {
  return haystack.find(needle) != std::string_view::npos;
}

// Searches from the end because Python prints the exception's type and message after its stack
// frames. With a last line "ValueError: x", that line is returned at once, in its original case.
// Nothing is returned when every line starts with a skipped prefix.
std::optional<std::string> python_exception_line(std::string_view combined) {
  // These must stay in lower case, since they are compared with a lowercased and trimmed line.
  static constexpr std::string_view kSkipped[] = {
      "traceback (most recent call last):", "exception in thread", "during handling of the above exception",
      "raise ", "file \"", "^"};
  auto lines = output_lines(combined);
  for (auto it = lines.rbegin(); it != lines.rend(); ++it) {
    std::string line = trim_unicode_whitespace(*it);
    if (line.empty()) continue;
    std::string lower = ascii_lowercase(line);
    bool skipped = false;
    for (auto prefix : kSkipped) skipped = skipped || lower.starts_with(prefix);
    if (!skipped) return line;
  }
  return std::nullopt;
}

}  // namespace

std::vector<std::string> remote_calibration_command_args(std::string_view nickname, bool full_reset) {
  // Name and value share one argument, so a value with a space or a leading dash is not taken for
  // another option.
  std::vector<std::string> args{"run", "--no-sync", "tandrell-calibrate", "--id=" + robot_key(nickname)};
  // The two flags go together; without a full reset neither is passed.
  if (full_reset) {
    args.emplace_back("--full-reset");
    args.emplace_back("--yes");
  }
  return args;
}

std::vector<std::string> desktop_teleop_calibration_command_args(std::string_view left_port,
                                                                 std::string_view right_port) {
  // Blanks around a port are removed, so " COM3 " becomes "--left-arm-port=COM3". An empty port
  // still yields the option, with nothing after the equals sign.
  return {"run", "--no-sync", "tandrell-teleop-calibrate", "--left-arm-port=" + trim_unicode_whitespace(left_port),
          "--right-arm-port=" + trim_unicode_whitespace(right_port)};
}

// Returns stdout first, then stderr. A stream of nothing but white space becomes empty, which the
// choice of error detail in validate_calibration_command_output relies on.
std::pair<std::string, std::string> decode_output_text(const CapturedOutput& output) {
  return {trim_unicode_whitespace(lossy_utf8(output.stdout_bytes)),
          trim_unicode_whitespace(lossy_utf8(output.stderr_bytes))};
}

// The separator tells a stream's first line from those that follow: label "cal", stream "stdout"
// and text "a\nb" give "cal stdout: a" and "cal stdout | b". Empty text gives no lines, so a
// silent stream leaves no trace in the log.
std::vector<std::string> format_process_output_log_lines(std::string_view label, std::string_view stream,
                                                         std::string_view text) {
  std::vector<std::string> out;
  if (text.empty()) return out;
  for (const auto& line : output_lines(text))
    out.push_back(fmt::format("{} {}{}{}", label, stream, out.empty() ? ": " : " | ", line));
  return out;
}

void write_process_output_logs(Application& app, std::string_view label, const CapturedOutput& output) {
  auto [out_text, err_text] = decode_output_text(output);
  // The pairs refer to the decoded strings without copying them. All stdout lines are written
  // before the stderr lines, so the log does not show how the two were interleaved, and a failed
  // log write is ignored.
  for (const auto& [stream, text] : {std::pair<std::string_view, const std::string&>{"stdout", out_text},
                                     std::pair<std::string_view, const std::string&>{"stderr", err_text}})
    for (const auto& line : format_process_output_log_lines(label, stream, text))
      (void)LogService::write_app_log_line(app, kRobotActionsLog, kCalibrationLogPrefix, line);
}

// Returns the error message, or nothing when the run passed. A successful exit is not enough,
// because the text is then searched for reported failures.
std::optional<std::string> validate_calibration_command_output(const CapturedOutput& output) {
  auto [out_text, err_text] = decode_output_text(output);
  if (!output.success()) {
    // The most telling source wins: stderr, then stdout, then the exit code, then the signal, with
    // -1 if there is none. Exit code 2 with both streams empty gives "exit status 2".
    std::string detail = !err_text.empty()  ? err_text
                         : !out_text.empty() ? out_text
                         : output.exit_code  ? fmt::format("exit status {}", *output.exit_code)
                                             : fmt::format("exit status {}", output.signal.value_or(-1));
    return "Calibration command failed: " + detail;
  }
  // Since stderr comes last, the backward search for the exception line meets it first.
  std::string combined = out_text + "\n" + err_text;
  std::string lower = ascii_lowercase(combined);
  if (contains(lower, "does not support auto-calibration"))
    return std::string("Calibration command reported that this device does not support auto-calibration.");
  // An exception in a Python worker thread need not change the exit code, so it has to be found in
  // the text.
  if (contains(lower, "exception in thread") || contains(lower, "traceback (most recent call last):")) {
    if (auto line = python_exception_line(combined))
      return "Calibration command reported a Python exception: " + *line;
    return std::string("Calibration command reported a Python exception. Check logs for details.");
  }
  return std::nullopt;
}

}  // namespace studio::CalibrationService
