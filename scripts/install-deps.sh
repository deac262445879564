#!/usr/bin/env bash
# Installs, through apt, the Debian packages that one use of the tree needs and are missing; does
# nothing when all is there.
#
#   scripts/install-deps.sh build   the program and `make demo`/`make playground`/`make package`
#   scripts/install-deps.sh test    everything `make test` runs (build included)
#   scripts/install-deps.sh deep    everything `make test-deep` runs (test included)
#   scripts/install-deps.sh bench   everything `make bench` runs (build included)
#   scripts/install-deps.sh dev     `make format`/`make check-format` (build included)
#   scripts/install-deps.sh all     all of the above (the default)
set -euo pipefail

# The compilers and libraries of the program (libssl-dev for SHA-256 from libcrypto, libgit2-dev
# for the line differences of diff --patch); python3 and curl run the stand-in service and its
# control calls in the demo and the playground; dpkg-dev and file let CPack pack the Debian
# package.
build=(
  build-essential cmake ninja-build pkg-config dpkg-dev file
  libcurl4-openssl-dev libssl-dev libgit2-dev libre2-dev libicu-dev nlohmann-json3-dev
  libmicrohttpd-dev python3 curl
)
# Unit and black-box tests, the manual page and completion checks, the package check, headless
# Chromium for the browser tests of serve and render, node for the MCP client suites, openssl for
# the test CA of the proxy tests, time for the peak memory of a huge check and git to apply the
# patches of diff.
test=(
  libgtest-dev libgmock-dev python3-pytest openssl time git
  man-db groff-base zsh fish bash-completion lintian
  chromium
)
# The fuzz builds (clang with its runtime); the sanitizer builds use g++.
deep=(clang libclang-rt-14-dev)
bench=(hyperfine nginx-light chromium)
dev=(clang-format)

packages=("${build[@]}")
needs_node=
case "${1:-all}" in
  build) ;;
  test) packages+=("${test[@]}"); needs_node=1 ;;
  deep) packages+=("${test[@]}" "${deep[@]}"); needs_node=1 ;;
  bench) packages+=("${bench[@]}"); needs_node=1 ;;
  dev) packages+=("${dev[@]}") ;;
  all) packages+=("${test[@]}" "${deep[@]}" "${bench[@]}" "${dev[@]}"); needs_node=1 ;;
  *) echo "usage: $0 [build|test|deep|bench|dev|all]" >&2; exit 2 ;;
esac

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
if [ -n "$needs_node" ] && ! command -v npm >/dev/null 2>&1; then missing+=(nodejs npm); fi
if ((${#missing[@]})); then
  echo "installing: ${missing[*]}"
  sudo_cmd=()
  [ "$(id -u)" -eq 0 ] || sudo_cmd=(sudo)
  "${sudo_cmd[@]}" apt-get update -qq
  DEBIAN_FRONTEND=noninteractive "${sudo_cmd[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi
