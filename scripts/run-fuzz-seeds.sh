#!/usr/bin/env bash
# Runs the fuzz target once over every seed: the committed ones and, when the
# corpus folder is present, every real and damaged module in it.
set -euo pipefail
fuzzer="$1"
here="$(cd "$(dirname "$0")/.." && pwd)"
corpus="${KESTAL_CORPUS_DIR:-$here/../shared/corpus}"
seeds=()
[ -d "$here/fuzz/seeds" ] && seeds+=("$here/fuzz/seeds")
if [ -d "$corpus" ]; then
  while IFS= read -r d; do seeds+=("$d"); done < <(find "$corpus" -mindepth 2 -maxdepth 2 -type d | sort)
else
  echo "corpus folder $corpus is absent: running the committed seeds only"
fi
[ "${#seeds[@]}" -gt 0 ] || { echo "no seeds to run"; exit 0; }
"$fuzzer" -runs=0 -rss_limit_mb=4096 -timeout=60 "${seeds[@]}" >/dev/null
echo "fuzz seeds: all ran cleanly"
