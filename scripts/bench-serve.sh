#!/usr/bin/env bash
# Benchmark of `serve` (offline: no key, an empty configuration folder): the time from its start
# to the page's URL on standard output, against the whole of `check` on the same tree of 20,000
# small files in 200 nested folders. Target: serve <= 1.2x check. Prints the medians of 15
# alternating runs, the ratio and a verdict.
set -euo pipefail
cd "$(dirname "$0")/.."
bin=${FOLIVANE_BIN:-$PWD/build/dev/folivane}
[ -x "$bin" ] || { echo "no binary at $bin (build first or set FOLIVANE_BIN)" >&2; exit 1; }

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
/usr/bin/python3 bench/check_inputs.py "$work"
mkdir -p "$work/xdg"
export XDG_CONFIG_HOME="$work/xdg"
unset FOLIVANE_API_KEY FOLIVANE_API_URL

/usr/bin/python3 bench/serve_start.py "$bin" "$work/tree" 15 > "$work/serve.json"
/usr/bin/python3 - "$work/serve.json" <<'PY'
import json, sys
m = json.load(open(sys.argv[1]))
ratio = m["serve"] / m["check"]
detail = f"{m['serve']*1000:.1f} ms / {m['check']*1000:.1f} ms"
print()
print(f"{'tree: serve to URL / check':32} {detail:28} ratio {ratio:5.2f} (target <= 1.2) "
      f"{'met' if ratio <= 1.2 else 'MISSED'}")
PY
