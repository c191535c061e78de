#!/usr/bin/env bash
# CPython interpreters that this machine lacks, from Debian. Each Debian release that ships
# one is unpacked once with mmdebstrap into a cache folder (a tree of the host's
# architecture, run natively through chroot) and kept; the pinned test requirements go into
# a virtual environment inside the tree (scripts/test-env.sh, run there).
#
#   scripts/debian-python.sh launcher 3.X OUT_DIR [DIR...]
#       Writes OUT_DIR/python3.X, a program of this machine that runs the test environment's
#       python of Debian's 3.X in its tree, and prints its path. These sources, DIR... (the
#       build folder) and /tmp are seen inside the tree at the same paths, so paths in
#       arguments and in PYTHONPATH mean the same there; children started from
#       sys.executable stay in the tree.
#   scripts/debian-python.sh tree 3.X
#       Prints the root of the tree holding Debian's 3.X (with its headers and libpython).
#   scripts/debian-python.sh run TREE [DIR...] -- COMMAND [ARG...]
#       Runs COMMAND in TREE with DIR..., /tmp, /proc and /dev of this machine mounted in
#       it, in a mount namespace of its own: the mounts end with the command.
#
# Needs root (mmdebstrap, chroot, mount). Which release serves which version is the table
# below; sid's Release file may be past its Valid-Until date on a mirror, which apt is told
# to accept.
#
# Environment:
#   KESTRELITE_DEBIAN_MIRROR  the archive the trees come from (default: the source of this
#                             machine's apt configuration that serves its own release)
#   XDG_CACHE_HOME            the trees live in ${XDG_CACHE_HOME:-~/.cache}/kestrelite/debian
set -euo pipefail

repo=$(cd "$(dirname "$0")/.." && pwd)
readonly kComplete=.kestrelite-tree-complete
# Where the test environments live inside a tree.
readonly kVenvDir=/venvs

usage() {
  sed -n '7,20p' "$0" | sed 's/^# \{0,1\}//' >&2
  exit 2
}

# The release that ships python3.X, and everything its tree holds: the interpreter, venv
# support, the headers and libpython for embedding, binutils for the checks on the module
# file, and CA certificates for the package index.
suite_of() {
  case "$1" in
    3.9) echo bullseye ;;
    3.13) echo trixie ;;
    3.14 | 3.15) echo sid ;;
    *) return 1 ;;
  esac
}

packages_of() {
  local versions
  case "$1" in
    bullseye) versions=(3.9) ;;
    trixie) versions=(3.13) ;;
    sid) versions=(3.14 3.15) ;;
  esac
  local packages=(ca-certificates binutils) v
  for v in "${versions[@]}"; do
    packages+=("python$v" "python$v-venv" "libpython$v-dev")
  done
  printf '%s\n' "${packages[@]}"
}

# apt_mirror and main_archive.
. "$repo/scripts/debian-mirror.sh"

cache=${XDG_CACHE_HOME:-$HOME/.cache}/kestrelite/debian

# Prints the tree of release $1, unpacking it first when it is missing or incomplete.
# Concurrent callers wait for the first.
ensure_tree() {
  local suite=$1 packages key tree
  mapfile -t packages < <(packages_of "$suite")
  # A changed package list gets a tree of its own.
  key=$(printf '%s\n' "$suite" "${packages[@]}" | sha256sum | cut -c1-12)
  tree=$cache/$suite-$(uname -m)-$key
  if [ ! -f "$tree/$kComplete" ]; then
    mkdir -p "$cache"
    exec 8>"$tree.lock"
    flock 8
    if [ ! -f "$tree/$kComplete" ]; then
      make_tree "$suite" "$tree" "${packages[@]}" >&2
    fi
    exec 8>&-
  fi
  echo "$tree"
}

# Unpacks the tree beside its final place and moves it there once it is whole.
make_tree() {
  local suite=$1 tree=$2
  shift 2
  local mirror start=$SECONDS
  mirror=$(main_archive)
  if [ -z "$mirror" ]; then
    echo "debian-python: no apt source serves this machine's release: set" \
      "KESTRELITE_DEBIAN_MIRROR" >&2
    return 1
  fi
  local partial=$tree.partial log=$tree.log
  rm -rf "$partial" "$tree"
  local packages
  packages=$(IFS=,; echo "$*")
  if ! mmdebstrap --variant=minbase --aptopt='Acquire::Check-Valid-Until "false"' \
      --include="$packages" "$suite" "$partial" "$mirror" >"$log" 2>&1; then
    echo "debian-python: making the $suite tree failed; last lines of $log:" >&2
    tail -n 30 "$log" >&2
    rm -rf "$partial"
    return 1
  fi
  printf '%s\n' "$@" >"$partial/$kComplete"
  mv -T "$partial" "$tree"
  echo "debian-python: made $tree ($suite: $*) in $((SECONDS - start)) s" >&2
}

# What pip in the tree needs from this machine: name resolution, and the CA bundle that the
# machine's pip configuration may point at (an intercepting proxy's authority is only here).
# Replaced whole, and only when changed: pip of a concurrent run may be reading them.
refresh_network_files() {
  local tree=$1 file
  for file in /etc/resolv.conf /etc/ssl/certs/ca-certificates.crt; do
    if ! cmp -s "$file" "$tree$file"; then
      cp "$file" "$tree$file.$$"
      mv -f "$tree$file.$$" "$tree$file"
    fi
  done
}

run_in_tree() {
  local tree=$1
  shift
  local dirs=()
  while [ $# -gt 0 ] && [ "$1" != -- ]; do
    dirs+=("$(readlink -f "$1")")
    shift
  done
  [ $# -gt 1 ] || usage
  shift
  dirs+=(/tmp)
  [ -z "${TMPDIR:-}" ] || dirs+=("$(readlink -f "$TMPDIR")")
  if [ ! -f "$tree/$kComplete" ]; then
    echo "debian-python: $tree is not a complete tree" >&2
    exit 1
  fi
  # The tree's own /proc and /dev stay empty: the tests read /proc/self, and pip and the
  # interpreter need /dev/null and /dev/urandom. chroot starts in /: go back to where the
  # caller was.
  exec unshare --mount --propagation private -- bash -c '
    set -e
    tree=$1 cwd=$2
    shift 2
    while [ "$1" != -- ]; do
      mkdir -p "$tree$1"
      mount --bind "$1" "$tree$1"
      shift
    done
    shift
    mount -t proc proc "$tree/proc"
    mount --rbind /dev "$tree/dev"
    exec chroot "$tree" /bin/sh -c '\''cd "$0" 2>/dev/null || cd /; exec "$@"'\'' "$cwd" "$@"
  ' bash "$tree" "$PWD" "${dirs[@]}" -- "$@"
}

write_launcher() {
  local version=$1 out_dir=$2
  shift 2
  local suite tree python venv_python
  suite=$(suite_of "$version") || {
    echo "debian-python: no Debian release known to ship python$version" >&2
    exit 1
  }
  tree=$(ensure_tree "$suite")
  python=/usr/bin/python$version
  if [ ! -x "$tree$python" ]; then
    echo "debian-python: $tree has no $python" >&2
    exit 1
  fi
  refresh_network_files "$tree"
  # The environment is made in the tree by the same script, and named, as everywhere else.
  venv_python=$(KESTRELITE_VENV_DIR=$kVenvDir \
    bash "$0" run "$tree" "$repo" -- bash "$repo/scripts/test-env.sh" "$python")
  mkdir -p "$out_dir"
  local launcher=$out_dir/python$version
  {
    echo '#!/bin/sh'
    echo "# Debian's python$version ($suite) with the test requirements, run in its tree."
    printf 'exec bash %q run %q' "$repo/scripts/debian-python.sh" "$tree"
    printf ' %q' "$repo" "$@" -- "$venv_python"
    echo ' "$@"'
  } >"$launcher.$$"
  chmod +x "$launcher.$$"
  mv -f "$launcher.$$" "$launcher"
  echo "$launcher"
}

[ $# -ge 1 ] || usage
if [ "$(id -u)" -ne 0 ]; then
  echo "debian-python: the Debian trees need root (mmdebstrap, mount, chroot)" >&2
  exit 1
fi
command=$1
shift
case "$command" in
  launcher)
    [ $# -ge 2 ] || usage
    write_launcher "$@"
    ;;
  tree)
    [ $# -eq 1 ] || usage
    suite=$(suite_of "$1") || {
      echo "debian-python: no Debian release known to ship python$1" >&2
      exit 1
    }
    ensure_tree "$suite"
    ;;
  run)
    [ $# -ge 3 ] || usage
    run_in_tree "$@"
    ;;
  *) usage ;;
esac
