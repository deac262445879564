#!/usr/bin/env bash
# The portable binary against the Debian build, in one run each:
#  - the size of each tarball and the highest glibc symbol version each binary asks for;
#  - `--version` of both against a C hello-world built static and dynamic (median of 100 runs);
#    target: the portable binary at most 1.5x the dynamic hello-world;
#  - `check --json` of a tree of 20,000 files (median of 10 runs); target: no worse than the
#    Debian build (within 5 %);
#  - `publish` of 100 files of 10 MiB (1000 MiB) to a fast sink over loopback (median of 5
#    runs); target: no worse than the Debian build (within 5 %).
# The portable binary comes from `make portable` (build/portable), the Debian build from `make
# program` (build/release, or FOLIVANE_BIN).
source "$(dirname "$0")/lib/nginx-bench.sh"
version=$(sed -n 's/^project(folivane VERSION \([0-9.]*\).*/\1/p' CMakeLists.txt)
debian=${FOLIVANE_DEBIAN_BIN:-$PWD/build/release/folivane}
tarball=build/portable/folivane-$version-linux-x86_64.tar.gz
[ -e "$tarball" ] || { echo "no $tarball (make portable)" >&2; exit 1; }
[ -x "$debian" ] || { echo "no Debian build at $debian (make program)" >&2; exit 1; }
tar -C "$work" -xzf "$tarball"
portable=$work/folivane-$version-linux-x86_64/folivane

echo "== sizes and glibc"
for t in build/portable/folivane-"$version"-linux-*.tar.gz; do
  printf '  %-44s %8d bytes\n' "$(basename "$t")" "$(stat -c %s "$t")"
done
for arch in x86_64 aarch64; do
  b=build/portable/$arch/folivane
  [ -e "$b" ] && printf '  %-44s GLIBC_%s\n' "$arch binary needs at most" \
    "$(objdump -T "$b" | grep -o 'GLIBC_[0-9][0-9.]*' | sed 's/GLIBC_//' | sort -uV | tail -1)"
done
printf '  %-44s %8d bytes stripped\n' "portable x86_64 binary" "$(stat -c %s "$portable")"
strip -o "$work/debian-stripped" "$debian"
printf '  %-44s %8d bytes stripped\n' "Debian build" "$(stat -c %s "$work/debian-stripped")"

echo "== --version (median of 100 runs)"
cc -O2 bench/hello.c -o "$work/hello-dynamic"
cc -O2 -static bench/hello.c -o "$work/hello-static"
hyperfine -N -w 10 -r 100 --style none --export-json "$work/start.json" \
  -n "hello (static)" "$work/hello-static" -n "hello (dynamic)" "$work/hello-dynamic" \
  -n "portable --version" "$portable --version" -n "Debian build --version" "$debian --version"

echo "== check of 20,000 files (median of 10 runs)"
/usr/bin/python3 bench/check_inputs.py "$work/inputs" >/dev/null
mkdir -p "$work/xdg"
export XDG_CONFIG_HOME="$work/xdg"
(
  unset FOLIVANE_API_KEY FOLIVANE_API_URL
  # The tree is over the offline file limit, so check ends with status 2 after its report.
  hyperfine -N -w 2 -r 10 --ignore-failure --style none --export-json "$work/check.json" \
    -n "portable check" "$portable check $work/inputs/tree --json" \
    -n "Debian build check" "$debian check $work/inputs/tree --json"
)

echo "== publish of 1000 MiB (median of 5 runs)"
start_publish_sink
make_bundle "$work/large" 100
FOLIVANE_API_KEY=bench FOLIVANE_API_URL=$url \
  hyperfine -w 1 -r 5 --style none --export-json "$work/publish.json" \
  -n "portable publish" "$portable publish $work/large" \
  -n "Debian build publish" "$debian publish $work/large"

/usr/bin/python3 - "$work" <<'PY'
import json, sys
work = sys.argv[1]
def medians(name):
    return {r["command"]: r["median"] for r in json.load(open(f"{work}/{name}.json"))["results"]}
s, c, p = medians("start"), medians("check"), medians("publish")
print("== figures")
for k, v in s.items():
    print(f"  {k:26s} {v*1000:7.3f} ms  {v/s['hello (dynamic)']:5.2f}x dynamic hello  "
          f"{v/s['hello (static)']:5.2f}x static hello")
rows = [
    ("portable --version / dynamic hello", s["portable --version"] / s["hello (dynamic)"], 1.5),
    ("portable / Debian check 20,000 files", c["portable check"] / c["Debian build check"], 1.05),
    ("portable / Debian publish 1000 MiB", p["portable publish"] / p["Debian build publish"], 1.05),
]
print(f"  check:   portable {c['portable check']*1000:.1f} ms, Debian {c['Debian build check']*1000:.1f} ms")
print(f"  publish: portable {p['portable publish']*1000:.0f} ms, Debian {p['Debian build publish']*1000:.0f} ms")
for name, ratio, target in rows:
    print(f"  {name:40s} {ratio:5.2f}x  (target <= {target}x: {'met' if ratio <= target else 'MISSED'})")
PY
