#pragma once
// What tells two serial port texts apart. A port is the device it opens, however it is reached:
// a second device node of the same device, a hard link, a bind mount or a /dev/serial/by-id
// link are one port. Only a text without "/" ("COM5") is compared as written.
//
// A port is held by every name below, within the program and across programs (the port lock
// files are named after them), so the names depend only on the machine, never on the program:
// - the device it opens now: a character or block device by its type and device number, any
//   other existing file by its file system and inode;
// - the path it resolves to, its links followed as far as they go: a dangling by-id link is
//   the path it names, so a start made before the device appears there and one made after it
//   still meet on that path.
#include <string>
#include <vector>

namespace studio {

// The names `port` is held by; distinct kinds of names never equal each other.
std::vector<std::string> serial_port_identities(const std::string& port);

}  // namespace studio
