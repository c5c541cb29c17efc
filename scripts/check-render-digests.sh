#!/usr/bin/env bash
# Renders the corpus with the tools in BUILD_DIR and compares every digest
# with tests/data/render-digests.txt; prints the lines that differ. Exits 77
# (a skipped test) when the corpus is absent.
set -euo pipefail
here="$(cd "$(dirname "$0")/.." && pwd)"
build="$1"
corpus="${2:-${KESTAL_CORPUS_DIR:-$here/../shared/corpus}}/real"
if [ ! -d "$corpus" ]; then
    echo "corpus not found at $corpus: render digests not compared"
    exit 77
fi
out="$(mktemp)"
trap 'rm -f "$out"' EXIT
"$here/scripts/render-digests.sh" "$build" "$corpus" > "$out"
if ! diff "$here/tests/data/render-digests.txt" "$out"; then
    echo "renders differ from tests/data/render-digests.txt (lines marked > are this build's)"
    exit 1
fi
echo "all $(wc -l < "$out") corpus renders match their digests"
