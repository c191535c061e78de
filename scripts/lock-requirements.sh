#!/usr/bin/env bash
# Pins each environment's requirements/NAME.in and everything it brings into
# requirements/NAME.txt: for the tests one resolution valid for every interpreter from 3.9
# on, with environment markers where one release cannot serve them all; for the fuzz step the
# one interpreter it runs under, Debian's python3. Run it after editing a .in file and commit
# both files.
#
# uv comes from Debian python3's test environment (scripts/test-env.sh), made from the
# current requirements/test.txt.
set -euo pipefail
cd "$(dirname "$0")/.."
python=$(bash scripts/test-env.sh /usr/bin/python3)
uv=$(dirname "$python")/uv

# lock NAME OLDEST_PYTHON
lock() {
  "$uv" pip compile --universal --python-version "$2" --quiet \
    --custom-compile-command "bash scripts/lock-requirements.sh" \
    "requirements/$1.in" --output-file "requirements/$1.txt"
  echo "lock-requirements: wrote requirements/$1.txt ($(grep -c '==' "requirements/$1.txt") pins)"
}
lock test 3.9
lock fuzz 3.11   # Debian's python3 on bookworm
