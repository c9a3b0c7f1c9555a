#!/usr/bin/env bash
# Builds the fuzz targets (sanitizers + coverage) and runs each for a bounded time; with
# --build-only it only builds them.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
cd "$root"
seconds="${STUDIO_FUZZ_SECONDS:-30}"
cmake -S . -B build-fuzz -G Ninja -DSTUDIO_FUZZ=ON -DSTUDIO_BUILD_FRONTEND=OFF -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build-fuzz -j "$(nproc)"
[ "${1:-}" = --build-only ] && exit 0
status=0
for target in build-fuzz/*_fuzz; do
  [ -x "$target" ] || continue
  name="$(basename "$target")"
  corpus="build-fuzz/corpus/$name"
  mkdir -p "$corpus"
  seeds="fuzz/corpus/$name"
  echo "fuzzing $name for ${seconds}s"
  if ! scripts/netns-run.sh "$target" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 \
      -print_final_stats=0 -artifact_prefix="build-fuzz/$name-" "$corpus" $( [ -d "$seeds" ] && echo "$seeds" ) \
      >"build-fuzz/$name.log" 2>&1; then
    echo "fuzz target $name failed:"; tail -40 "build-fuzz/$name.log"; status=1
  else
    grep -E "^Done|DONE" "build-fuzz/$name.log" | tail -1 || true
  fi
done
exit $status
