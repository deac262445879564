#!/usr/bin/env bash
# Benchmarks of the edit-see loop (headless Chromium, offline, no key), in one run on
# examples/report: within one `mcp --render` session, the later renders against the first (cold)
# one (target <= 0.35x); a `render --watch` re-render, from the change to its line, against a cold
# `render` (target <= 0.35x); two views in one `render` against one view (target <= 1.4x).
# Medians of ROUNDS runs (default 7).
set -euo pipefail
cd "$(dirname "$0")/.."
bin=${FOLIVANE_BIN:-$PWD/build/dev/folivane}
[ -x "$bin" ] || { echo "no binary at $bin (build first or set FOLIVANE_BIN)" >&2; exit 1; }
command -v chromium >/dev/null || [ -n "${FOLIVANE_BROWSER:-}" ] ||
  { echo "chromium is needed (scripts/install-deps.sh)" >&2; exit 1; }
work=$(mktemp -d /tmp/fl.XXXXXX)  # short: Chromium's singleton socket lives below TMPDIR
trap 'rm -rf "$work"' EXIT
mkdir -p "$work/xdg" "$work/tmp"
export XDG_CONFIG_HOME="$work/xdg" TMPDIR="$work/tmp"
export FOLIVANE_API_URL=http://127.0.0.1:9  # never the real service; render makes no request
unset FOLIVANE_API_KEY
exec /usr/bin/python3 bench/render_loop.py "$bin" examples/report
