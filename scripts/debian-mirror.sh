# The Debian archive that trees of other releases and architectures come from, read from
# this machine's apt configuration. Sourced by scripts/cross.sh and scripts/debian-python.sh.

# Prints the first URI of this machine's apt sources (one-line or deb822 form) that serves
# Debian packages for exactly suite $1.
apt_mirror() {
  local files=()
  [ -f /etc/apt/sources.list ] && files+=(/etc/apt/sources.list)
  local f
  for f in /etc/apt/sources.list.d/*.list /etc/apt/sources.list.d/*.sources; do
    [ -f "$f" ] && files+=("$f")
  done
  [ ${#files[@]} -gt 0 ] || return 1
  awk -v suite="$1" '
    function stanza_done() {
      if (types ~ /(^| )deb( |$)/ && (" " suites " ") ~ (" " suite " ") && enabled != "no" \
          && uri != "") { print uri; found = 1; exit }
      types = ""; suites = ""; uri = ""; enabled = ""
    }
    FNR == 1 { stanza_done() }
    FILENAME ~ /\.sources$/ {
      if ($0 ~ /^[ \t]*$/) { stanza_done(); next }
      if ($1 == "Types:") { $1 = ""; types = $0 }
      if ($1 == "Suites:") { $1 = ""; suites = $0 }
      if ($1 == "URIs:") uri = $2
      if ($1 == "Enabled:") enabled = tolower($2)
      next
    }
    $1 == "deb" {
      sub(/\[[^]]*\]/, "")
      if ($3 == suite) { print $2; found = 1; exit }
    }
    END { if (!found) stanza_done() }
  ' "${files[@]}"
}

# The main archive serves every release, the host's own among them; its security suite
# serves neither an older release nor sid.
main_archive() {
  if [ -n "${KESTRELITE_DEBIAN_MIRROR:-}" ]; then
    echo "$KESTRELITE_DEBIAN_MIRROR"
    return
  fi
  local codename
  codename=$(. /etc/os-release && echo "${VERSION_CODENAME:-}")
  apt_mirror "$codename"
}
