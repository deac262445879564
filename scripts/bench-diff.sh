#!/usr/bin/env bash
# Benchmark of `diff <id> <path>` on a 1000 MiB version (100 files of 10 MiB and the page) that
# the stand-in service generates and streams without holding it, against a local copy of the
# same files: all unchanged, so every byte is downloaded and compared. The reference does the
# same work with standard tools: `curl -o /dev/null` of the version's archive, then `sha256sum`
# of the local files. Both measured in this one run (median of 3 each), the download alone for
# information, and the peak memory of the diff.
# Targets: diff <= 1.2x (curl -o /dev/null + sha256sum); peak memory <= 32 MiB.
set -euo pipefail
cd "$(dirname "$0")/.."
bin=${FOLIVANE_BIN:-$PWD/build/dev/folivane}
[ -x "$bin" ] || { echo "no binary at $bin (build first or set FOLIVANE_BIN)" >&2; exit 1; }
command -v hyperfine >/dev/null || { echo "hyperfine is needed: run scripts/install-deps.sh bench" >&2; exit 1; }
source scripts/lib/standin.sh

files=100
file_bytes=$((10 << 20))
work=$(mktemp -d)
trap 'stop_standin; rm -rf "$work"' EXIT
start_standin "$work" bench-key
url=$standin_url
key=diff-bench-key

curl -sSf -X POST "$url/_standin/keys" -H 'Content-Type: application/json' \
  -d "{\"key\": \"$key\", \"files\": 1000, \"document_bytes\": $((2 << 30))}" >/dev/null
doc=$(curl -sSf -X POST "$url/_standin/documents" -H 'Content-Type: application/json' \
  -d "{\"generated\": {\"files\": $files, \"file_bytes\": $file_bytes}}" |
  python3 -c 'import json, sys; print(json.load(sys.stdin)["document"]["id"])')
python3 - "$work/site" "$files" "$file_bytes" <<'PY'
import sys
sys.path.insert(0, "tools/standin")
from standin_generated import write_generated
write_generated(sys.argv[1], int(sys.argv[2]), int(sys.argv[3]))
PY

mkdir -p "$work/xdg"
export XDG_CONFIG_HOME="$work/xdg" FOLIVANE_API_KEY=$key FOLIVANE_API_URL="$url"
# The comparison is right before it is timed: every file the same, and the sizes add up.
"$bin" diff "$doc" "$work/site" --exit-code >"$work/check.json"
python3 - "$work/check.json" "$files" "$file_bytes" <<'PY'
import json, sys
r, files, size = json.load(open(sys.argv[1])), int(sys.argv[2]), int(sys.argv[3])
assert r["unchanged"]["files"] == files + 1 and r["unchanged"]["bytes"] >= files * size, r
PY

archive="$url/v1/documents/$doc/bundle?download=1"
hyperfine --runs 3 --warmup 1 --style basic --export-json "$work/diff.json" \
  -n "folivane diff" "$bin diff $doc $work/site" \
  -n "curl -o /dev/null + sha256sum" \
  "curl -sSf -H 'Authorization: Bearer $key' -o /dev/null '$archive' && find $work/site -type f -print0 | xargs -0 sha256sum >/dev/null" \
  -n "curl -o /dev/null" "curl -sSf -H 'Authorization: Bearer $key' -o /dev/null '$archive'"

peak_kib=$(/usr/bin/time -f %M "$bin" diff "$doc" "$work/site" 2>&1 >/dev/null | tail -1)

python3 - "$work" "$peak_kib" <<'PY'
import json, sys
work, peak_kib = sys.argv[1], int(sys.argv[2])
fol, ref, curl = [r["median"] for r in json.load(open(f"{work}/diff.json"))["results"]]
def verdict(ok):
    return "met" if ok else "MISSED"
print()
print(f"{'diff 1000 MiB: folivane / curl+sha256sum':42} {fol*1000:8.0f} ms / {ref*1000:8.0f} ms"
      f"  ratio {fol/ref:5.2f} (target <= 1.2) {verdict(fol / ref <= 1.2)}")
print(f"{'  same, against curl -o /dev/null alone':42} {fol*1000:8.0f} ms / {curl*1000:8.0f} ms"
      f"  ratio {fol/curl:5.2f} (the download alone; for information)")
print(f"{'peak memory of the diff':42} {peak_kib/1024:8.1f} MiB"
      f"  (target <= 32 MiB) {verdict(peak_kib <= 32 * 1024)}")
PY
