/*
 * Formats seconds as the shortest decimal text that reads back as the same double, then adjusts
 * the to_chars output to the debug form.
 */
#include "modules/control/services/remote_control/duration_text.hpp"

#include <charconv>
#include <cmath>
#include <system_error>

namespace studio {
namespace {

// Without a precision argument, to_chars writes the fewest digits that restore the value exactly.
// A text that does not fit the buffer comes back empty.
std::string to_text(double value, std::chars_format format) {
  char buffer[512];
  auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, value, format);
  if (ec != std::errc()) return {};
  return std::string(buffer, end);
}

}  // namespace

std::string seconds_debug_text(double seconds) {
  if (!std::isfinite(seconds)) return std::isnan(seconds) ? "NaN" : (seconds > 0 ? "inf" : "-inf");
  double magnitude = std::fabs(seconds);
  // Zero is kept out of the exponent form, since it is also below 1e-4.
  if (magnitude != 0.0 && (magnitude >= 1e16 || magnitude < 1e-4)) {
    // to_chars writes "1.5e-05" / "1e+16"; the debug form has neither padding nor plus sign.
    std::string text = to_text(seconds, std::chars_format::scientific);
    auto e = text.find('e');
    std::string mantissa = text.substr(0, e);
    // For "1.5e-05" this is "-05"; the sign is noted and removed, the padding zero dropped, and
    // "1.5e-5" put together again.
    std::string exponent = text.substr(e + 1);
    bool negative = !exponent.empty() && exponent.front() == '-';
    if (!exponent.empty() && (exponent.front() == '-' || exponent.front() == '+')) exponent.erase(0, 1);
    while (exponent.size() > 1 && exponent.front() == '0') exponent.erase(0, 1);
    return mantissa + "e" + (negative ? "-" : "") + exponent;
  }
  std::string text = to_text(seconds, std::chars_format::fixed);
  // A whole number comes out of to_chars bare: "30" becomes "30.0".
  if (text.find('.') == std::string::npos) text += ".0";
  return text;
}

std::string optional_seconds_debug_text(const std::optional<double>& seconds) {
  return seconds ? "Some(" + seconds_debug_text(*seconds) + ")" : "None";
}

}  // namespace studio
