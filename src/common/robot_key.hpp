#pragma once
#include <string>
#include <string_view>

namespace studio {

// The robot a nickname names: white space of every kind around it and leading at signs
// removed until nothing more goes ("@ arm", " @@arm\t" and "@\u00a0arm" are "arm"). Empty for
// a nickname that names no robot ("", "@", "@ @"), which every kind refuses as it refuses a
// blank one. The one place that says so: registries, locks and the kinds all key by it.
std::string robot_key(std::string_view nickname);

}  // namespace studio
