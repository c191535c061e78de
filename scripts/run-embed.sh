#!/usr/bin/env bash
# The embedding test (tests/embed/embed_test.cpp: two rounds of initialise, import, calls,
# finalise) against Debian's libpython3.X, for versions this machine has no shared
# libpython of: the program is built here against the headers and libpython of the Debian
# tree (scripts/debian-python.sh) and runs in that tree, on the module in BUILD_DIR.
#
#   scripts/run-embed.sh 3.X BUILD_DIR
#
# Exits 77 (skipped) when KESTRELITE_PYTHONS leaves 3.X out; a tree that cannot be had is a
# failure. Environment: CXX, the compiler (default c++).
set -euo pipefail

if [ $# -ne 2 ]; then
  echo "usage: $0 3.X BUILD_DIR" >&2
  exit 2
fi
version=$1
build_dir=$(cd "$2" && pwd)
repo=$(cd "$(dirname "$0")/.." && pwd)

bash "$repo/scripts/find-python.sh" --wanted "$version"
tree=$(bash "$repo/scripts/debian-python.sh" tree "$version")

cxx=${CXX:-c++}
multiarch=$("$cxx" -print-multiarch 2>/dev/null || gcc -print-multiarch)
include=$tree/usr/include/python$version
library=$tree/usr/lib/$multiarch/libpython$version.so
if [ ! -f "$include/Python.h" ] || [ ! -e "$library" ]; then
  echo "error: $tree has no headers or shared libpython for $version" >&2
  exit 1
fi

program=$build_dir/debian-python/embed-python$version
mkdir -p "$(dirname "$program")"
# This machine's compiler and C headers; the tree's Python headers, whose pyconfig.h takes its
# architecture's part from the tree (-idirafter: the tree's C headers never come first).
# libpython is built against the tree's newer C library: the linker is not to check its
# symbols against this machine's, since the program only ever runs in the tree.
"$cxx" -std=c++20 -O1 -Wall -Wextra -I"$include" -idirafter "$tree/usr/include" \
  "$repo/tests/embed/embed_test.cpp" -o "$program" "$library" -Wl,--allow-shlib-undefined

exec bash "$repo/scripts/debian-python.sh" run "$tree" "$repo" "$build_dir" -- \
  "$program" "$build_dir"
