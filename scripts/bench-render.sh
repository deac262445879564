#!/usr/bin/env bash
# Benchmarks of `render` (headless Chromium, offline, no key):
#  - `render examples/report --offline --json` from start to report, against a bare
#    `chromium --headless --dump-dom` of the same page served by `folivane serve` (each with a
#    fresh profile folder, the same quiet flags);
#  - folivane's own peak memory (the browser's not counted: bench/render_rss.py reads the
#    program's VmHWM) with a full-page picture of a page 10,000 px high.
# Targets: render <= 1.3x the bare browser; peak memory <= 32 MiB. Prints the medians (10 runs),
# the ratio, the peak and a verdict per target.
set -euo pipefail
cd "$(dirname "$0")/.."
bin=${FOLIVANE_BIN:-$PWD/build/dev/folivane}
[ -x "$bin" ] || { echo "no binary at $bin (build first or set FOLIVANE_BIN)" >&2; exit 1; }
command -v hyperfine >/dev/null || { echo "hyperfine is needed" >&2; exit 1; }
browser=${FOLIVANE_BROWSER:-$(command -v chromium || true)}
[ -n "$browser" ] || { echo "chromium is needed (scripts/install-deps.sh)" >&2; exit 1; }

work=$(mktemp -d /tmp/fr.XXXXXX)  # short: Chromium's singleton socket lives below TMPDIR
serve_pid=
cleanup() {
  [ -n "$serve_pid" ] && kill "$serve_pid" 2>/dev/null && wait "$serve_pid" 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT
mkdir -p "$work/xdg" "$work/tmp"
export XDG_CONFIG_HOME="$work/xdg" TMPDIR="$work/tmp"
export FOLIVANE_API_URL=http://127.0.0.1:9  # never the real service; render makes no request
unset FOLIVANE_API_KEY

# The same page, served by serve for the bare browser.
"$bin" serve examples/report --json >"$work/serve.out" 2>/dev/null &
serve_pid=$!
for _ in $(seq 100); do [ -s "$work/serve.out" ] && break; sleep 0.05; done
url=$(/usr/bin/python3 -c 'import json,sys; print(json.loads(open(sys.argv[1]).readline())["url"])' "$work/serve.out")

sandbox=
[ "$(id -u)" = 0 ] && sandbox=--no-sandbox
quiet="--no-first-run --no-default-browser-check --disable-background-networking --disable-component-update --disable-sync --disable-default-apps --disable-extensions --metrics-recording-only --mute-audio --hide-scrollbars"
bare="d=\$(mktemp -d); $browser --headless --disable-gpu $sandbox $quiet --host-resolver-rules='MAP * ~NOTFOUND, EXCLUDE 127.0.0.1' --user-data-dir=\$d --dump-dom $url >/dev/null 2>&1; rm -rf \$d"
# render exits 0 on the example (no finding); a failure would still be timed and shown.
hyperfine --runs 10 --warmup 1 --ignore-failure --style basic --export-json "$work/render.json" \
  "$bin render examples/report --offline --json" "$bare"

# A page 10,000 px high with a gradient, pictured whole.
mkdir -p "$work/tall"
cat >"$work/tall/index.html" <<'HTML'
<!doctype html><html><head><meta charset="utf-8"><title>Tall</title>
<style>html,body{margin:0}div{height:10000px;background:repeating-linear-gradient(45deg,#036 0 7px,#fc0 7px 13px,#9c3 13px 29px)}</style>
</head><body><div></div></body></html>
HTML
peak=$(/usr/bin/python3 bench/render_rss.py "$bin" render "$work/tall" --offline --full-page \
  --screenshot "$work/tall.png" --json)
size=$(/usr/bin/python3 -c 'import struct,sys; d=open(sys.argv[1],"rb").read(24); print("%dx%d" % struct.unpack(">II", d[16:24]))' "$work/tall.png")
png=$(stat -c %s "$work/tall.png")

/usr/bin/python3 - "$work/render.json" "$peak" "$size" "$png" <<'PY'
import json, sys
runs = json.load(open(sys.argv[1]))["results"]
render, bare = (r["median"] for r in runs)
ratio = render / bare
peak = int(sys.argv[2])
print(f"render examples/report: {render:.3f} s median; bare chromium --dump-dom: {bare:.3f} s; "
      f"ratio {ratio:.2f} (target <= 1.3): {'met' if ratio <= 1.3 else 'MISSED'}")
print(f"full-page picture {sys.argv[3]} px ({int(sys.argv[4]) // 1024} KiB PNG): folivane's peak "
      f"memory {peak / 1024:.1f} MiB (target <= 32 MiB): {'met' if peak <= 32 * 1024 else 'MISSED'}")
PY
