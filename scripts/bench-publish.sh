#!/usr/bin/env bash
# Benchmark of `publish` (the streamed multipart upload):
#  - 100 files of 10 MiB each (and an entry page) published over loopback to a fast sink, against
#    `curl -F` of the same files to the same sink; median of 5 runs each;
#  - the peak memory of publish on that bundle and on one ten times smaller (10 files of 10 MiB).
# The sink is nginx on 127.0.0.1: GET /v1/limits admits the bundle, and POST /v1/documents reads
# (and discards) the whole chunked body before its answer {} completes the exchange.
# Targets: publish <= 1.1x curl; peak memory <= 24 MiB, and within 2 MiB of the smaller bundle's.
source "$(dirname "$0")/lib/nginx-bench.sh"

start_publish_sink

# The bundles: 10 MiB files of random bytes (read from the page cache during the runs).
make_bundle "$work/large" 100
make_bundle "$work/small" 10

# curl's form: the same parts in the same order, the same part content type.
curl_args=(-sS -o /dev/null -H 'Expect:' -F 'meta={}')
for f in "$work"/large/*; do
  name=$(basename "$f")
  curl_args+=(-F "file:$name=@$f;type=application/octet-stream")
done
printf '%s\n' "${curl_args[@]}" >"$work/curl.args"

# The body really crosses the connection: curl reports every byte sent.
sent=$(curl "${curl_args[@]}" -w '%{size_upload}' "$url/v1/documents")
echo "curl sends $sent bytes per run"

mkdir -p "$work/xdg"
export XDG_CONFIG_HOME="$work/xdg" FOLIVANE_API_KEY=bench FOLIVANE_API_URL="$url"
hyperfine --runs 5 --warmup 1 --style basic --export-json "$work/publish.json" \
  -n "folivane publish" "$bin publish $work/large" \
  -n "curl -F" "xargs -d '\n' -a $work/curl.args curl $url/v1/documents"

peak() { /usr/bin/time -f %M "$@" 2>&1 >/dev/null | tail -1; }
large_kib=$(peak "$bin" publish "$work/large")
small_kib=$(peak "$bin" publish "$work/small")

/usr/bin/python3 - "$work" "$large_kib" "$small_kib" <<'PY'
import json, sys
work, large_kib, small_kib = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
fol, curl = [r["median"] for r in json.load(open(f"{work}/publish.json"))["results"]]
def verdict(ok):
    return "met" if ok else "MISSED"
print()
print(f"{'upload 100 x 10 MiB: publish / curl -F':44} {fol*1000:8.1f} ms / {curl*1000:8.1f} ms"
      f"  ratio {fol/curl:5.2f} (target <= 1.1) {verdict(fol / curl <= 1.1)}")
print(f"{'peak memory, 1000 MiB bundle':44} {large_kib/1024:8.1f} MiB"
      f"  (target <= 24 MiB) {verdict(large_kib <= 24 * 1024)}")
print(f"{'peak memory, 100 MiB bundle':44} {small_kib/1024:8.1f} MiB"
      f"  difference {abs(large_kib - small_kib)/1024:.1f} MiB (target <= 2 MiB)"
      f" {verdict(abs(large_kib - small_kib) <= 2048)}")
PY
