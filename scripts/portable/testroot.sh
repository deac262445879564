#!/usr/bin/env bash
# Makes (once; it is kept) the bare Debian 11 system the portable binary is proven on:
#
#   scripts/portable/testroot.sh OUT
#
# debootstrap's minimal variant of Debian 11 from the mirror this machine's apt uses, with
# libcurl4 and ca-certificates and nothing else: no C++ runtime, no RE2, ICU, OpenSSL's libcrypto
# (but what libcurl itself needs) or libmicrohttpd.
set -euo pipefail
out=$(realpath -m "$1")
here=$(cd "$(dirname "$0")" && pwd)
[ -e "$out/.complete" ] && exit 0
rm -rf "$out"
mkdir -p "$(dirname "$out")"
debootstrap --variant=minbase --include=libcurl4,ca-certificates bullseye "$out" "$("$here/mirror.sh")" \
  >"$out.log" 2>&1 || { tail -20 "$out.log" >&2; exit 1; }
# The fetched archives are not needed any more.
rm -f "$out/var/cache/apt/archives/"*.deb
touch "$out/.complete"
