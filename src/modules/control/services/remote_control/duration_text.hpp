#pragma once
// How run durations are written: on the program's command line, and in the start lines of the
// rollout and inference logs.
#include <optional>
#include <string>

namespace studio {

// Shortest decimal that reads back as the same double, never with an exponent, and without a
// fractional part when whole: 60 -> "60", 12.5 -> "12.5".
std::string duration_argument_text(double seconds);

// The debug form of a number of seconds: always with a fractional part ("30.0"); very large or
// very small magnitudes in exponent form ("1e16", "1.5e-5").
std::string seconds_debug_text(double seconds);

// "Some(30.0)" or "None".
std::string optional_seconds_debug_text(const std::optional<double>& seconds);

}  // namespace studio
