#!/usr/bin/env bash
# Pins each requirements/*.in and everything it brings into the .txt beside it: one
# resolution valid for every interpreter the file serves, with environment markers where one
# release cannot serve them all. Run it after editing a .in file and commit both files.
#
#   requirements/test.in   the test suites and packaging checks, every interpreter from 3.9
#   requirements/bench.in  the benchmark's peer ORMs, from 3.12 (Django 6 needs it)
#   requirements/fuzz.in   the fuzz step's engine, under Debian's python3 (3.11 on bookworm)
#
# uv comes from Debian python3's test environment (scripts/test-env.sh), made from the
# current requirements/test.txt.
set -euo pipefail
cd "$(dirname "$0")/.."
python=$(bash scripts/test-env.sh /usr/bin/python3)
uv=$(dirname "$python")/uv
for pair in test:3.9 bench:3.12 fuzz:3.11; do
  name=${pair%%:*}
  "$uv" pip compile --universal --python-version "${pair#*:}" --quiet \
    --custom-compile-command "bash scripts/lock-requirements.sh" \
    "requirements/$name.in" --output-file "requirements/$name.txt"
  echo "lock-requirements: wrote requirements/$name.txt ($(grep -c '==' "requirements/$name.txt") pins)"
done
