#!/usr/bin/env bash
# Start-up and one-request figures: `folivane --version`/`--help` against a C hello-world, and
# `folivane whoami` against `curl -s` of the same URL with the same header.
set -euo pipefail
cd "$(dirname "$0")/.."
bin=${FOLIVANE_BIN:-$PWD/build/dev/folivane}
work=$(mktemp -d)
trap 'kill "${pid:-}" 2>/dev/null || true; rm -rf "$work"' EXIT
cc -O2 bench/hello.c -o "$work/hello"
export XDG_CONFIG_HOME="$work/xdg"
mkdir -p "$XDG_CONFIG_HOME"

echo "== start-up (median of 50 runs)"
hyperfine -N -w 5 -r 50 --export-json "$work/start.json" \
  "$work/hello" "$bin --version" "$bin --help" >/dev/null
python3 - "$work/start.json" <<'PY'
import json, sys
r = {x["command"].split("/")[-1]: x["median"] for x in json.load(open(sys.argv[1]))["results"]}
base = r["hello"]
for k, v in r.items():
    print(f"  {k:22s} {v*1000:7.2f} ms  {v/base:5.2f}x hello")
PY

echo "== one request (median of 30 runs)"
python3 tools/standin/standin.py --port 0 --key bench-key > "$work/url" &
pid=$!
for _ in $(seq 50); do [ -s "$work/url" ] && break; sleep 0.1; done
url=$(head -1 "$work/url")
export FOLIVANE_API_URL="$url" FOLIVANE_API_KEY=bench-key
hyperfine -N -w 3 -r 30 --export-json "$work/req.json" \
  "curl -s -H 'Authorization: Bearer bench-key' $url/v1/me" "$bin whoami" >/dev/null
python3 - "$work/req.json" <<'PY'
import json, sys
r = [(x["command"].split()[0].split("/")[-1], x["median"]) for x in json.load(open(sys.argv[1]))["results"]]
base = r[0][1]
for k, v in r:
    print(f"  {k:10s} {v*1000:7.2f} ms  {v/base:5.2f}x curl")
PY
