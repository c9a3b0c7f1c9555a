#!/usr/bin/env bash
# Installs every Debian package the studio needs to build, run and test, then the
# frontend's npm packages. Idempotent, and quick when everything is present.
set -euo pipefail

packages=(
  build-essential cmake ninja-build pkg-config clang libclang-rt-14-dev
  libgtest-dev libgmock-dev libbenchmark-dev
  libsqlite3-dev sqlite3 nlohmann-json3-dev libcurl4-openssl-dev libssl-dev
  libarchive-dev libarchive-tools libzstd-dev libbz2-dev zlib1g-dev libbrotli-dev libsodium-dev libidn2-dev
  libicu-dev  # Unicode normalisation: addresses and nicknames folded as the robot programs read them
  libasio-dev libfmt-dev libcpp-httplib-dev
  libgtk-3-dev libwebkit2gtk-4.1-dev webkit2gtk-driver xvfb xauth x11-apps libx11-dev libxext-dev
  iproute2 util-linux procps
)
# Node.js may come from elsewhere (with its own npm); take Debian's only when absent.
command -v npm >/dev/null 2>&1 || packages+=(nodejs npm)

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done

if [ ${#missing[@]} -gt 0 ]; then
  sudo_cmd=()
  [ "$(id -u)" -eq 0 ] || sudo_cmd=(sudo)
  echo "Installing: ${missing[*]}"
  "${sudo_cmd[@]}" apt-get update -qq
  DEBIAN_FRONTEND=noninteractive "${sudo_cmd[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi

root="$(cd "$(dirname "$0")/.." && pwd)"
if [ -f "$root/frontend/package-lock.json" ]; then
  stamp="$root/frontend/node_modules/.lock-stamp"
  if [ ! -f "$stamp" ] || ! cmp -s "$root/frontend/package-lock.json" "$stamp"; then
    (cd "$root/frontend" && npm ci --no-audit --no-fund)
    cp "$root/frontend/package-lock.json" "$stamp"
  fi
fi
# The WebDriver client of the window tests.
if [ -f "$root/tests/window/package-lock.json" ]; then
  stamp="$root/tests/window/node_modules/.lock-stamp"
  if [ ! -f "$stamp" ] || ! cmp -s "$root/tests/window/package-lock.json" "$stamp"; then
    (cd "$root/tests/window" && npm ci --no-audit --no-fund)
    cp "$root/tests/window/package-lock.json" "$stamp"
  fi
fi
