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
# Suites that supervise real child processes depend on the scheduler; a suite that fails is
# run once more so a loaded machine does not decide the result.
ctest --test-dir build --output-on-failure -j "$jobs" --repeat until-pass:2 || status=1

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
