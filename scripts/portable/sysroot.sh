#!/usr/bin/env bash
# Makes (once; it is kept) a Debian 11 sysroot for the portable build of one architecture:
#
#   scripts/portable/sysroot.sh ARCH OUT     ARCH: amd64 or arm64; OUT: the sysroot folder
#
# The Debian 11 packages of glibc, the kernel headers and the libraries linked in (RE2, ICU,
# libcrypto) and the headers of libcurl are fetched with apt from the mirror this machine's apt
# uses, into a private apt state beside OUT, and unpacked into OUT (nothing is installed on the
# machine). The host's g++ 12 builds against it, so the program needs no glibc symbol newer than
# Debian 11's (2.31). libmicrohttpd is built into OUT from Debian's source package without TLS.
set -euo pipefail
arch=$1
out=$(realpath -m "$2")
here=$(cd "$(dirname "$0")" && pwd)
[ -e "$out/.complete" ] && exit 0

case "$arch" in
  amd64) triple=x86_64-linux-gnu cc=gcc ;;
  arm64) triple=aarch64-linux-gnu cc=aarch64-linux-gnu-gcc ;;
  *) echo "unknown architecture: $arch" >&2; exit 2 ;;
esac
mirror=$("$here/mirror.sh")
state=$out.apt
rm -rf "$out" "$state"
mkdir -p "$state/parts" "$state/lists/partial" "$state/cache/archives/partial" "$state/debs" "$state/src" "$out"
: >"$state/status"
keyring=/usr/share/keyrings/debian-archive-keyring.gpg
cat >"$state/sources.list" <<LIST
deb [signed-by=$keyring] $mirror bullseye main
deb [signed-by=$keyring] $mirror bookworm main
deb-src [signed-by=$keyring] $mirror bookworm main
LIST
apt_opts=(
  -o "Dir::State=$state" -o "Dir::State::Lists=$state/lists" -o "Dir::State::status=$state/status"
  -o "Dir::Cache=$state/cache" -o "Dir::Etc::sourcelist=$state/sources.list"
  -o "Dir::Etc::sourceparts=$state/parts" -o "Dir::Etc::preferencesparts=$state/parts"
  -o "APT::Architecture=$arch" -o "APT::Architectures=$arch" -o "Debug::NoLocking=1"
  -o "APT::Sandbox::User=root" -q
)
apt-get "${apt_opts[@]}" update >/dev/null

# Development files linked against, and the run-time packages whose files they point at (all
# from Debian 11).
packages=(
  libc6 libc6-dev linux-libc-dev libgcc-s1 libcrypt1 libcrypt-dev
  libre2-9 libre2-dev libicu67 libicu-dev libssl1.1 libssl-dev
  libcurl4-openssl-dev libdtl-dev
)
# The nlohmann-json headers (architecture-independent) are Debian 12's: Debian 11's are older than
# the program needs.
(cd "$state/debs" && apt-get "${apt_opts[@]}" download "${packages[@]/%//bullseye}" \
  nlohmann-json3-dev/bookworm >/dev/null)
for deb in "$state/debs"/*.deb; do dpkg-deb -x "$deb" "$out"; done

# Absolute links of the development packages point into the machine's root: point them into the
# sysroot instead.
find "$out" -type l | while read -r link; do
  target=$(readlink "$link")
  case "$target" in /*) ln -sfn "$out$target" "$link" ;; esac
done

# libmicrohttpd without TLS, as a static library, from Debian 12's source package (the release
# serve is tested with), built against the sysroot.
(cd "$state/src" && apt-get "${apt_opts[@]}" source --download-only libmicrohttpd/bookworm >/dev/null &&
  dpkg-source -x --skip-patches libmicrohttpd_*.dsc mhd >/dev/null 2>&1)
(
  cd "$state/src/mhd"
  host_opt=()
  [ "$arch" = amd64 ] || host_opt=(--host="$triple")
  CC="$cc --sysroot=$out" CFLAGS="-O2 -fPIE" ./configure "${host_opt[@]}" --prefix=/usr \
    --libdir="/usr/lib/$triple" --enable-static --disable-shared --disable-https \
    --disable-doc --disable-examples --disable-curl --without-gnutls >"$state/mhd-configure.log" 2>&1
  make -j"$(nproc)" -C src/microhttpd >"$state/mhd-make.log" 2>&1
  make -C src/microhttpd install DESTDIR="$out" >>"$state/mhd-make.log" 2>&1
  install -m 644 src/include/microhttpd.h "$out/usr/include/"
  install -D -m 644 debian/copyright "$out/usr/share/doc/libmicrohttpd/copyright"
)
rm -rf "$state/src/mhd" "$state/debs"
touch "$out/.complete"
