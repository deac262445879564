#!/usr/bin/env bash
# The demo: start the local stand-in service, save a key, validate, render (headless Chromium) and
# publish the example report bundle, list it, read its versions, download its archive and print
# the document's URL; then, when scripts/demo-account.sh is there, share it and read its reviews
# and statistics.
#
# Environment:
#   FOLIVANE_BIN  the program (default: build/release/folivane, as `make program` builds it)
#   DEMO_SERVE    1: keep the stand-in running after the demo until Ctrl-C, so that the printed
#                 URL can be opened in a browser; 0: stop it. By default it keeps running when the
#                 demo runs in a terminal.
set -euo pipefail
cd "$(dirname "$0")/.."

BIN=${FOLIVANE_BIN:-$PWD/build/release/folivane}
[ -x "$BIN" ] || { echo "no program at $BIN (run make program or set FOLIVANE_BIN)" >&2; exit 1; }
work=$(mktemp -d)
source scripts/lib/standin.sh
trap 'stop_standin; rm -rf "$work"' EXIT
trap 'exit 130' INT TERM

start_standin "$work" demo-key
url=$standin_url

# A private settings folder; only what init saves is used.
export XDG_CONFIG_HOME=$work/config
unset FOLIVANE_API_KEY FOLIVANE_API_URL
folivane() { "$BIN" "$@"; }
pick() { python3 -c "import json, sys; d = json.load(sys.stdin); print($1)"; }  # EXPR over d
step() { printf '\n== %s\n' "$*"; }

echo "stand-in service at $url"

step "init: the key is read from standard input and saved with the service URL"
printf 'demo-key\n' | folivane init --key-stdin --url "$url"

step "doctor: service reachable, credentials valid"
folivane doctor

step "whoami: workspace, limits and usage"
folivane whoami

step "check: validate the example bundle against the account's limits; nothing is uploaded"
folivane check examples/report

step "render: load it in headless Chromium under the service's sandbox: nothing to report"
folivane render examples/report --offline

step "publish: upload it as a new document with a review link"
folivane publish examples/report --title "Quarterly report: Q3" \
  --description "Revenue and costs of the third quarter" --link "Reviewers" --expires 7d \
  | tee "$work/published.json"
doc=$(pick 'd["document"]["id"]' <"$work/published.json")
shell=$(pick 'd["document"]["urls"]["shell"]' <"$work/published.json")

step "list: the documents of the workspace"
folivane list --limit 5

step "diff: what an update would change (a copy of the bundle with its heading edited)"
cp -R examples/report "$work/report"
sed -i 's/Q3/Q3 (revised)/' "$work/report/index.html"
folivane diff "$doc" "$work/report" --patch

step "update: the edited copy becomes version 2"
folivane update "$doc" "$work/report" --label "Revised heading"

step "diff --version 2: what version 2 changed against version 1 (what activate 1 would undo)"
folivane diff "$doc" --version 2

step "versions: the stored versions of $doc"
folivane versions "$doc"

step "download: the archive of the current version"
folivane download "$doc" --out "$work/report.tar"
tar -tvf "$work/report.tar"

if [ -x scripts/demo-account.sh ]; then
  STANDIN_URL=$url DOCUMENT_ID=$doc DEMO_DIR=$work FOLIVANE_BIN=$BIN scripts/demo-account.sh
fi

printf '\nThe document on the stand-in service: %s\n' "$shell"
serve=${DEMO_SERVE:-}
if [ -z "$serve" ]; then
  if [ -t 0 ] && [ -t 1 ]; then serve=1; else serve=0; fi
fi
if [ "$serve" != 0 ]; then
  echo "The stand-in service keeps serving it until Ctrl-C."
  trap ':' INT TERM
  wait "$standin_pid" || true
  echo
  echo "The stand-in service has stopped."
else
  echo "The stand-in service stops now with the demo, so this URL will not answer any more."
  echo "To keep it running, run the demo in a terminal or with DEMO_SERVE=1 (it then serves until"
  echo "Ctrl-C); make playground starts one for your own tries."
fi
