#!/usr/bin/env bash
# The everyday test suites (unit e2e mcp browser package), or the steps named on the command line:
#
#   unit      the unit tests (build/dev)
#   e2e       the black-box tests against the stand-in service
#   mcp       the MCP SDK client and the MCP inspector's command-line client
#   browser   headless Chromium against serve and render
#   slow      the browser cases of many seconds (the 200,000-line console floods)
#   package   the Debian package, packed from build/dev and checked from the .deb itself
#   asan      unit and black-box tests under AddressSanitizer and UndefinedBehaviorSanitizer
#   tsan      the concurrency tests under ThreadSanitizer
#   fuzz      short runs of every fuzz target
#   portable  the portable tarballs (make portable): the black-box suite against the x86_64
#             binary, then both binaries on a bare Debian 11 root (chroot; qemu for aarch64)
#   posix     the build with only the POSIX forms of the system calls (FOLIVANE_POSIX), its unit
#             and black-box suites
#   clang     the program and its tests built by clang++, warnings as errors, and its unit tests
#   npm       the npm packages (make npm) through a local registry: npx -y folivane mcp
#
# `make test` runs the everyday steps; `make test-deep` runs slow, asan, tsan, fuzz, portable,
# posix, clang and npm.
# Every suite must be found and run: a missing suite, program or fuzz target fails the run. Each
# step prints its time. Nothing is written outside build/ and one temporary folder of this run,
# which is removed at the end. Installing the package on this machine is not a step of this
# script (scripts/test-package-install.sh does that in CI).
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
steps=("$@")
((${#steps[@]})) || steps=(unit e2e mcp browser package)

run_tmp=$(mktemp -d "${TMPDIR:-/tmp}/folivane-test.XXXXXX")
chmod 755 "$run_tmp"                       # tests that run as another user must reach theirs
trap 'rm -rf "$run_tmp"' EXIT
export TMPDIR=$run_tmp                     # pytest, mktemp and the suites' own folders
export PYTHONDONTWRITEBYTECODE=1           # no __pycache__ in the tree
export npm_config_cache=$root/build/npm-cache
pytest=(/usr/bin/python3 -m pytest -q -p no:cacheprovider)
failed=()
times=()

# needs FILE...: fails the step when a suite's program or script is missing.
needs() {
  local f
  for f in "$@"; do
    [ -e "$f" ] || { echo "missing: $f" >&2; return 1; }
  done
}

step_unit() {
  cmake --build --preset dev
  ctest --preset dev -j2 --no-tests=error
}

step_e2e() {
  needs build/dev/folivane
  FOLIVANE_BIN="$root/build/dev/folivane" "${pytest[@]}" -m "not package and not system and not browser and not portable" \
    tests/e2e tests/standin
}

step_mcp() {
  needs build/dev/folivane scripts/test-mcp-sdk.sh scripts/test-mcp-cli-client.sh
  echo "-- MCP SDK client"
  FOLIVANE_BIN="$root/build/dev/folivane" scripts/test-mcp-sdk.sh
  echo "-- MCP inspector (command-line mode)"
  FOLIVANE_BIN="$root/build/dev/folivane" scripts/test-mcp-cli-client.sh
}

step_package() {
  local arch deb
  arch=$(dpkg --print-architecture)
  cmake --build --preset dev
  rm -rf build/dev/package
  (cd build/dev && cpack -G DEB -B "$root/build/dev/package" >/dev/null)
  deb=$root/build/dev/package/folivane_$(sed -n 's/^project(folivane VERSION \([0-9.]*\).*/\1/p' CMakeLists.txt)_$arch.deb
  needs "$deb"
  FOLIVANE_DEB=$deb FOLIVANE_BIN="$root/build/dev/folivane" "${pytest[@]}" -m package tests/e2e
}

step_browser() {
  needs build/dev/folivane scripts/test-browser.sh
  FOLIVANE_BIN="$root/build/dev/folivane" scripts/test-browser.sh
}

step_slow() {
  needs build/dev/folivane scripts/test-browser.sh
  FOLIVANE_BIN="$root/build/dev/folivane" scripts/test-browser.sh slow
}

step_asan() {
  cmake --preset asan >/dev/null
  cmake --build --preset asan
  export ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
  ctest --preset asan -j2 --no-tests=error
  FOLIVANE_BIN="$root/build/asan/folivane" "${pytest[@]}" -m "not package and not system and not browser and not portable" tests/e2e
}

step_tsan() {
  cmake --preset tsan >/dev/null
  cmake --build --preset tsan --target folivane_mcp_tests folivane
  export TSAN_OPTIONS=halt_on_error=1
  ctest --preset tsan -R 'concurrency|Concurrency' --no-tests=error
  # pytest exits 5 when nothing was selected, so a renamed test fails here too.
  FOLIVANE_BIN="$root/build/tsan/folivane" "${pytest[@]}" tests/e2e -k 'concurrency or concurrent'
  # serve --live: the watch, the server's thread and the streams it suspends and resumes.
  FOLIVANE_BIN="$root/build/tsan/folivane" "${pytest[@]}" tests/e2e/test_serve.py -k 'live'
}

step_fuzz() {
  local source name target corpus seeds
  cmake --preset fuzz >/dev/null
  cmake --build --preset fuzz
  # One target per fuzz_*.cpp: a target that was not built is a failure, not a skip.
  for source in tests/fuzz/fuzz_*.cpp; do
    name=$(basename "$source" .cpp)
    target=build/fuzz/tests/fuzz/$name
    needs "$target"
    corpus=build/fuzz/corpus/$name
    mkdir -p "$corpus"
    seeds=()
    [ -d "tests/fuzz/seeds/$name" ] && seeds=("tests/fuzz/seeds/$name")
    "$target" -max_total_time=20 -timeout=5 "$corpus" "${seeds[@]}" >/dev/null 2>"build/fuzz/$name.log" \
      || { echo "fuzz target $name failed"; tail -30 "build/fuzz/$name.log"; return 1; }
  done
}

step_portable() {
  local version dir
  scripts/portable/build.sh
  scripts/portable/testroot.sh build/portable/root-bullseye
  version=$(sed -n 's/^project(folivane VERSION \([0-9.]*\).*/\1/p' CMakeLists.txt)
  dir=$run_tmp/portable
  mkdir -p "$dir"
  tar -C "$dir" -xzf "build/portable/folivane-$version-linux-x86_64.tar.gz"
  tar -C "$dir" -xzf "build/portable/folivane-$version-linux-aarch64.tar.gz"
  # The whole black-box suite against the portable binary: it needs no ICU data file (none is
  # anywhere ICU would look for one).
  echo "-- the black-box suite against the portable binary"
  ICU_DATA=/nonexistent FOLIVANE_BIN="$dir/folivane-$version-linux-x86_64/folivane" \
    "${pytest[@]}" -m "not package and not system and not browser and not portable" tests/e2e
  echo "-- a bare Debian 11 root and the emulated aarch64"
  FOLIVANE_PORTABLE_ROOT="$root/build/portable/root-bullseye" \
    FOLIVANE_PORTABLE_BIN="$dir/folivane-$version-linux-x86_64/folivane" \
    FOLIVANE_PORTABLE_ARM64_BIN="$dir/folivane-$version-linux-aarch64/folivane" \
    FOLIVANE_PORTABLE_ARM64_ROOT="$root/build/portable/sysroot-arm64" \
    "${pytest[@]}" -m portable tests/e2e/test_portable.py
}

step_posix() {
  cmake --preset posix >/dev/null
  cmake --build --preset posix
  ctest --preset posix -j2 --no-tests=error
  FOLIVANE_BIN="$root/build/posix/folivane" "${pytest[@]}" \
    -m "not package and not system and not browser and not portable" tests/e2e
}

step_clang() {
  cmake --preset clang >/dev/null
  cmake --build --preset clang
  ctest --preset clang -j2 --no-tests=error
}

step_npm() {
  needs scripts/test-npm.sh
  scripts/test-npm.sh
}

for s in "${steps[@]}"; do
  declare -F "step_$s" >/dev/null || { echo "unknown step: $s" >&2; exit 2; }
done
for s in "${steps[@]}"; do
  printf '\n== %s\n' "$s"
  start=$SECONDS
  # A subshell, so that a step's exports stay its own and its first failing command ends it
  # (-e would be ignored inside an "if" condition).
  set +e
  (set -e; "step_$s")
  rc=$?
  set -e
  if [ "$rc" -eq 0 ]; then result=passed; else result=FAILED; failed+=("$s"); fi
  times+=("$(printf '%-8s %4d s  %s' "$s" $((SECONDS - start)) "$result")")
done

printf '\n== times\n'
printf '%s\n' "${times[@]}"
if ((${#failed[@]})); then
  echo "some test suites failed: ${failed[*]}"
  exit 1
fi
echo "all test suites passed"
