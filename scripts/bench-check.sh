#!/usr/bin/env bash
# Benchmarks of `check` (offline: no key, an empty configuration folder):
#  - a tree of 20,000 small files in 200 nested folders, against `find DIR -type f -printf '%s\n'`;
#  - a 10 MiB page dense with tags and references, against `grep -c '<' PAGE`;
#  - the peak memory of check on both;
#  - `serve` on the tree, from its start to the page's URL, against the whole of check (15
#    alternating runs, bench/serve_start.py).
# Targets: tree <= 1.5x find, page <= 5x grep, peak memory <= 3x the page size on the page and
# <= 32 MiB on the tree, serve <= 1.2x check. Prints the medians of 10 runs, the ratios and a
# verdict per target.
set -euo pipefail
cd "$(dirname "$0")/.."
bin=${FOLIVANE_BIN:-$PWD/build/dev/folivane}
[ -x "$bin" ] || { echo "no binary at $bin (build first or set FOLIVANE_BIN)" >&2; exit 1; }
command -v hyperfine >/dev/null || { echo "hyperfine is needed" >&2; exit 1; }

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
/usr/bin/python3 bench/check_inputs.py "$work"
mkdir -p "$work/xdg"
export XDG_CONFIG_HOME="$work/xdg"
unset FOLIVANE_API_KEY FOLIVANE_API_URL
tree="$work/tree"
page="$work/page/index.html"

# The tree is over the offline file limit, so check ends with status 2 after its report.
hyperfine -N --runs 10 --warmup 2 --ignore-failure --style basic --export-json "$work/tree.json" \
  "$bin check $tree" "find $tree -type f -printf %s\n"
hyperfine -N --runs 10 --warmup 2 --style basic --export-json "$work/page.json" \
  "$bin check $page" "grep -c < $page"

/usr/bin/python3 bench/serve_start.py "$bin" "$tree" 15 > "$work/serve.json"

peak() { /usr/bin/time -f %M "$@" 2>&1 >/dev/null | tail -1; }
tree_kib=$(peak "$bin" check "$tree" || true)
page_kib=$(peak "$bin" check "$page")
page_bytes=$(stat -c %s "$page")

/usr/bin/python3 - "$work" "$tree_kib" "$page_kib" "$page_bytes" <<'PY'
import json, sys
work, tree_kib, page_kib, page_bytes = sys.argv[1], int(sys.argv[2]), int(sys.argv[3]), int(sys.argv[4])
def medians(name):
    return [r["median"] for r in json.load(open(f"{work}/{name}.json"))["results"]]
def verdict(ok):
    return "met" if ok else "MISSED"
tc, tf = medians("tree")
pc, pg = medians("page")
serve = json.load(open(f"{work}/serve.json"))
rows = [
    ("tree: check / find", f"{tc*1000:.1f} ms / {tf*1000:.1f} ms", tc / tf, 1.5),
    ("page: check / grep", f"{pc*1000:.1f} ms / {pg*1000:.1f} ms", pc / pg, 5.0),
    ("page: peak memory / page size", f"{page_kib} KiB / {page_bytes // 1024} KiB",
     page_kib * 1024 / page_bytes, 3.0),
    ("tree: peak memory / 32 MiB", f"{tree_kib} KiB", tree_kib / (32 * 1024), 1.0),
    ("tree: serve to URL / check", f"{serve['serve']*1000:.1f} ms / {serve['check']*1000:.1f} ms",
     serve["serve"] / serve["check"], 1.2),
]
print()
for name, detail, ratio, target in rows:
    print(f"{name:32} {detail:28} ratio {ratio:5.2f} (target <= {target}) {verdict(ratio <= target)}")
PY
