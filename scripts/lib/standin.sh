# The local stand-in service for the scripts that source this file (from the repository root):
#   start_standin WORK KEY [PORT]  starts it in the background on 127.0.0.1 (PORT 0 or none: any
#                                  free port), waits until it listens and sets standin_url and
#                                  standin_pid; its files go to the folder WORK
#   stop_standin                   ends it (call it from the script's EXIT trap)
standin_pid=
standin_url=

start_standin() {
  local work=$1 key=$2 port=${3:-0}
  python3 tools/standin/standin.py --port "$port" --key "$key" --port-file "$work/standin.port" \
    >/dev/null 2>"$work/standin.err" &
  standin_pid=$!
  for _ in $(seq 200); do
    [ -s "$work/standin.port" ] && break
    kill -0 "$standin_pid" 2>/dev/null || break
    sleep 0.05
  done
  if [ ! -s "$work/standin.port" ]; then
    cat "$work/standin.err" >&2
    echo "the stand-in service did not start" >&2
    return 1
  fi
  standin_url="http://127.0.0.1:$(cat "$work/standin.port")"
}

stop_standin() {
  if [ -n "$standin_pid" ]; then
    kill "$standin_pid" 2>/dev/null || true
    wait "$standin_pid" 2>/dev/null || true
    standin_pid=
  fi
}
