#!/usr/bin/env bash
# The offline playground: the local stand-in service in the foreground, with an API key ready,
# until Ctrl-C. It prints its URL, the key and the two export lines that point the program at it
# from another terminal. Everything it holds lives in memory and is gone when it stops.
#
# Environment:
#   FOLIVANE_BIN     the program the printed examples name (default: build/release/folivane)
#   PLAYGROUND_PORT  the port on 127.0.0.1 (default: any free port)
#   PLAYGROUND_KEY   the API key it accepts (default: a new random key)
set -euo pipefail
cd "$(dirname "$0")/.."

bin=${FOLIVANE_BIN:-$PWD/build/release/folivane}
key=${PLAYGROUND_KEY:-play-$(od -An -N12 -tx1 /dev/urandom | tr -d ' \n')}
work=$(mktemp -d)
source scripts/lib/standin.sh
trap 'stop_standin; rm -rf "$work"' EXIT
# Ctrl-C ends the wait below (and the stand-in, which gets it too); the EXIT trap cleans up.
trap ':' INT TERM

start_standin "$work" "$key" "${PLAYGROUND_PORT:-0}"
url=$standin_url
alias=
[ "$(command -v folivane || true)" = "$bin" ] || alias="alias folivane=$bin"

cat <<TEXT
The stand-in service listens on $url
API key: $key

Paste these two lines into another terminal:

  export FOLIVANE_API_URL=$url
  export FOLIVANE_API_KEY=$key

then try any command${alias:+ (after $alias)}:

  folivane whoami
  folivane check examples/report
  folivane publish examples/report --title "Q3 report" --link "Board" --expires 14d
  folivane list
  folivane help publish

Documents, links and comments live in memory until this stops. Ctrl-C stops it.
TEXT
wait "$standin_pid" || true
echo
echo "The stand-in service has stopped."
