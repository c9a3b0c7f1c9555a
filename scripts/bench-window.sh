#!/usr/bin/env bash
# Benchmarks of the real window under a virtual display (see bench/window/window_bench.mjs),
# inside a private network namespace with only loopback up.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
export STUDIO_BUILD_DIR="${STUDIO_BUILD_DIR:-$root/build}"
if [ "${STUDIO_IN_NETNS:-}" != 1 ]; then
  (cd "$root/tests/window" && [ -d node_modules ] || npm ci --no-audit --no-fund)
  exec "$root/scripts/netns-run.sh" "$0" "$@"
fi
work="$(mktemp -d)"
Xvfb -displayfd 3 -screen 0 1920x1080x24 -br -noreset -nolisten tcp 3>"$work/display" >"$work/xvfb.log" 2>&1 &
xvfb=$!
trap 'kill $xvfb 2>/dev/null || true; rm -rf "$work"' EXIT
for _ in $(seq 1 100); do [ -s "$work/display" ] && break; sleep 0.1; done
export DISPLAY=":$(head -n1 "$work/display")" NO_AT_BRIDGE=1
node "$root/bench/window/window_bench.mjs"
