#!/usr/bin/env bash
# Runs a command in a private network namespace with only loopback up, so nothing a test
# sends can leave the machine. Needs root (or user namespaces); refuses to run otherwise.
set -euo pipefail
if [ "${STUDIO_IN_NETNS:-}" = 1 ]; then
  exec "$@"
fi
export STUDIO_IN_NETNS=1
# With STUDIO_NETNS_OWN_PIDS=1 the command also gets its own process namespace (and /proc):
# process searches see only its own processes. bash stays process 1 there, so the command
# keeps the signal handling of an ordinary process.
namespaces=(--net)
run='ip link set lo up && exec "$@"'
if [ "${STUDIO_NETNS_OWN_PIDS:-}" = 1 ]; then
  namespaces+=(--pid --fork --mount-proc)
  run='ip link set lo up && { "$@"; status=$?; exit $status; }'
fi
if [ "$(id -u)" -eq 0 ]; then
  exec unshare "${namespaces[@]}" -- bash -c "$run" netns "$@"
fi
exec unshare --user --map-root-user "${namespaces[@]}" -- bash -c "$run" netns "$@"
