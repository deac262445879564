#!/usr/bin/env bash
# Benchmark of diff against hostile archives (without end, with huge names, with 100,000
# entries) and texts (two 4 MiB of random lines): the time and peak memory of each bounded case
# as ratios against the same diff of an honest one-page archive, the tool server's peak and what
# it keeps, and how fast a cancellation ends the reading. Targets in bench/diff_hostile.py.
set -euo pipefail
cd "$(dirname "$0")/.."
bin=${FOLIVANE_BIN:-$PWD/build/dev/folivane}
[ -x "$bin" ] || { echo "no binary at $bin (build first or set FOLIVANE_BIN)" >&2; exit 1; }
FOLIVANE_BIN=$bin /usr/bin/python3 bench/diff_hostile.py
