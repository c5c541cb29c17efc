#!/usr/bin/env bash
# Installs, from Debian's packages, whatever this machine lacks to build and
# test Kestal. Packages already present are left alone.
set -euo pipefail

# libvorbis-dev: the optional Vorbis sample decoder (found through pkg-config
# "vorbisfile"); valgrind: the uninitialised-read sweep; dpkg-dev: the Debian
# package's dependency list.
# libarchive-dev, zlib1g-dev: the optional archive and J2B readers (pkg-config
# "libarchive", "zlib"); jlha-utils: the tests' LHA fixtures.
# libadplug-dev: the optional FM instrument synthesis (pkg-config "adplug").
# emscripten, chromium: the WebAssembly build and its browser tests
# (scripts/check-web.sh).
packages=(cmake make g++ pkg-config libgtest-dev libbenchmark-dev clang libclang-rt-14-dev sox valgrind
  libsdl2-dev libsndfile1-dev libcli11-dev nlohmann-json3-dev tmux libvorbis-dev dpkg-dev
  libarchive-dev zlib1g-dev jlha-utils libadplug-dev emscripten chromium)
missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done
# npm for the web package's lock file: Debian's package only where no npm is
# on the PATH (a Node installed with its own npm conflicts with it).
if ! command -v npm >/dev/null 2>&1 &&
   ! dpkg-query -W -f='${Status}' npm 2>/dev/null | grep -q "install ok installed"; then
  missing+=(npm)
fi

if [ "${#missing[@]}" -gt 0 ]; then
  echo "Installing: ${missing[*]}"
  sudo_cmd=()
  if [ "$(id -u)" -ne 0 ]; then sudo_cmd=(sudo); fi
  "${sudo_cmd[@]}" apt-get update -q
  DEBIAN_FRONTEND=noninteractive "${sudo_cmd[@]}" apt-get install -y -q --no-install-recommends "${missing[@]}"
fi

# The web package's Node modules (the browser driver), exactly as its lock
# file gives them, where Node and npm are present.
if command -v node >/dev/null 2>&1 && command -v npm >/dev/null 2>&1; then
  web="$(cd "$(dirname "$0")/.." && pwd)/web"
  if [ -f "$web/package-lock.json" ] &&
     { [ ! -d "$web/node_modules" ] || [ "$web/package-lock.json" -nt "$web/node_modules/.package-lock.json" ]; }; then
    (cd "$web" && npm ci --no-audit --no-fund)
  fi
fi
