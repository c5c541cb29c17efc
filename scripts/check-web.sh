#!/usr/bin/env bash
# The web build checked end to end: the WebAssembly library built with
# emscripten (scripts/build-web.sh), a native build without the optional
# libraries (as the WebAssembly one is built) for the reference renders, the
# JavaScript API's tests under Node, every corpus module rendered by the
# WebAssembly build against the native one, and the player page in Chromium.
# Prints the .wasm size, the render speed against native and the time of a
# 128-frame request; writes them and a screenshot of the page to build/web/.
#
#   scripts/check-web.sh
#
# KESTAL_CORPUS_DIR names the corpus (default: ../shared/corpus); without it
# the corpus and browser checks say so and are skipped. KESTAL_WEB_JOBS sets
# the parallel corpus renders (default: the cores this process may use).
set -euo pipefail
cd "$(dirname "$0")/.."
root="$PWD"
corpus="${KESTAL_CORPUS_DIR:-$root/../shared/corpus}"
jobs="${KESTAL_WEB_JOBS:-$(nproc)}"
build_jobs=$(( jobs < 4 ? jobs : 4 ))
out="$root/build/web"
mkdir -p "$out"

scripts/build-web.sh | tee "$out/size.txt"

# The mixing path is chosen, never fallen back to: without -msse2 the SSE2
# loops asked for stop the configuration, and AUTO says it mixes scalar.
export NODE_PATH="${NODE_PATH:+$NODE_PATH:}/usr/share/nodejs"
probe_dir="$(mktemp -d)"
trap 'rm -rf "$probe_dir"' EXIT
if cmake --preset wasm -B "$probe_dir/on" -DCMAKE_CXX_FLAGS=-fwasm-exceptions >"$probe_dir/on.log" 2>&1 ||
   ! grep -q "KESTAL_VECTOR_MIX=ON asks for the SSE2 mixing loops" "$probe_dir/on.log"; then
  echo "check-web: KESTAL_VECTOR_MIX=ON without SSE2 did not stop the configuration" >&2
  exit 1
fi
cmake --preset wasm -B "$probe_dir/auto" -DCMAKE_CXX_FLAGS=-fwasm-exceptions -DKESTAL_VECTOR_MIX=AUTO >"$probe_dir/auto.log" 2>&1
grep -q "Mixing path: the portable scalar loops" "$probe_dir/auto.log" ||
  { echo "check-web: AUTO without SSE2 does not say it mixes scalar" >&2; exit 1; }
cmake --preset wasm >"$probe_dir/preset.log" 2>&1
grep -q "Mixing path: the SSE2 loops" "$probe_dir/preset.log" ||
  { echo "check-web: the wasm preset does not build the SSE2 loops" >&2; exit 1; }
echo "check-web: mixing path chosen as configured (SSE2 through SIMD in the wasm preset)"

# The reference: the native library as the WebAssembly build has it (no
# Vorbis, archives, zlib or FM synthesis), its C-interface probe and the kestal tool.
cmake -S . -B build/web-native -DCMAKE_BUILD_TYPE=Release -DKESTAL_WERROR=ON -DKESTAL_WITH_VORBIS=OFF \
  -DKESTAL_WITH_ARCHIVES=OFF -DKESTAL_WITH_ZLIB=OFF -DKESTAL_WITH_OPL=OFF -DKESTAL_BUILD_BENCH=OFF >/dev/null
cmake --build build/web-native -j"$build_jobs" --target kestal-c-render-probe kestal-cli

cd web
if [ ! -d node_modules/playwright-core ] || [ package-lock.json -nt node_modules/.package-lock.json ]; then
  npm ci --no-audit --no-fund
fi
node --test test/
node checks/corpus.mjs --probe "$root/build/web-native/tests/kestal-c-render-probe" --corpus "$corpus" \
  --jobs "$jobs" --report "$out/corpus.txt"
node checks/browser.mjs --kestal "$root/build/web-native/kestal" --corpus "$corpus" \
  --screenshot "$out/player.png"
