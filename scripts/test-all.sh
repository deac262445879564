#!/usr/bin/env bash
# Every test: unit and black-box tests, then the same under AddressSanitizer and
# UndefinedBehaviorSanitizer, the concurrency tests under ThreadSanitizer, and short fuzz runs.
set -euo pipefail
cd "$(dirname "$0")/.."
pytest=(/usr/bin/python3 -m pytest -q -p no:cacheprovider)
status=0
step() { echo; echo "== $*"; }

step "unit tests"
ctest --preset dev -j2 || status=1

step "black-box tests"
FOLIVANE_BIN="$PWD/build/dev/folivane" "${pytest[@]}" tests/e2e tests/standin || status=1

if [ -x scripts/test-mcp-sdk.sh ]; then
  step "MCP SDK client tests"
  FOLIVANE_BIN="$PWD/build/dev/folivane" scripts/test-mcp-sdk.sh || status=1
fi

if [ -x scripts/test-mcp-cli-client.sh ]; then
  step "MCP inspector (command-line mode)"
  FOLIVANE_BIN="$PWD/build/dev/folivane" scripts/test-mcp-cli-client.sh || status=1
fi

if [ -x scripts/test-browser.sh ]; then
  step "real browser (headless Chromium against serve)"
  FOLIVANE_BIN="$PWD/build/dev/folivane" scripts/test-browser.sh || status=1
fi

step "AddressSanitizer and UndefinedBehaviorSanitizer"
cmake --preset asan >/dev/null
cmake --build --preset asan
ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 ctest --preset asan -j2 || status=1
ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
  FOLIVANE_BIN="$PWD/build/asan/folivane" "${pytest[@]}" tests/e2e || status=1

if [ -n "$(ls tests/mcp/*concurrency* 2>/dev/null)" ]; then
  step "ThreadSanitizer (MCP concurrency)"
  cmake --preset tsan >/dev/null
  cmake --build --preset tsan --target folivane_mcp_tests folivane
  TSAN_OPTIONS=halt_on_error=1 ctest --preset tsan -R 'concurrency|Concurrency' || status=1
  TSAN_OPTIONS=halt_on_error=1 FOLIVANE_BIN="$PWD/build/tsan/folivane" \
    "${pytest[@]}" tests/e2e -k 'concurrency or concurrent' || status=1
fi

if [ -d tests/fuzz ]; then
  step "fuzz targets (short runs)"
  cmake --preset fuzz >/dev/null
  cmake --build --preset fuzz
  for f in build/fuzz/tests/fuzz/fuzz_*; do
    [ -x "$f" ] || continue
    name=$(basename "$f")
    corpus="build/fuzz/corpus/$name"
    mkdir -p "$corpus"
    seeds=()
    [ -d "tests/fuzz/seeds/$name" ] && seeds=("tests/fuzz/seeds/$name")
    "$f" -max_total_time=20 -timeout=5 "$corpus" "${seeds[@]}" >/dev/null 2>"build/fuzz/$name.log" \
      || { echo "fuzz target $f failed"; tail -30 "build/fuzz/$name.log"; status=1; }
  done
fi

echo
if [ "$status" -eq 0 ]; then echo "all test suites passed"; else echo "some test suites failed"; fi
exit "$status"
