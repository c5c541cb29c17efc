#!/usr/bin/env bash
# Prints one line per corpus module: its path below the corpus folder, then
# the SHA-256 digests (first 16 hex digits) of its render by kestal-render,
# by `kestal render` (standard engine with interpolation) and by
# `kestal render --hq`; "none" where no file came out.
#
#   scripts/render-digests.sh BUILD_DIR CORPUS_REAL_DIR > digests.txt
#
# tests/data/render-digests.txt holds the digests of the current renders; a
# change that alters output on purpose updates it in the same commit.
set -euo pipefail
bin="$(cd "$1" && pwd)"
corpus="$(cd "$2" && pwd)"
jobs="${KESTAL_DIGEST_JOBS:-$(nproc)}"
export bin corpus

one() {
    local rel="$1" f="$corpus/$1" tmp a b c
    tmp="$(mktemp -d)"
    (cd "$tmp" && "$bin/kestal-render" "$f" "$tmp/a.wav" >/dev/null 2>&1) || true
    "$bin/kestal" render -q "$f" -o "$tmp/b.wav" >/dev/null 2>&1 || true
    "$bin/kestal" render -q --hq "$f" -o "$tmp/c.wav" >/dev/null 2>&1 || true
    digest() { if [ -f "$1" ]; then sha256sum "$1" | cut -c1-16; else echo none; fi; }
    a="$(digest "$tmp/a.wav")"; b="$(digest "$tmp/b.wav")"; c="$(digest "$tmp/c.wav")"
    rm -rf "$tmp"
    printf '%s %s %s %s\n' "$rel" "$a" "$b" "$c"
}
export -f one

(cd "$corpus" && find . -type f -printf '%P\0') | LC_ALL=C sort -z |
    xargs -0 -P "$jobs" -I{} bash -c 'one "$1"' _ {} | LC_ALL=C sort
