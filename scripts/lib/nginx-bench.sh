# Shared by the upload and download benchmarks (sourced, not run): the program under test,
# hyperfine, a private nginx on 127.0.0.1 and a work folder removed on exit.
#   start_nginx SERVER_BODY PROBE_PATH  writes the configuration, starts nginx in the foreground
#                                       and waits until PROBE_PATH answers; sets $url.
#   start_publish_sink                  nginx as a service that admits any bundle (GET
#                                       /v1/limits) and reads and discards an upload's body.
#   make_bundle DIR COUNT               an entry page and COUNT files of 10 MiB of random bytes.
set -euo pipefail
cd "$(dirname "$0")/.."
bin=${FOLIVANE_BIN:-$PWD/build/dev/folivane}
[ -x "$bin" ] || { echo "no binary at $bin (build first or set FOLIVANE_BIN)" >&2; exit 1; }
command -v hyperfine >/dev/null || { echo "hyperfine is needed: run scripts/install-deps.sh bench" >&2; exit 1; }
if ! command -v nginx >/dev/null && [ ! -x /usr/sbin/nginx ]; then
  echo "nginx is needed: run scripts/install-deps.sh bench" >&2
  exit 1
fi
nginx_bin=$(command -v nginx || echo /usr/sbin/nginx)

work=$(mktemp -d)
chmod 755 "$work"  # nginx's worker may run as another user
nginx_pid=
cleanup() {
  if [ -n "$nginx_pid" ]; then kill "$nginx_pid" 2>/dev/null || true; wait "$nginx_pid" 2>/dev/null || true; fi
  rm -rf "$work"
}
trap cleanup EXIT

start_nginx() {
  local body=$1 probe=$2 port
  port=$(python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
  mkdir -p "$work/nginx"
  cat >"$work/nginx/nginx.conf" <<CONF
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
$body
  }
}
CONF
  "$nginx_bin" -p "$work/nginx" -c "$work/nginx/nginx.conf" &
  nginx_pid=$!
  url="http://127.0.0.1:$port"
  for _ in $(seq 100); do
    curl -fsS -o /dev/null "$url$probe" 2>/dev/null && return 0
    sleep 0.05
  done
  echo "nginx did not start; see $work/nginx/error.log" >&2
  return 1
}

start_publish_sink() {
  start_nginx "    client_max_body_size 0;
    location = /v1/limits {
      default_type application/json;
      return 200 '{\"files\":1000,\"document_bytes\":4294967296}';
    }
    location = /v1/documents {
      default_type application/json;
      return 200 '{}';
    }" /v1/limits
}

make_bundle() {  # DIR COUNT
  mkdir -p "$1"
  printf '<!doctype html><title>Bench</title><p>Assets.</p>\n' >"$1/index.html"
  head -c $((10 << 20)) /dev/urandom >"$1/f000.png"
  for i in $(seq 1 $(($2 - 1))); do cp "$1/f000.png" "$1/$(printf 'f%03d.png' "$i")"; done
}
