#!/usr/bin/env bash
# `make portable`: the portable tarballs of x86_64 and aarch64 in build/portable:
#
#   folivane-VERSION-linux-x86_64.tar.gz, folivane-VERSION-linux-aarch64.tar.gz
#
# Each binary is built by the machine's g++ 12 (its aarch64 cross compiler for the second)
# against a Debian 11 sysroot (scripts/portable/sysroot.sh, kept in build/portable), with RE2,
# ICU, libcrypto, libmicrohttpd and the C++ runtime linked in; it needs libc, libm, libgcc_s and,
# for the requests, libcurl 7.68 or newer. The build fails when the binary asks for a glibc symbol
# newer than GLIBC_2.31 or for another shared library.
#
#   scripts/portable/build.sh [x86_64|aarch64]...   (both when none is named)
set -euo pipefail
cd "$(dirname "$0")/../.."
root=$PWD
arches=("$@")
((${#arches[@]})) || arches=(x86_64 aarch64)
version=$(sed -n 's/^project(folivane VERSION \([0-9.]*\).*/\1/p' CMakeLists.txt)
out=$root/build/portable
mkdir -p "$out"

floor=2.31
allowed_needed="libc.so.6 libm.so.6 libgcc_s.so.1 libdl.so.2 libpthread.so.0 ld-linux-x86-64.so.2 ld-linux-aarch64.so.1"

for arch in "${arches[@]}"; do
  case "$arch" in
    x86_64) debarch=amd64 triple=x86_64-linux-gnu ;;
    aarch64) debarch=arm64 triple=aarch64-linux-gnu ;;
    *) echo "unknown architecture: $arch" >&2; exit 2 ;;
  esac
  sysroot=$out/sysroot-$debarch
  build=$out/$arch
  echo "-- $arch: sysroot"
  scripts/portable/sysroot.sh "$debarch" "$sysroot"
  echo "-- $arch: build"
  cmake -G Ninja -S . -B "$build" -DCMAKE_TOOLCHAIN_FILE="$root/cmake/portable-toolchain.cmake" \
    -DFOLIVANE_TRIPLE="$triple" -DFOLIVANE_SYSROOT="$sysroot" -DCMAKE_BUILD_TYPE=Release \
    -DCMAKE_CXX_FLAGS_RELEASE="-O2 -DNDEBUG" -DCMAKE_C_FLAGS_RELEASE="-O2 -DNDEBUG" \
    -DBUILD_TESTING=OFF -DFOLIVANE_WERROR=ON >/dev/null
  cmake --build "$build"

  # What the binary asks of the system.
  binary=$build/folivane
  highest=$(objdump -T "$binary" | grep -o 'GLIBC_[0-9][0-9.]*' | sed 's/GLIBC_//' | sort -uV | tail -1)
  if [ "$(printf '%s\n%s\n' "$highest" "$floor" | sort -V | tail -1)" != "$floor" ]; then
    echo "$arch: the binary needs GLIBC_$highest, newer than GLIBC_$floor" >&2
    objdump -T "$binary" | grep -E "GLIBC_$highest" >&2
    exit 1
  fi
  for lib in $(readelf -d "$binary" | sed -n 's/.*(NEEDED).*\[\(.*\)\]/\1/p'); do
    case " $allowed_needed " in
      *" $lib "*) ;;
      *) echo "$arch: the binary needs $lib" >&2; exit 1 ;;
    esac
  done
  echo "-- $arch: highest glibc symbol GLIBC_$highest"

  # The tarball: the stripped binary, the manual page, the completions, the licences of what is
  # linked in, a short README.
  name=folivane-$version-linux-$arch
  stage=$out/stage/$name
  rm -rf "$stage"
  mkdir -p "$stage/completions" "$stage/licenses"
  "${triple}-strip" -o "$stage/folivane" "$binary"
  cp docs/folivane.1 "$stage/"
  cp completions/folivane.bash completions/_folivane completions/folivane.fish "$stage/completions/"
  cp packaging/copyright "$stage/licenses/folivane"
  for doc in libre2-9 libicu67 libssl1.1 libmicrohttpd libdtl-dev nlohmann-json3-dev; do
    cp "$sysroot/usr/share/doc/$doc/copyright" "$stage/licenses/$doc"
  done
  cp /usr/share/doc/libstdc++6/copyright "$stage/licenses/libstdc++"
  sed -e "s/@VERSION@/$version/g" -e "s/@ARCH@/$arch/g" packaging/portable-README.in >"$stage/README"
  tarball=$out/$name.tar.gz
  tar -C "$out/stage" --owner=0 --group=0 --numeric-owner --sort=name \
    --mtime="@$(git log -1 --format=%ct 2>/dev/null || echo 0)" -cf - "$name" | gzip -9n >"$tarball"
  echo "-- $arch: $tarball ($(stat -c %s "$tarball") bytes)"
done
