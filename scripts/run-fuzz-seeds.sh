#!/usr/bin/env bash
# Runs the fuzz target once over every seed: the committed ones and, when the
# corpus folder is present, every real and damaged module in it.
set -euo pipefail
fuzzer="$1"
here="$(cd "$(dirname "$0")/.." && pwd)"
. "$here/scripts/corpus-folders.sh"
[ "${#seeds[@]}" -gt 0 ] || { echo "no seeds to run"; exit 0; }
"$fuzzer" -runs=0 -rss_limit_mb=2048 -malloc_limit_mb=160 -timeout=60 "${seeds[@]}" >/dev/null
echo "fuzz seeds: all ran cleanly"
