#!/usr/bin/env bash
# Drives `folivane serve` with headless Chromium (Debian's chromium, installed by
# scripts/install-deps.sh) on the fixture bundle in tests/browser, and `folivane render` with the
# same browser (the tests marked browser in tests/e2e).
# FOLIVANE_BIN names the program to test (default: build/dev/folivane).
set -euo pipefail
cd "$(dirname "$0")/.."
export FOLIVANE_BIN="${FOLIVANE_BIN:-$PWD/build/dev/folivane}"
if [ ! -x "$FOLIVANE_BIN" ]; then
  echo "test-browser: $FOLIVANE_BIN is not built" >&2
  exit 1
fi
if ! command -v chromium >/dev/null 2>&1; then
  echo "test-browser: chromium is missing; run scripts/install-deps.sh" >&2
  exit 1
fi
# `slow` as the argument runs only the slow cases (make test-deep); without it, all but those.
if [ "${1:-}" = slow ]; then
  exec /usr/bin/python3 -m pytest -q -p no:cacheprovider -m "browser and slow" tests/e2e
fi
/usr/bin/python3 -m pytest -q -p no:cacheprovider tests/browser
exec /usr/bin/python3 -m pytest -q -p no:cacheprovider -m "browser and not slow" tests/e2e
