#!/usr/bin/env bash
# Line coverage of the library reached by the fuzz target: builds the target
# with clang's source-based coverage (no sanitizers) in build/fuzz-coverage,
# runs it once over the committed seeds and, when present, the corpus, then
# optionally for a fixed number of generated inputs, and reports the
# library's sources (fuzz target, tools, tests and benchmarks left out).
#
#   scripts/fuzz-coverage.sh [generated-runs]
#
# Needs clang and Debian's llvm-14 (llvm-profdata-14, llvm-cov-14).
set -euo pipefail
here="$(cd "$(dirname "$0")/.." && pwd)"
runs="${1:-0}"
build="$here/build/fuzz-coverage"
profdata_tool="$(command -v llvm-profdata-14 || command -v llvm-profdata || true)"
cov_tool="$(command -v llvm-cov-14 || command -v llvm-cov || true)"
if [ -z "$profdata_tool" ] || [ -z "$cov_tool" ]; then
  echo "llvm-profdata and llvm-cov are not installed (Debian's llvm-14): no coverage report"
  exit 0
fi

cmake -S "$here" -B "$build" -G "Unix Makefiles" \
  -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_CXX_COMPILER=clang++ \
  -DCMAKE_CXX_FLAGS="-fsanitize=fuzzer-no-link -fprofile-instr-generate -fcoverage-mapping" \
  -DCMAKE_EXE_LINKER_FLAGS="-fprofile-instr-generate" \
  -DKESTAL_BUILD_TESTS=OFF -DKESTAL_BUILD_BENCH=OFF -DKESTAL_BUILD_FUZZ=ON >/dev/null
cmake --build "$build" -j 8 --target kestal_fuzz_load >/dev/null
fuzzer="$build/fuzz/kestal_fuzz_load"

. "$here/scripts/corpus-folders.sh"

profiles="$build/profiles"
rm -rf "$profiles"
mkdir -p "$profiles"
LLVM_PROFILE_FILE="$profiles/seeds-%p.profraw" "$fuzzer" -runs=0 -rss_limit_mb=4096 "${seeds[@]}" >/dev/null 2>&1
if [ "$runs" -gt 0 ]; then
  # A fixed random seed and a scratch corpus directory make the run repeatable.
  scratch="$build/scratch-corpus"
  rm -rf "$scratch"
  mkdir -p "$scratch"
  LLVM_PROFILE_FILE="$profiles/runs-%p.profraw" "$fuzzer" -seed=1 -runs="$runs" -rss_limit_mb=4096 \
    "$scratch" "${seeds[@]}" >/dev/null 2>&1
fi
"$profdata_tool" merge -sparse "$profiles"/*.profraw -o "$build/fuzz.profdata"
"$cov_tool" report "$fuzzer" -instr-profile="$build/fuzz.profdata" \
  -ignore-filename-regex='/(fuzz|tools|tests|bench|build)/|/usr/' | tail -n 1 |
  awk '{ printf "library line coverage: %s of %s lines (%s)\n", $8 - $9, $8, $10 }'
