#!/usr/bin/env bash
# Builds the studio and starts it in desktop mode. Without a display it says so and runs
# under a virtual one (Xvfb).
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
cd "$root"

bash scripts/install-deps.sh
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build -j "$(nproc)" --target halvex-studio

if [ -z "${DISPLAY:-}" ] && [ -z "${WAYLAND_DISPLAY:-}" ]; then
  echo "No display found (DISPLAY and WAYLAND_DISPLAY are unset): starting the studio under a virtual display (Xvfb)."
  exec xvfb-run -a -s "-screen 0 1920x1080x24" ./build/halvex-studio "$@"
fi
exec ./build/halvex-studio "$@"
