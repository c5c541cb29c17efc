#!/usr/bin/env bash
# Checks that the library installs and embeds the way a Debian -dev package
# does: a shared build installed into a temporary prefix, whose tools run
# from there without LD_LIBRARY_PATH, the embedding example built against it
# once through the CMake package and once through pkg-config; the default
# static build installed the same way, the example built with the README's
# plain pkg-config command and through the CMake package; and a Debian
# package built, unpacked into a temporary folder and its render tool run on
# the demo module. Nothing is installed into the machine's own folders.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
jobs=$(nproc 2>/dev/null || echo 2)
[ "$jobs" -gt 6 ] && jobs=6
demo="$root/examples/demo.mod"

step() { echo "== $*"; }

step "shared build, installed into a temporary prefix"
cmake -S . -B "$work/shared" -DCMAKE_BUILD_TYPE=Release -DBUILD_SHARED_LIBS=ON \
  -DKESTAL_BUILD_TESTS=OFF -DKESTAL_BUILD_BENCH=OFF >/dev/null
cmake --build "$work/shared" -j "$jobs" >/dev/null
cmake --install "$work/shared" --prefix "$work/prefix" >/dev/null
lib=$(find "$work/prefix" -name 'libkestal.so.*.*' | head -n 1)
[ -n "$lib" ] || { echo "no versioned shared library installed"; exit 1; }
echo "installed: $(basename "$lib") (soname $(objdump -p "$lib" | awk '/SONAME/ {print $2}'))"
echo "exported symbols: $(nm -D --defined-only "$lib" | wc -l)"

step "installed tools run from the prefix (run path relative to the program)"
(cd "$work" && env -u LD_LIBRARY_PATH "$work/prefix/bin/kestal-render" "$demo" "$work/from-prefix.wav" >/dev/null)
[ "$(stat -c %s "$work/from-prefix.wav")" -gt 44 ] || { echo "the installed kestal-render wrote no audio"; exit 1; }
if [ -x "$work/prefix/bin/kestal" ]; then
  env -u LD_LIBRARY_PATH "$work/prefix/bin/kestal" info "$demo" | head -n 3
fi
# The prefix moved elsewhere keeps working: nothing names its first place.
mv "$work/prefix" "$work/moved-prefix"
(cd "$work" && env -u LD_LIBRARY_PATH "$work/moved-prefix/bin/kestal-render" "$demo" "$work/from-moved.wav" >/dev/null)
mv "$work/moved-prefix" "$work/prefix"

step "example through the CMake package"
cmake -S examples/embed -B "$work/embed-cmake" -DCMAKE_PREFIX_PATH="$work/prefix" >/dev/null
cmake --build "$work/embed-cmake" >/dev/null
LD_LIBRARY_PATH="$work/prefix/lib:$work/prefix/lib64:${LD_LIBRARY_PATH:-}" \
  "$work/embed-cmake/kestal-embed" "$demo"

pc_dir=$(dirname "$(find "$work/prefix" -name kestal.pc | head -n 1)")
step "song examples (C and C++) through the CMake package"
cmake -S examples/song -B "$work/song-cmake" -DCMAKE_PREFIX_PATH="$work/prefix" >/dev/null
cmake --build "$work/song-cmake" >/dev/null
for program in kestal-play-c kestal-play-cpp; do
  LD_LIBRARY_PATH="$work/prefix/lib:$work/prefix/lib64:${LD_LIBRARY_PATH:-}" "$work/song-cmake/$program" "$demo"
done

step "C example through pkg-config (shared), compiled by the C compiler"
# shellcheck disable=SC2046
cc -std=c11 -Wall -Wextra -Wpedantic -Werror -o "$work/play-c-pc" examples/song/play.c \
  $(PKG_CONFIG_PATH="$pc_dir" pkg-config --cflags --libs kestal) -lm
LD_LIBRARY_PATH="$work/prefix/lib:$work/prefix/lib64:${LD_LIBRARY_PATH:-}" "$work/play-c-pc" "$demo"

step "example through pkg-config (shared)"
pc_dir=$(dirname "$(find "$work/prefix" -name kestal.pc | head -n 1)")
# shellcheck disable=SC2046
c++ -std=c++20 -o "$work/embed-pc" examples/embed/main.cpp \
  $(PKG_CONFIG_PATH="$pc_dir" pkg-config --cflags --libs kestal)
LD_LIBRARY_PATH="$work/prefix/lib:$work/prefix/lib64:${LD_LIBRARY_PATH:-}" "$work/embed-pc" "$demo"

step "static build: the README's plain pkg-config command"
cmake -S . -B "$work/static" -DCMAKE_BUILD_TYPE=Release -DKESTAL_BUILD_TESTS=OFF \
  -DKESTAL_BUILD_BENCH=OFF >/dev/null
cmake --build "$work/static" -j "$jobs" --target kestal >/dev/null
cmake --install "$work/static" --prefix "$work/static-prefix" --component development >/dev/null
spc_dir=$(dirname "$(find "$work/static-prefix" -name kestal.pc | head -n 1)")
# shellcheck disable=SC2046
c++ -std=c++20 -o "$work/embed-static" examples/embed/main.cpp \
  $(PKG_CONFIG_PATH="$spc_dir" pkg-config --cflags --libs kestal)
"$work/embed-static" "$demo"

step "static build: the C example with the plain pkg-config command"
# shellcheck disable=SC2046
cc -std=c11 -o "$work/play-c-static" examples/song/play.c \
  $(PKG_CONFIG_PATH="$spc_dir" pkg-config --cflags --libs kestal) -lm
"$work/play-c-static" "$demo"

step "static build: example through the CMake package"
cmake -S examples/embed -B "$work/embed-static-cmake" -DCMAKE_PREFIX_PATH="$work/static-prefix" >/dev/null
cmake --build "$work/embed-static-cmake" >/dev/null
"$work/embed-static-cmake/kestal-embed" "$demo"

step "Debian package"
(cd "$work/shared" && cpack -G DEB >/dev/null)
deb=$(find "$work/shared/package" -maxdepth 1 -name '*.deb' | head -n 1)
[ -n "$deb" ] || { echo "no package built"; exit 1; }
dpkg-deb --info "$deb" | sed -n 's/^ \(Package\|Version\|Depends\):/\1:/p'
dpkg-deb -x "$deb" "$work/unpacked"
(cd "$work" && LD_LIBRARY_PATH="$work/unpacked/usr/lib:$work/unpacked/usr/lib/$(dpkg-architecture -qDEB_HOST_MULTIARCH 2>/dev/null || echo .):${LD_LIBRARY_PATH:-}" \
  "$work/unpacked/usr/bin/kestal-render" "$demo" "$work/from-deb.wav" >/dev/null)
size=$(stat -c %s "$work/from-deb.wav")
[ "$size" -gt 44 ] || { echo "the packaged render tool wrote no audio"; exit 1; }
echo "packaged kestal-render wrote $size bytes"
echo "package checks passed"
