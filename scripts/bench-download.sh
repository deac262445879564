#!/usr/bin/env bash
# Benchmark of `download`: a 64 MiB archive (the largest accepted) served by nginx on 127.0.0.1
# as application/x-tar, saved by `folivane download` against `curl -o` of the same URL; median of
# 10 runs each, each run into a fresh output path; and the peak memory of the download. As the
# download flushes the archive to stable storage before naming it, `curl -o` followed by
# `sync FILE` is timed as well, for the cost of the same guarantee.
# Targets: download <= 1.1x curl -o; peak memory <= 16 MiB.
set -euo pipefail
cd "$(dirname "$0")/.."
bin=${FOLIVANE_BIN:-$PWD/build/dev/folivane}
[ -x "$bin" ] || { echo "no binary at $bin (build first or set FOLIVANE_BIN)" >&2; exit 1; }
command -v hyperfine >/dev/null || { echo "hyperfine is needed" >&2; exit 1; }
if ! command -v nginx >/dev/null && [ ! -x /usr/sbin/nginx ]; then
  DEBIAN_FRONTEND=noninteractive apt-get install -y -q nginx-light >/dev/null
fi
nginx_bin=$(command -v nginx || echo /usr/sbin/nginx)

work=$(mktemp -d)
nginx_pid=
cleanup() {
  if [ -n "$nginx_pid" ]; then kill "$nginx_pid" 2>/dev/null || true; wait "$nginx_pid" 2>/dev/null || true; fi
  rm -rf "$work"
}
trap cleanup EXIT

chmod 755 "$work"  # nginx's worker may run as another user
head -c $((64 << 20)) /dev/urandom >"$work/archive.tar"
port=$(python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
mkdir -p "$work/nginx" "$work/out"
cat >"$work/nginx/nginx.conf" <<EOF
worker_processes 1;
daemon off;
pid $work/nginx/nginx.pid;
error_log $work/nginx/error.log warn;
events { worker_connections 64; }
http {
  access_log off;
  sendfile on;
  client_body_temp_path $work/nginx/body;
  proxy_temp_path $work/nginx/proxy;
  fastcgi_temp_path $work/nginx/fastcgi;
  uwsgi_temp_path $work/nginx/uwsgi;
  scgi_temp_path $work/nginx/scgi;
  server {
    listen 127.0.0.1:$port;
    location = /v1/documents/bench/bundle {
      types { }
      default_type application/x-tar;
      alias $work/archive.tar;
    }
  }
}
EOF
"$nginx_bin" -p "$work/nginx" -c "$work/nginx/nginx.conf" &
nginx_pid=$!
url="http://127.0.0.1:$port"
for _ in $(seq 100); do
  curl -fsS -o /dev/null "$url/v1/documents/bench/bundle" 2>/dev/null && break
  sleep 0.05
done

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
