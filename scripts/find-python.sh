#!/usr/bin/env bash
# Finds the CPython 3.X that the tests run under and prints the python of its test
# environment (the pinned test requirements, scripts/test-env.sh).
#
#   scripts/find-python.sh cpython-3.X BUILD_DIR
#       the newest 3.X.* of pyenv, else this machine's Debian python3.X, else Debian's from
#       a tree (scripts/debian-python.sh: bullseye for 3.9, trixie for 3.13, sid for 3.14
#       and 3.15), whose launcher goes into BUILD_DIR;
#   scripts/find-python.sh debian-3.X BUILD_DIR
#       Debian's from a tree, whatever this machine has;
#   scripts/find-python.sh --wanted 3.X
#       exits 0 when 3.X is among the versions asked for (below), else says so and exits 77.
#
# A version that cannot be had is an error that says which and why (exit 1): the tests
# promise every CPython from 3.9 on, so an absent one is never passed over in silence.
#
# Environment:
#   KESTRELITE_PYTHONS  for a quicker run by hand: the versions to test, as "3.9 3.15"
#                       (space- or comma-separated); the others are reported as skipped.
#                       Unset (as in CI), every version is tested.
set -euo pipefail

readonly kSkipCode=77
repo=$(cd "$(dirname "$0")/.." && pwd)

usage() {
  echo "usage: $0 cpython-3.X|debian-3.X BUILD_DIR | --wanted 3.X" >&2
  exit 2
}

# Exits with kSkipCode, saying why, when KESTRELITE_PYTHONS is set and leaves $1 out.
check_wanted() {
  local version=$1 wanted=${KESTRELITE_PYTHONS:-}
  [ -n "$wanted" ] || return 0
  local v
  for v in ${wanted//,/ }; do
    [ "$v" = "$version" ] && return 0
  done
  echo "skipped: CPython $version is not in KESTRELITE_PYTHONS=\"$wanted\"" >&2
  exit $kSkipCode
}

pyenv_root() {
  if command -v pyenv >/dev/null 2>&1; then
    pyenv root
  else
    echo "${PYENV_ROOT:-$HOME/.pyenv}"
  fi
}

# Prints pyenv's newest 3.X.* interpreter, or nothing.
from_pyenv() {
  local version=$1 root found
  root=$(pyenv_root)
  found=$(printf '%s\n' "$root/versions/$version".[0-9]* | grep -E "/$version\.[0-9]+$" \
    | sort -V | tail -n 1 || true)
  if [ -n "$found" ] && [ -x "$found/bin/python$version" ]; then
    echo "$found/bin/python$version"
  fi
}

# Prints this machine's Debian python3.X when it can make a virtual environment, or nothing.
from_host_debian() {
  local python=/usr/bin/python$1
  if [ -x "$python" ] && "$python" -c 'import ensurepip, venv' 2>/dev/null; then
    echo "$python"
  fi
}

[ $# -ge 1 ] || usage
if [ "$1" = --wanted ]; then
  [ $# -eq 2 ] || usage
  check_wanted "$2"
  exit 0
fi
[ $# -eq 2 ] || usage
asked=$1
build_dir=$2

case "$asked" in
  cpython-3.* | debian-3.*) version=${asked#*-} ;;
  *) usage ;;
esac
check_wanted "$version"

python=
if [ "${asked%%-*}" = cpython ]; then
  python=$(from_pyenv "$version")
  [ -n "$python" ] || python=$(from_host_debian "$version")
fi
if [ -n "$python" ]; then
  exec bash "$repo/scripts/test-env.sh" "$python"
fi

if ! bash "$repo/scripts/debian-python.sh" launcher "$version" "$build_dir/debian-python" \
    "$build_dir"; then
  where=
  if [ "${asked%%-*}" = cpython ]; then
    where="neither pyenv ($(pyenv_root)) nor this machine's Debian has one, and "
  fi
  echo "error: no CPython $version to test: ${where}Debian's could not be had (above)" >&2
  exit 1
fi
