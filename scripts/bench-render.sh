#!/usr/bin/env bash
# Benchmarks of `render` (headless Chromium, offline, no key):
#  - `render examples/report --offline --json` from start to report, against a bare
#    `chromium --headless --dump-dom` of the same page served by `folivane serve` (each with a
#    fresh profile folder, the same quiet flags);
#  - folivane's own peak memory (the browser's not counted: bench/render_rss.py reads the
#    program's VmHWM) with a full-page picture of a page 10,000 px high.
#  - `render examples/report --offline --full-page --screenshot` against a puppeteer-core script
#    (bench/render-yardstick, from npm) that does the same work: the same Chromium and flags, the
#    same page served by `folivane serve` (the same policy), wait for network idle, a full-page
#    picture; with BASELINE_BIN, the same run of that program too (the program before a change);
#  - the late-fault wait: a clean page without timers, render against the bare browser.
# Targets: render <= 1.3x the bare browser; render <= 0.6x the puppeteer-core yardstick; peak
# memory <= 32 MiB. Prints the medians (10 runs), the ratios, the peak and a verdict per target.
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
# The report's findings (the page's allowed origins fail offline) end render with status 2.
hyperfine --runs 10 --warmup 1 --ignore-failure --style basic --export-json "$work/render.json" \
  "$bin render examples/report --offline --json" "$bare"

# The yardstick: the same work through puppeteer-core.
(cd bench/render-yardstick && npm ci --no-audit --no-fund --loglevel=error >/dev/null)
shots="$work/shots"
mkdir -p "$shots"
yard="node bench/render-yardstick/render.mjs $browser $url $shots/yard.png"
ours="$bin render examples/report --offline --full-page --screenshot $shots/ours.png --json"
commands=("$ours" "$yard")
if [ -n "${BASELINE_BIN:-}" ]; then
  commands+=("$BASELINE_BIN render examples/report --offline --full-page --screenshot $shots/base.png --json")
fi
hyperfine --runs 10 --warmup 1 --ignore-failure --style basic --prepare "rm -f $shots/*.png" \
  --export-json "$work/yardstick.json" "${commands[@]}"

# A clean page without timers: the late-fault wait must add nothing (against BASELINE_BIN, the
# program before a change, when given).
clean=(tests/e2e/render/clean)
quick=("$bin render ${clean[0]} --offline --json")
[ -n "${BASELINE_BIN:-}" ] && quick+=("$BASELINE_BIN render ${clean[0]} --offline --json")
hyperfine --runs 10 --warmup 1 --style basic --export-json "$work/clean.json" "${quick[@]}"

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

/usr/bin/python3 - "$work/render.json" "$peak" "$size" "$png" "$work/yardstick.json" "$work/clean.json" <<'PY'
import json, sys
runs = json.load(open(sys.argv[1]))["results"]
render, bare = (r["median"] for r in runs)
yard_runs = [r["median"] for r in json.load(open(sys.argv[5]))["results"]]
ours, yard = yard_runs[0], yard_runs[1]
print(f"render --full-page --screenshot: {ours:.3f} s median; puppeteer-core yardstick: {yard:.3f} s; "
      f"ratio {ours / yard:.2f} (target <= 0.6): {'met' if ours / yard <= 0.6 else 'MISSED'}")
if len(yard_runs) > 2:
    base = yard_runs[2]
    print(f"baseline program: {base:.3f} s; ratio {base / yard:.2f}; this program / baseline "
          f"{ours / base:.2f}")
ratio = render / bare
peak = int(sys.argv[2])
clean = [r["median"] for r in json.load(open(sys.argv[6]))["results"]]
if len(clean) > 1:
    print(f"clean page without timers: {clean[0]:.3f} s median; baseline program {clean[1]:.3f} s; "
          f"ratio {clean[0] / clean[1]:.2f} (target <= 1.05): {'met' if clean[0] / clean[1] <= 1.05 else 'MISSED'}")
else:
    print(f"clean page without timers: {clean[0]:.3f} s median (set BASELINE_BIN to compare)")
print(f"render examples/report: {render:.3f} s median; bare chromium --dump-dom: {bare:.3f} s; "
      f"ratio {ratio:.2f} (target <= 1.3): {'met' if ratio <= 1.3 else 'MISSED'}")
print(f"full-page picture {sys.argv[3]} px ({int(sys.argv[4]) // 1024} KiB PNG): folivane's peak "
      f"memory {peak / 1024:.1f} MiB (target <= 32 MiB): {'met' if peak <= 32 * 1024 else 'MISSED'}")
PY
