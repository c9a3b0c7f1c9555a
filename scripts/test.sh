#!/usr/bin/env bash
# Builds everything and runs every test: the C++ suites (those that open sockets inside a
# private network namespace), the fuzz targets for a bounded time, and the frontend's tests.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
cd "$root"

bash scripts/install-deps.sh

jobs="$(nproc)"
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build -j "$jobs"

status=0
# Each phase's output is kept too: a failure's own lines are printed again at the very end,
# where a reader of a long run's tail finds them.
logs="build/test-logs"
rm -rf "$logs"
mkdir -p "$logs"
failed=()
phase() {
  local name="$1"
  shift
  if "$@" 2>&1 | tee "$logs/$name.log"; then
    return 0
  fi
  failed+=("$name")
  status=1
}

# The fuzz targets' own build (sanitizers, a second compile of the core) overlaps the suites,
# which mostly wait on their programs; at the lowest priority it takes only what they leave. The
# fuzz phase builds again, so a failed build is reported there.
fuzz_build=""
if [ -x scripts/fuzz.sh ]; then
  nice -n 19 bash scripts/fuzz.sh --build-only >"$logs/fuzz-build.log" 2>&1 &
  fuzz_build=$!
fi
# No suite is run again after a failure: a race shows as a failed run, not as a pass.
phase ctest ctest --test-dir build --output-on-failure -j "$jobs"
if [ -x scripts/fuzz.sh ]; then
  wait "$fuzz_build" || true
  phase fuzz bash scripts/fuzz.sh
fi
if [ -x scripts/test-window.sh ]; then
  phase window bash scripts/test-window.sh
fi
if [ -x scripts/test-frontend.sh ]; then
  built=0
  [ -f build/generated/frontend-build.stamp ] && built=1
  phase frontend env STUDIO_FRONTEND_BUILT="$built" bash scripts/test-frontend.sh
fi

if [ "$status" -ne 0 ]; then
  echo
  echo "==== failed: ${failed[*]}"
  for name in "${failed[@]}"; do
    echo "---- $name"
    case "$name" in
      ctest) grep -E '^\[  FAILED  \]|Failure$|^/.*:[0-9]+: |Expected|Which is|Actual|timed out|The following tests FAILED|Failed|\*\*\*' "$logs/ctest.log" | tail -80 || true ;;
      window) sed -n '/failing tests:/,$p' "$logs/window.log" | tail -80 || true ;;
      *) tail -60 "$logs/$name.log" || true ;;
    esac
  done
fi
exit $status
