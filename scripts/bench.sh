#!/usr/bin/env bash
# Every benchmark: runs each scripts/bench-*.sh in turn (the program from FOLIVANE_BIN, default
# build/dev/folivane) and reports which of them failed to run.
set -uo pipefail
cd "$(dirname "$0")/.."
export FOLIVANE_BIN=${FOLIVANE_BIN:-$PWD/build/dev/folivane}
status=0
for script in scripts/bench-*.sh; do
  printf '\n== %s\n' "$script"
  "$script" || { echo "$script failed" >&2; status=1; }
done
exit "$status"
