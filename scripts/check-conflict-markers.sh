#!/usr/bin/env bash
# Fails when any tracked text file holds a line that a merge left unresolved: a line that begins
# with seven '<', seven '>' or seven '|' followed by a space or the end of the line, or that is
# exactly seven '='.
set -euo pipefail
cd "$(dirname "$0")/.."
if git grep -n -I -E '^(<{7}|>{7}|\|{7})( |$)|^={7}$' -- . ':!*.patch'; then
  echo "unresolved merge conflict markers (above)" >&2
  exit 1
fi
