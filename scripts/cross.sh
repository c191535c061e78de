#!/usr/bin/env bash
# The module for another architecture, from either kind of build machine (x86-64 or aarch64):
#   1. unpacks a Debian tree of the target architecture with mmdebstrap into a cache folder
#      (kept between runs, made again when missing or incomplete);
#   2. cross-builds the module and the C++ unit tests (cmake/toolchains/TARGET-linux-gnu.cmake)
#      and runs the unit tests under the target's qemu user-mode emulator;
#   3. runs the Python suite under the tree's CPython 3.11 in the emulator, less the files
#      that stress the interpreter rather than the module's code (kEmulatedSuiteSkips below;
#      KESTRELITE_EMULATOR is set, so the tests that cannot hold under emulation skip);
#   4. cross-builds the wheel with `pip wheel` and checks it with
#      tests/packaging/test_wheel_cross.py: its tag, the policy auditwheel confirms for it,
#      and the installed module under the emulator.
# The test command runs it for the architecture the build machine is not; for the machine's
# own architecture it works the same way (the emulator then runs code of its own kind).
# Prints the time of each step; exits non-zero when any step failed.
#
#   scripts/cross.sh TARGET [BUILD_DIR]   TARGET: x86_64 or aarch64 (default BUILD_DIR:
#                                         build-TARGET)
#   scripts/cross.sh --other               the architecture this machine is not
#
# Environment:
#   KESTRELITE_DEBIAN_MIRROR  mirror the tree comes from (default: the source of this
#                             machine's apt configuration that serves its own release)
#   KESTRELITE_TREE_CACHE     folder holding the trees (default: ~/.cache/kestrelite)
#   KESTRELITE_JOBS           build jobs (default 2)
set -uo pipefail
cd "$(dirname "$0")/.." || exit 1
repo=$(pwd)

usage() {
  echo "usage: $0 TARGET [BUILD_DIR]   (TARGET: x86_64, aarch64 or --other)" >&2
  exit 2
}
[ $# -ge 1 ] && [ $# -le 2 ] || usage
target=$1
if [ "$target" = --other ]; then
  case "$(uname -m)" in
    x86_64) target=aarch64 ;;
    aarch64) target=x86_64 ;;
    *) echo "cross: no other architecture known for $(uname -m)" >&2; exit 2 ;;
  esac
fi
# Debian's name of the architecture, and the dynamic loader's place in the tree (a link the
# extract variant does not make, found by the emulator under -L).
case "$target" in
  x86_64) readonly kDebianArch=amd64 kLoaderLink=lib64/ld-linux-x86-64.so.2 ;;
  aarch64) readonly kDebianArch=arm64 kLoaderLink=lib/ld-linux-aarch64.so.1 ;;
  *) usage ;;
esac
readonly kTriple=$target-linux-gnu
readonly kEmulator=qemu-$target

build=${2:-build-$target}
mkdir -p "$build" && build=$(cd "$build" && pwd)
jobs=${KESTRELITE_JOBS:-2}

# The tree's interpreter must be the one its Debian release ships.
readonly kSuite=bookworm
readonly kPython=python3.11
readonly kTreePackages=(libc6 libstdc++6 "$kPython" "lib$kPython-dev" python3-pytest
                        python3-hypothesis python3-numpy libgtest-dev libxxhash-dev
                        libdragonbox-dev)
# Files of tests/python left to the build machine's own runs, where they run under every
# interpreter: they hammer the interpreter's allocator, threads and reference counts through
# thousands of calls, which an emulator slows tenfold or more, and they exercise no code
# that the remaining files leave out.
readonly kEmulatedSuiteSkips=(test_fuzz.py test_leaks.py test_threads.py test_out_of_memory.py)

failed=()
report=()

# Sets cpu_now to the seconds of CPU (user + system) that this shell's finished children
# have used so far. `times` runs in this shell: in a subshell it would count from zero.
cpu_now=0
children_cpu() {
  times >"$build/.times"
  cpu_now=$(awk 'NR == 2 {
    for (i = 1; i <= 2; i++) { split($i, t, /[ms]/); sum += t[1] * 60 + t[2] }
    printf "%d\n", sum + 0.5 }' "$build/.times")
}

# Runs one step with its output in $log (its tail is printed on failure) and records its
# wall time and CPU time (on a shared machine the second says more about its cost).
step() {
  local name=$1 log=$2
  shift 2
  local start=$SECONDS cpu_start status=0
  children_cpu
  cpu_start=$cpu_now
  "$@" >"$log" 2>&1 || status=$?
  children_cpu
  local took=$((SECONDS - start)) cpu=$((cpu_now - cpu_start))
  if [ $status -eq 0 ]; then
    report+=("$(printf '  ok      %4d s  %4d s cpu  %s' "$took" "$cpu" "$name")")
    echo "==> $target $name: ok ($took s, $cpu s cpu)"
  else
    failed+=("$name")
    report+=("$(printf '  FAILED  %4d s  %4d s cpu  %s' "$took" "$cpu" "$name")")
    echo "==> $target $name: FAILED (exit $status, $took s); last lines of $log:"
    tail -n 60 "$log"
  fi
  return $status
}

# main_archive: the mirror the tree comes from.
. "$repo/scripts/debian-mirror.sh"

cache=${KESTRELITE_TREE_CACHE:-${XDG_CACHE_HOME:-$HOME/.cache}/kestrelite}
readonly kComplete=.kestrelite-tree-complete

# Unpacks the tree beside its final place and moves it there once it is whole.
make_tree() {
  local mirror
  mirror=$(main_archive)
  if [ -z "$mirror" ]; then
    echo "no apt source serves this machine's release: set KESTRELITE_DEBIAN_MIRROR" >&2
    return 1
  fi
  local partial=$tree.partial
  rm -rf "$partial" "$tree"
  mkdir -p "$cache"
  local packages
  packages=$(IFS=,; echo "${kTreePackages[*]}")
  # extract: nothing can run inside the tree (no binfmt_misc), so no maintainer script does.
  mmdebstrap --arch="$kDebianArch" --variant=extract --include="$packages" "$kSuite" "$partial" \
    "$mirror" || return 1
  # The BLAS and LAPACK that numpy loads are reached through links that the alternatives
  # system makes when the packages are configured, which extract never does.
  local lib=$partial/usr/lib/$kTriple
  ln -sfn blas/libblas.so.3 "$lib/libblas.so.3"
  ln -sfn lapack/liblapack.so.3 "$lib/liblapack.so.3"
  # The loader's link as the packages ship it may be absolute (amd64's lib64), which the
  # emulator would follow out of the tree into the build machine's own /lib.
  mkdir -p "$(dirname "$partial/$kLoaderLink")"
  ln -sfn "../lib/$kTriple/$(basename "$kLoaderLink")" "$partial/$kLoaderLink"
  [ -x "$partial/usr/bin/$kPython" ] || { echo "no $kPython in the tree" >&2; return 1; }
  printf '%s\n' "${kTreePackages[@]}" >"$partial/$kComplete"
  mv -T "$partial" "$tree"
}

# A changed package list, or a changed way of making the tree, gets a tree of its own.
key=$( (printf '%s\n' "$kSuite" "${kTreePackages[@]}"; declare -f make_tree) | sha256sum | cut -c1-12)
tree=$cache/$kDebianArch-$kSuite-$key

# The tree's interpreter as a program of this machine: children started from sys.executable
# come back through it (qemu's -0 makes it the interpreter's argv[0]).
write_wrapper() {
  local wrapper=$build/$kPython
  cat >"$wrapper" <<EOF
#!/bin/sh
KESTRELITE_EMULATOR=$kEmulator PYTHONHOME='$tree/usr' \\
  exec $kEmulator -L '$tree' -0 "\$0" '$tree/usr/bin/$kPython' "\$@"
EOF
  chmod +x "$wrapper"
  "$wrapper" -c 'import platform, sys; assert platform.machine() == "'"$target"'", platform.machine()
print("interpreter:", sys.executable, platform.machine(), sys.version.split()[0])'
}

toolchain_args=(-DCMAKE_TOOLCHAIN_FILE="$repo/cmake/toolchains/$kTriple.cmake"
                -DKESTRELITE_TARGET_ROOT="$tree" -DKESTRELITE_BENCH=OFF
                -DPython3_EXECUTABLE=/usr/bin/python3)

build_native() {
  # Paths found in another tree stay in CMake's cache: a build folder made against a
  # different tree starts again.
  local cache_file=$build/cmake/CMakeCache.txt
  if [ -f "$cache_file" ] && ! grep -qxF "KESTRELITE_TARGET_ROOT:UNINITIALIZED=$tree" "$cache_file"
  then
    rm -rf "$build/cmake"
  fi
  cmake -S "$repo" -B "$build/cmake" "${toolchain_args[@]}" -DCMAKE_BUILD_TYPE=Release \
    -DKESTRELITE_WERROR=ON -DKESTRELITE_TESTS=ON &&
    cmake --build "$build/cmake" --target _kestrelite_rs core_tests -j"$jobs"
}

# The toolchain file makes ctest start the unit tests through the emulator.
unit_tests() {
  ctest --test-dir "$build/cmake" -R '^core_tests$' --output-on-failure
}

# The pinned test environment of Debian's python3: setuptools for the wheel's build, auditwheel
# to judge it, pytest for the wheel's checks. Its python is run by its real path, so that it
# finds the environment it belongs to.
wheel_tools() {
  local python
  python=$(bash "$repo/scripts/test-env.sh" /usr/bin/python3) &&
    ln -sfn "$(dirname "$python")" "$build/tools-bin"
}

# The wheel is built by the project's setup.py with the toolchain passed through; setup.py
# names the wheel's platform from the architecture of the module it built.
build_wheel() {
  # setuptools keeps its CMake folder, found paths and all, in its build base: this one lives
  # in the build folder, away from the native builds' (setup.cfg), and the wheel is built
  # from nothing each time, against this tree.
  rm -rf "$build/dist" "$build/pip-build"
  printf '[build]\nbuild_base = %s\n' "$build/pip-build" >"$build/setup-extra.cfg"
  local args
  args=$(printf '%q ' "${toolchain_args[@]}")
  DIST_EXTRA_CONFIG=$build/setup-extra.cfg KESTRELITE_CMAKE_ARGS="$args" \
    _PYTHON_HOST_PLATFORM=linux-$target \
    "$(readlink -f "$build/tools-bin")/python" -m pip wheel --no-build-isolation --no-index \
    --no-deps -w "$build/dist" "$repo"
}

wheel_tests() {
  local wheels=("$build"/dist/*.whl)
  [ ${#wheels[@]} -eq 1 ] && [ -f "${wheels[0]}" ] || { echo "expected one wheel" >&2; return 1; }
  KESTRELITE_CROSS_WHEEL=${wheels[0]} KESTRELITE_CROSS_PYTHON=$build/$kPython \
    KESTRELITE_AUDITWHEEL=$build/tools-bin/auditwheel \
    "$(readlink -f "$build/tools-bin")/python" -m pytest -c "$repo/pytest.ini" --rootdir "$repo" \
    "$repo/tests/packaging/test_wheel_cross.py"
}

total_start=$SECONDS
# The build group brings the compiler for the machine's own architecture, the cross group
# the other's.
step "deps" "$build/deps.log" bash scripts/deps.sh build cross || exit 1
if [ ! -f "$tree/$kComplete" ]; then
  step "$kDebianArch tree" "$build/tree.log" make_tree || exit 1
else
  echo "==> $target $kDebianArch tree: reusing $tree"
fi
step "interpreter" "$build/wrapper.log" write_wrapper || exit 1
if step "cross build" "$build/build.log" build_native; then
  step "unit tests" "$build/unit.log" unit_tests
  # The tree's interpreter runs with the tree's own pytest and hypothesis (Debian's).
  skips=()
  for file in "${kEmulatedSuiteSkips[@]}"; do
    [ -f "$repo/tests/python/$file" ] || { echo "cross: no tests/python/$file to leave out" >&2; exit 1; }
    skips+=("--ignore=$repo/tests/python/$file")
  done
  step "python suite" "$build/pytest.log" env KESTRELITE_TEST_ENV=none \
    bash scripts/run-pytest.sh "$build/$kPython" \
    "$build/cmake" "$repo/tests/python" "${skips[@]}"
  grep -E '^(SKIPPED|FAILED|ERROR) |^=+ .* in [0-9.]+s' "$build/pytest.log"
fi
step "wheel tools" "$build/tools.log" wheel_tools &&
  step "wheel" "$build/wheel.log" build_wheel &&
  step "wheel tests" "$build/wheel-tests.log" wheel_tests

children_cpu
echo "$target leg ($((SECONDS - total_start)) s, $cpu_now s cpu):"
printf '%s\n' "${report[@]}"
if [ ${#failed[@]} -gt 0 ]; then
  echo "$target: failed: ${failed[*]}" >&2
  exit 1
fi
