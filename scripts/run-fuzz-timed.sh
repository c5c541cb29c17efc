#!/usr/bin/env bash
# Runs the fuzz target for a bounded time beyond its seeds: it starts from the
# committed seeds and, when present, every real and damaged module of the
# corpus, then mutates them until the time is up. New inputs go to a scratch
# folder under build/ (never into the repository); a crash leaves its input
# in build/fuzz-artifacts/ and fails the run.
#
#   scripts/run-fuzz-timed.sh <fuzzer> [seconds]    (default 180)
set -euo pipefail
fuzzer="$1"
seconds="${2:-${KESTAL_FUZZ_SECONDS:-180}}"
here="$(cd "$(dirname "$0")/.." && pwd)"
. "$here/scripts/corpus-folders.sh"
scratch="$here/build/fuzz-scratch"
artifacts="$here/build/fuzz-artifacts"
rm -rf "$scratch"
mkdir -p "$scratch" "$artifacts"
log="$here/build/fuzz-timed.log"
status=0
"$fuzzer" -max_total_time="$seconds" -timeout=30 -rss_limit_mb=2048 -malloc_limit_mb=160 -max_len=131072 \
  -print_final_stats=1 -artifact_prefix="$artifacts/" "$scratch" "${seeds[@]}" >/dev/null 2>"$log" || status=$?
runs="$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -n 1)"
if [ "$status" -ne 0 ]; then
  tail -n 60 "$log"
  echo "fuzz run failed after ${runs:-an unknown number of} executions; inputs in $artifacts"
  exit "$status"
fi
echo "fuzz run: ${runs:-?} executions in ${seconds} s, no failure"
