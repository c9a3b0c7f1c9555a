#!/usr/bin/env bash
# Builds the web frontend (with its pre-rendered pages) and runs its unit tests.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
cd "$root/frontend"

stamp=node_modules/.lock-stamp
if [ ! -d node_modules ] || [ ! -f "$stamp" ] || ! cmp -s package-lock.json "$stamp"; then
  npm ci --no-audit --no-fund
  cp package-lock.json "$stamp"
fi

# The test script's build has just built it (the same checks, the cloud addresses of the build).
if [ "${STUDIO_FRONTEND_BUILT:-}" != 1 ]; then
  npm run build
fi
npm test
