#!/usr/bin/env bash
# Browser tests of the real window: starts a virtual display (Xvfb) and drives the real
# executables over WebDriver (WebKitWebDriver) from tests/window. Runs inside a private
# network namespace with only loopback up. Screenshots and program output of failed tests
# land in build/window-test-artifacts.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
build="${STUDIO_BUILD_DIR:-$root/build}"
export STUDIO_BUILD_DIR="$build"

if [ "${STUDIO_IN_NETNS:-}" != 1 ]; then
  for exe in halvex-studio halvex-studio-window-test halvex-studio-app-window-test; do
    if [ ! -x "$build/$exe" ]; then
      echo "test-window: $build/$exe is missing; build first (cmake --build build)" >&2
      exit 1
    fi
  done
  # The WebDriver client is installed before the network goes away.
  lock="$root/tests/window/package-lock.json"
  stamp="$root/tests/window/node_modules/.lock-stamp"
  if [ ! -f "$stamp" ] || ! cmp -s "$lock" "$stamp"; then
    (cd "$root/tests/window" && npm ci --no-audit --no-fund)
    cp "$lock" "$stamp"
  fi
  exec "$root/scripts/netns-run.sh" "$0" "$@"
fi

rm -rf "$build/window-test-artifacts"
work="$(mktemp -d)"
servers=()
cleanup() {
  for pid in "${servers[@]}"; do kill "$pid" 2>/dev/null || true; done
  for pid in "${servers[@]}"; do wait "$pid" 2>/dev/null || true; done
  rm -rf "$work"
}
trap cleanup EXIT
# Starts a virtual display of the given size. Without -noreset the server resets whenever its
# last client leaves (a program closed before the next starts): now and then a connection
# made during the reset is never answered, and the next program hangs in XOpenDisplay.
start_display() {
  local size="$1"
  Xvfb -displayfd 3 -screen 0 "${size}x24" -br -noreset -nolisten tcp 3>"$work/display-$size" >"$work/xvfb-$size.log" 2>&1 &
  servers+=($!)
  for _ in $(seq 1 100); do
    [ -s "$work/display-$size" ] && break
    sleep 0.1
  done
  if [ ! -s "$work/display-$size" ]; then
    echo "test-window: Xvfb ($size) did not start" >&2
    cat "$work/xvfb-$size.log" >&2
    exit 1
  fi
}
start_display 1920x1080
export DISPLAY=":$(head -n1 "$work/display-1920x1080")"
# The robot's own small screens, for the tests of the kiosk window at those sizes:
# STUDIO_SMALL_DISPLAYS="1280x800=:L 1024x600=:N 800x480=:M".
small=()
for size in 1280x800 1024x600 800x480; do
  start_display "$size"
  small+=("$size=:$(head -n1 "$work/display-$size")")
done
export STUDIO_SMALL_DISPLAYS="${small[*]}"
export NO_AT_BRIDGE=1

cd "$root/tests/window"
# Files run one at a time; a file may hold a forced stop that waits out the core's 60 s limit.
node --test --test-concurrency=1 --test-reporter=spec --test-timeout=300000 "${@:-specs/}"
