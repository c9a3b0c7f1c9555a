#!/usr/bin/env bash
# Runs a command in a private network namespace with only loopback up, so nothing a test
# sends can leave the machine. Needs root (or user namespaces); refuses to run otherwise.
set -euo pipefail
if [ "${STUDIO_IN_NETNS:-}" = 1 ]; then
  exec "$@"
fi
export STUDIO_IN_NETNS=1
if [ "$(id -u)" -eq 0 ]; then
  exec unshare --net -- bash -c 'ip link set lo up && exec "$@"' netns "$@"
fi
exec unshare --user --map-root-user --net -- bash -c 'ip link set lo up && exec "$@"' netns "$@"
