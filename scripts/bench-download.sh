#!/usr/bin/env bash
# Benchmark of `download`: a 64 MiB archive (the largest accepted) served by nginx on 127.0.0.1
# as application/x-tar, saved by `folivane download` against `curl -o` of the same URL; median of
# 10 runs each, each run into a fresh output path; and the peak memory of the download. As the
# download flushes the archive to stable storage before naming it, `curl -o` followed by
# `sync FILE` is timed as well, for the cost of the same guarantee.
# Targets: download <= 1.1x curl -o; peak memory <= 16 MiB.
source "$(dirname "$0")/lib/nginx-bench.sh"

head -c $((64 << 20)) /dev/urandom >"$work/archive.tar"
mkdir -p "$work/out"
start_nginx "    location = /v1/documents/bench/bundle {
      types { }
      default_type application/x-tar;
      alias $work/archive.tar;
    }" /v1/documents/bench/bundle

mkdir -p "$work/xdg"
export XDG_CONFIG_HOME="$work/xdg" FOLIVANE_API_KEY=bench FOLIVANE_API_URL="$url"
"$bin" download bench --out "$work/out/check.tar" >/dev/null
cmp "$work/archive.tar" "$work/out/check.tar"

hyperfine --runs 10 --warmup 2 --style basic --export-json "$work/download.json" \
  --prepare "rm -f $work/out/a.tar $work/out/b.tar $work/out/c.tar" \
  -n "folivane download" "$bin download bench --out $work/out/a.tar" \
  -n "curl -o" "curl -sS -o $work/out/b.tar '$url/v1/documents/bench/bundle?download=1'" \
  -n "curl -o, then sync" \
  "curl -sS -o $work/out/c.tar '$url/v1/documents/bench/bundle?download=1' && sync $work/out/c.tar"

rm -f "$work/out/peak.tar"
peak_kib=$(/usr/bin/time -f %M "$bin" download bench --out "$work/out/peak.tar" 2>&1 >/dev/null | tail -1)

/usr/bin/python3 - "$work" "$peak_kib" <<'PY'
import json, sys
work, peak_kib = sys.argv[1], int(sys.argv[2])
fol, curl, synced = [r["median"] for r in json.load(open(f"{work}/download.json"))["results"]]
def verdict(ok):
    return "met" if ok else "MISSED"
print()
print(f"{'download 64 MiB: folivane / curl -o':40} {fol*1000:8.1f} ms / {curl*1000:8.1f} ms"
      f"  ratio {fol/curl:5.2f} (target <= 1.1) {verdict(fol / curl <= 1.1)}")
# The download flushes the archive to stable storage before giving it its name; curl does not.
print(f"{'  same, against curl -o and sync FILE':40} {fol*1000:8.1f} ms / {synced*1000:8.1f} ms"
      f"  ratio {fol/synced:5.2f} (same durability; for information)")
print(f"{'peak memory of the download':40} {peak_kib/1024:8.1f} MiB"
      f"  (target <= 16 MiB) {verdict(peak_kib <= 16 * 1024)}")
PY
