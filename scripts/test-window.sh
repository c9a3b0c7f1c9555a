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
Xvfb -displayfd 3 -screen 0 1920x1080x24 -br -nolisten tcp 3>"$work/display" >"$work/xvfb.log" 2>&1 &
xvfb=$!
cleanup() {
  kill "$xvfb" 2>/dev/null || true
  wait "$xvfb" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT
for _ in $(seq 1 100); do
  [ -s "$work/display" ] && break
  sleep 0.1
done
if [ ! -s "$work/display" ]; then
  echo "test-window: Xvfb did not start" >&2
  cat "$work/xvfb.log" >&2
  exit 1
fi
export DISPLAY=":$(head -n1 "$work/display")"
export NO_AT_BRIDGE=1

cd "$root/tests/window"
# Files run one at a time; a file may hold a forced stop that waits out the core's 60 s limit.
node --test --test-concurrency=1 --test-reporter=spec --test-timeout=300000 "${@:-specs/}"
