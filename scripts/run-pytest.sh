#!/usr/bin/env bash
# Runs the Python test suites against the module in a build folder.
#
#   scripts/run-pytest.sh [--sanitize] PYTHON BUILD_DIR [PYTEST_ARG...]
#
# PYTHON is an interpreter path, or `cpython-3.X` (or `debian-3.X`) for the CPython 3.X that
# scripts/find-python.sh finds when the test runs: one that cannot be had is a failure, and
# one that KESTRELITE_PYTHONS leaves out a skip (one line, exit code 77). With no
# PYTEST_ARG the suites of pytest.ini's testpaths run. The suites run in the interpreter's
# virtual environment holding the pinned test requirements (scripts/test-env.sh), unless
# KESTRELITE_TEST_ENV=none. An interpreter from a Debian tree (scripts/debian-python.sh) has
# no database servers in its tree: this script starts them here (tests/integration/servers.py)
# and hands their sockets to the session.
#
# --sanitize runs under the AddressSanitizer runtime built into BUILD_DIR's module; any
# sanitizer report fails the run, even one that leaves the exit code at 0.
set -euo pipefail

sanitize=0
if [ "${1:-}" = --sanitize ]; then
  sanitize=1
  shift
fi
if [ $# -lt 2 ]; then
  echo "usage: $0 [--sanitize] PYTHON BUILD_DIR [PYTEST_ARG...]" >&2
  exit 2
fi
python=$1
build_dir=$(cd "$2" && pwd)
shift 2

repo=$(cd "$(dirname "$0")/.." && pwd)

in_tree=0
case "$python" in
  cpython-3.* | debian-3.*)
    interpreter=$python
    python=$(bash "$repo/scripts/find-python.sh" "$python" "$build_dir") || exit $?
    [[ "$python" != "$build_dir/debian-python/"* ]] || in_tree=1
    ;;
  *)
    interpreter=$python
    # The suites run in a virtual environment of this interpreter holding the pinned test
    # requirements, made on first use and kept; KESTRELITE_TEST_ENV=none runs them under the
    # interpreter as it is, with the test packages it brings (an emulated foreign-architecture
    # tree, whose interpreter cannot install from the index).
    if [ "${KESTRELITE_TEST_ENV:-venv}" != none ]; then
      python=$(bash "$repo/scripts/test-env.sh" "$interpreter")
    fi
    ;;
esac

"$python" -c 'import platform, sys
print("interpreter:", sys.executable, "of", sys.base_prefix, platform.python_implementation(),
      " ".join(sys.version.split()))'

scratch=$(mktemp -d "${TMPDIR:-/tmp}/kestrelite-pytest.XXXXXX")
servers_pid=
cleanup() {
  if [ -n "$servers_pid" ]; then
    kill -TERM "$servers_pid" 2>/dev/null || true
    wait "$servers_pid" 2>/dev/null || true
  fi
  rm -rf "$scratch"
}
trap cleanup EXIT

if [ $in_tree -eq 1 ]; then
  # The servers run here, under the pinned environment of Debian's python3; their sockets
  # are under /tmp, which the tree shares. They stop when this script ends, however it ends.
  host_python=$(bash "$repo/scripts/test-env.sh" /usr/bin/python3)
  coproc SERVERS { exec "$host_python" "$repo/tests/integration/servers.py"; }
  servers_pid=$SERVERS_PID
  if ! read -r -t 120 given_servers <&"${SERVERS[0]}" || [ -z "$given_servers" ]; then
    echo "error: the database servers for $interpreter did not start (above)" >&2
    exit 1
  fi
  export KESTRELITE_TEST_SERVERS=$given_servers
fi

export PYTHONPATH=$build_dir
export KESTRELITE_BUILD_DIR=$build_dir
export HYPOTHESIS_STORAGE_DIRECTORY=$scratch/hypothesis
# Bytecode of the tests goes to the build folder, not beside the sources.
export PYTHONPYCACHEPREFIX=$build_dir/pycache

pytest=("$python" -m pytest -c "$repo/pytest.ini" --rootdir "$repo")
cd "$repo"

if [ $sanitize -eq 0 ]; then
  default_profile=quick
  [ "$interpreter" = /usr/bin/python3 ] && default_profile=default
  export KESTRELITE_HYPOTHESIS_PROFILE=${KESTRELITE_HYPOTHESIS_PROFILE:-$default_profile}
  status=0
  "${pytest[@]}" "$@" || status=$?
else
  runtime=${KESTRELITE_ASAN_RUNTIME:-$("${CXX:-g++}" -print-file-name=libasan.so)}
  if [ ! -f "$runtime" ]; then
    echo "error: AddressSanitizer runtime not found (got '$runtime')" >&2
    exit 1
  fi
  export KESTRELITE_HYPOTHESIS_PROFILE=${KESTRELITE_HYPOTHESIS_PROFILE:-sanitize}
  # -s: pytest's capture would swallow a report and leave only the exit code;
  # no:faulthandler: its signal handlers get in the way of the sanitizer's.
  set +e
  # LeakSanitizer looks once, when the session ends and the interpreter is still whole
  # (tests/python/conftest.py): at exit it would report what the interpreter never frees.
  env LD_PRELOAD="$runtime" PYTHONMALLOC=malloc KESTRELITE_LEAK_CHECK=1 \
    ASAN_OPTIONS="${ASAN_OPTIONS:-detect_leaks=1:leak_check_at_exit=0}" \
    LSAN_OPTIONS="${LSAN_OPTIONS:-suppressions=$repo/tests/python/lsan.supp:print_suppressions=0}" \
    UBSAN_OPTIONS="${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}" \
    "${pytest[@]}" -s -p no:faulthandler "$@" 2>&1 | tee "$scratch/output.txt"
  status=${PIPESTATUS[0]}
  set -e
  reports=$(grep -c -E 'ERROR: (AddressSanitizer|LeakSanitizer)|: runtime error: ' \
    "$scratch/output.txt" || true)
  if [ "$reports" -gt 0 ]; then
    echo "error: $reports sanitizer report line(s) above (pytest exit code $status)" >&2
    [ "$status" -ne 0 ] || status=1
  fi
fi

if [ "$status" -eq 5 ]; then
  echo "error: pytest collected no tests (arguments: ${*:-testpaths of pytest.ini})" >&2
  exit 1
fi
exit "$status"
