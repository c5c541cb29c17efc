#!/usr/bin/env bash
# Looks for reads of uninitialised memory (and other invalid accesses) with
# valgrind's memcheck: every committed fuzz seed and every damaged module of
# the corpus is loaded and played by the fuzz target, built as a plain program
# (build/memcheck), for the few updates its trailing bytes choose. Without the
# corpus only the seeds are swept. The sweep is bounded in time: files not
# started when the time is up are counted as not checked.
#
#   scripts/run-memcheck-corpus.sh [seconds]    (default 900)
set -euo pipefail
here="$(cd "$(dirname "$0")/.." && pwd)"
seconds="${1:-${KESTAL_MEMCHECK_SECONDS:-900}}"
corpus="${KESTAL_CORPUS_DIR:-$here/../shared/corpus}"
folders=("$here/fuzz/seeds")
if [ -d "$corpus/damaged" ]; then
  folders+=("$corpus/damaged")
else
  echo "corpus folder $corpus/damaged is absent: the damaged corpus is not swept, only the committed seeds"
fi
if ! command -v valgrind >/dev/null; then
  echo "valgrind is not installed (scripts/setup.sh installs it): no memcheck sweep"
  exit 1
fi

build="$here/build/memcheck"
cmake -S "$here" -B "$build" -G "Unix Makefiles" -DCMAKE_BUILD_TYPE=Debug -DCMAKE_CXX_FLAGS_DEBUG="-g -O1" \
  -DKESTAL_BUILD_TESTS=OFF -DKESTAL_BUILD_BENCH=OFF -DKESTAL_BUILD_REPLAY=ON >/dev/null
cmake --build "$build" -j 8 --target kestal_fuzz_replay >/dev/null
replay="$build/kestal_fuzz_replay"

logs="$build/memcheck-logs"
rm -rf "$logs"
mkdir -p "$logs"
deadline=$(( $(date +%s) + seconds ))
jobs="$(nproc)"
[ "$jobs" -gt 4 ] && jobs=4

# One file: skipped once the time is up, else run under memcheck; a report
# leaves its log behind, a clean run removes it.
check_one() {
  local file="$1" name log
  name="$(echo "${file#"$corpus"/}" | tr '/' '_')"
  log="$logs/$name.log"
  if [ "$(date +%s)" -ge "$deadline" ]; then
    echo skipped >"$log.skipped"
    return 0
  fi
  if timeout 300 valgrind --tool=memcheck --error-exitcode=99 --leak-check=no --track-origins=yes \
      --log-file="$log" "$replay" "$file" >/dev/null 2>&1; then
    rm -f "$log"
    echo ok >"$log.ok"
  else
    echo "$file" >"$log.failed"
  fi
}
export -f check_one
export corpus logs deadline replay

started=$(date +%s)
find -L "${folders[@]}" -type f | sort | xargs -P "$jobs" -I{} bash -c 'check_one "$1"' _ {}
elapsed=$(( $(date +%s) - started ))

checked=$(find "$logs" -name '*.ok' | wc -l)
skipped=$(find "$logs" -name '*.skipped' | wc -l)
failed=$(find "$logs" -name '*.failed' | wc -l)
echo "memcheck sweep: $checked files clean, $failed with reports, $skipped not checked (time up) in ${elapsed} s"
if [ "$failed" -gt 0 ]; then
  for f in "$logs"/*.failed; do
    echo "--- $(cat "$f")"
    grep -m 20 -E '^==[0-9]+== [A-Z]|at 0x|by 0x' "${f%.failed}" | head -n 20 || true
  done
  exit 1
fi
