#!/usr/bin/env bash
# `make npm`: the three npm packages of one version, made from the portable tarballs
# (build/portable) into build/npm:
#
#   folivane-VERSION.tgz                   the launcher (packaging/npm/folivane/bin/folivane.js)
#   folivane-cli-linux-x64-VERSION.tgz     @folivane/cli-linux-x64: the x86_64 binary
#   folivane-cli-linux-arm64-VERSION.tgz   @folivane/cli-linux-arm64: the aarch64 binary
#
# The launcher names the other two as optional dependencies; npm installs only the one whose os,
# cpu and libc fit. No package has an install script.
set -euo pipefail
cd "$(dirname "$0")/../.."
root=$PWD
version=$(sed -n 's/^project(folivane VERSION \([0-9.]*\).*/\1/p' CMakeLists.txt)
out=$root/build/npm
rm -rf "$out/stage"
mkdir -p "$out/stage"
export npm_config_cache=$root/build/npm-cache

description="Publish self-contained HTML documents; folivane mcp serves the same as MCP tools"

platform() {  # platform NPM-CPU TARBALL-ARCH
  local cpu=$1 arch=$2 dir=$out/stage/cli-linux-$1 tarball
  tarball=$root/build/portable/folivane-$version-linux-$arch.tar.gz
  [ -e "$tarball" ] || { echo "missing: $tarball (make portable)" >&2; exit 1; }
  mkdir -p "$dir/bin"
  tar -C "$dir" -xzf "$tarball"
  mv "$dir/folivane-$version-linux-$arch/folivane" "$dir/bin/folivane"
  mv "$dir/folivane-$version-linux-$arch/licenses" "$dir/licenses"
  mv "$dir/folivane-$version-linux-$arch/README" "$dir/README"
  rm -rf "$dir/folivane-$version-linux-$arch"
  chmod 755 "$dir/bin/folivane"
  cat >"$dir/package.json" <<JSON
{
  "name": "@folivane/cli-linux-$cpu",
  "version": "$version",
  "description": "The folivane program for Linux on $cpu (glibc 2.31 or newer); installed by the folivane package",
  "license": "SEE LICENSE IN licenses/folivane",
  "os": ["linux"],
  "cpu": ["$cpu"],
  "libc": ["glibc"],
  "files": ["bin/folivane", "licenses", "README"],
  "preferUnplugged": true
}
JSON
  (cd "$out" && npm pack --silent "$dir" >/dev/null)
}

platform x64 x86_64
platform arm64 aarch64

launcher=$out/stage/folivane
mkdir -p "$launcher/bin"
cp packaging/npm/folivane/bin/folivane.js "$launcher/bin/folivane.js"
chmod 755 "$launcher/bin/folivane.js"
cp packaging/copyright "$launcher/LICENSE"
cat >"$launcher/README.md" <<'TEXT'
# folivane

The folivane command line and MCP server. For an AI host, the MCP server is started with

    npx -y folivane mcp

The program itself comes in the package for your platform (`@folivane/cli-linux-x64` or
`@folivane/cli-linux-arm64`, Linux with glibc 2.31 or newer), which npm installs beside this one.
TEXT
cat >"$launcher/package.json" <<JSON
{
  "name": "folivane",
  "version": "$version",
  "description": "$description",
  "license": "SEE LICENSE IN LICENSE",
  "bin": {"folivane": "bin/folivane.js"},
  "files": ["bin/folivane.js", "LICENSE", "README.md"],
  "engines": {"node": ">=16"},
  "optionalDependencies": {
    "@folivane/cli-linux-x64": "$version",
    "@folivane/cli-linux-arm64": "$version"
  }
}
JSON
(cd "$out" && npm pack --silent "$launcher" >/dev/null)
ls -l "$out"/*.tgz
