#pragma once
// The debug form of a number of seconds, as the inference start line shows its duration.
#include <optional>
#include <string>

namespace studio {

// Always with a fractional part ("30.0"); very large or very small magnitudes in exponent form
// ("1e16", "1.5e-5").
std::string seconds_debug_text(double seconds);

// "Some(30.0)" or "None".
std::string optional_seconds_debug_text(const std::optional<double>& seconds);

}  // namespace studio
