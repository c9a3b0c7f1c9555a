#pragma once
// How a child is stopped should the program die without a quit, given with its spawn so the
// watcher knows it from the moment the child exists.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "common/json.hpp"

namespace studio {

struct OrphanStop {
  // Written first: a stop request the child watches for.
  struct File {
    std::filesystem::path path;
    std::string content;
    int flags = 0;  // open flags besides O_WRONLY (O_TRUNC, O_CREAT | O_EXCL, ...)
  };
  std::optional<File> file;
  // Sent to a loopback UDP port first; `time_field` of the object is set to the time of
  // sending in milliseconds since the epoch.
  struct Datagram {
    std::uint16_t port = 0;
    Json payload;
    std::string time_field;
  };
  std::optional<Datagram> datagram;
  // Sent to the child's own children (what uv runs); 0 for none.
  int children_signal = 0;
  // What lets go of the keys the child is fed, sent when the program's main loop falls silent
  // (it hangs, or is stopped) and the child runs on: silence must not leave a key held.
  std::optional<File> release_file;
  std::optional<Datagram> release_datagram;
  // How long the tree may take to end by itself before it is killed; zero: TERM at once and
  // KILL after the watcher's short grace, as for children nobody registered.
  std::chrono::milliseconds grace{0};
};

}  // namespace studio
