#pragma once
// Random parts of file names (temporary files, per-session files), so two writers never pick
// the same name.
#include <cstddef>
#include <string>

namespace studio {

// `length` characters of [a-z0-9], drawn from the system's random source.
std::string random_name(std::size_t length = 12);

}  // namespace studio
