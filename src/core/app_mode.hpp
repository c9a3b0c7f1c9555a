#pragma once

namespace studio {

// Shared state: which mode the program started in.
struct AppMode {
  bool kiosk = false;
};

}  // namespace studio
