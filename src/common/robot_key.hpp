#pragma once
#include <string>
#include <string_view>

namespace studio {

// The robot a nickname names: white space of every kind around it and leading at signs
// removed until nothing more goes ("@ arm", " @@arm\t" and "@\u00a0arm" are "arm"). Empty for
// a nickname that names no robot ("", "@", "@ @"), which every kind refuses as it refuses a
// blank one. The one place that says so: registries, locks and the kinds all key by it.
std::string robot_key(std::string_view nickname);

// What tells two robots' nicknames apart where a person picks one: the key of the nickname
// folded for compatibility and case ("Arm", "ARM" and "\uff21rm" are one with "arm"). The add
// form's check (frontend/shared/robots/nicknames.ts) follows the same rule.
std::string nickname_identity(std::string_view nickname);

// A nickname that shows no robot's name: nothing but blanks, at signs, invisible characters,
// combining marks with nothing to mark and the blank braille pattern.
bool names_no_robot(std::string_view nickname);

}  // namespace studio
