#!/usr/bin/env bash
# Builds the Debian package with `make package`, checks it with lintian, installs it system-wide
# with dpkg, uses what it installed (the program, the manual page, the bash completion through
# bash-completion) and removes it again. It changes the machine, so it runs only when CI=true, and
# refuses to replace a folivane package that is already installed.
set -euo pipefail
cd "$(dirname "$0")/.."
if [ "${CI:-}" != true ]; then
  echo "test-package-install: installs a package system-wide; runs only with CI=true" >&2
  exit 2
fi
make package
arch=$(dpkg --print-architecture)
version=$(sed -n 's/^project(folivane VERSION \([0-9.]*\).*/\1/p' CMakeLists.txt)
deb=$PWD/build/release/folivane_${version}_$arch.deb
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
FOLIVANE_DEB=$deb FOLIVANE_BIN=$PWD/build/release/folivane TMPDIR=$tmp PYTHONDONTWRITEBYTECODE=1 \
  /usr/bin/python3 -m pytest -q -p no:cacheprovider -m "package or system" tests/e2e
