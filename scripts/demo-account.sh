#!/usr/bin/env bash
# The account half of the demo: connect with a one-use setup link, share a document, read its
# review comments and statistics, and write a template kit.
#
# Environment:
#   STANDIN_URL      the stand-in service to talk to; when empty, one is started here
#   XDG_CONFIG_HOME  where the connection is saved; when empty, a temporary folder
#   FOLIVANE_BIN     the program (default: build/dev/folivane)
#   DOCUMENT_ID      the document to share; when empty, the newest one on the stand-in, or a
#                    seeded one when there is none
#   DEMO_DIR         where the template kit is written (default: a temporary folder)
set -euo pipefail
cd "$(dirname "$0")/.."

BIN=${FOLIVANE_BIN:-$PWD/build/dev/folivane}
work=$(mktemp -d)
source scripts/lib/standin.sh
trap 'stop_standin; rm -rf "$work"' EXIT

if [ -z "${STANDIN_URL:-}" ]; then
  start_standin "$work" test-key
  STANDIN_URL=$standin_url
fi
export XDG_CONFIG_HOME=${XDG_CONFIG_HOME:-$work/config}
kit_dir=${DEMO_DIR:-$work}/report-kit

# The saved connection must be what the commands use, so nothing may override it.
folivane() { env -u FOLIVANE_API_KEY -u FOLIVANE_API_URL "$BIN" "$@"; }
control() {  # METHOD PATH [JSON]: the stand-in's control API
  curl -fsS -X "$1" -H 'Content-Type: application/json' ${3:+--data "$3"} "$STANDIN_URL/_standin/$2"
}
pick() { python3 -c "import json, sys; d = json.load(sys.stdin); print($1)"; }  # EXPR over d
step() { printf '\n== %s\n' "$*"; }

step "connect: the one-use setup link is read from standard input and never shown"
link=$(control POST setup-link '{"label": "Demo agent"}' | pick 'd["link"]')
printf '%s\n' "$link" | folivane connect --setup-stdin --url "$STANDIN_URL"

doc=${DOCUMENT_ID:-}
if [ -z "$doc" ]; then
  doc=$(control GET state | pick 'd["documents"][-1]["id"] if d["documents"] else ""')
fi
if [ -z "$doc" ]; then
  doc=$(control POST documents '{"title": "Demo report", "files": {"index.html": "<!doctype html><title>Demo report</title><h1>Q3</h1>"}}' | pick 'd["document"]["id"]')
fi

step "link: share $doc with reviewers for a week, grants valid for a day"
folivane link "$doc" --label "Demo reviewers" --expires 7d --grant-ttl 24h

step "comments: what the reviewers said"
control POST comments "{\"document_id\": \"$doc\", \"author\": \"Dana\", \"body\": \"Can the chart start at zero?\"}" >/dev/null
folivane comments "$doc"

step "stats: views and viewers"
control POST views "{\"document_id\": \"$doc\", \"count\": 3}" >/dev/null
folivane stats "$doc"

step "template: the report kit"
folivane template report --out "$kit_dir"
ls -l "$kit_dir"
