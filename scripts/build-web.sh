#!/usr/bin/env bash
# Builds the WebAssembly library with emscripten (the wasm preset) and puts
# it where the JavaScript package and the player page load it:
# web/dist/kestal.wasm. Prints its size.
#
#   scripts/build-web.sh
set -euo pipefail
cd "$(dirname "$0")/.."
# The Node on the PATH may not search Debian's module folder, which
# emscripten's JavaScript tools need.
export NODE_PATH="${NODE_PATH:+$NODE_PATH:}/usr/share/nodejs"
cmake --preset wasm >/dev/null
cmake --build --preset wasm
mkdir -p web/dist
cp build/wasm/web/kestal.wasm web/dist/kestal.wasm
bytes=$(stat -c %s web/dist/kestal.wasm)
echo "web/dist/kestal.wasm: ${bytes} bytes ($(gzip -9c web/dist/kestal.wasm | wc -c) gzipped)"
