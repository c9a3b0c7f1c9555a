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
# No suite is run again after a failure: a race shows as a failed run, not as a pass.
ctest --test-dir build --output-on-failure -j "$jobs" || status=1

if [ -x scripts/fuzz.sh ]; then
  bash scripts/fuzz.sh || status=1
fi
if [ -x scripts/test-window.sh ]; then
  bash scripts/test-window.sh || status=1
fi
if [ -x scripts/test-frontend.sh ]; then
  bash scripts/test-frontend.sh || status=1
fi
exit $status
