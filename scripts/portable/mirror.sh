#!/usr/bin/env bash
# Prints the Debian mirror this machine's apt is configured with (the first source of the main
# Debian archive in /etc/apt/sources.list and /etc/apt/sources.list.d), so that the Debian 11
# roots come from the same place as every other package.
set -euo pipefail
shopt -s nullglob
for f in /etc/apt/sources.list /etc/apt/sources.list.d/*.list /etc/apt/sources.list.d/*.sources; do
  [ -r "$f" ] || continue
  case "$f" in
    *.sources)
      # deb822 stanzas: the URIs of a stanza of type deb whose suites are Debian's own.
      awk '
        /^[[:space:]]*$/ { if (deb && suite && uri) { print uri; exit } deb = suite = 0; uri = ""; next }
        /^Types:/ { for (i = 2; i <= NF; i++) if ($i == "deb") deb = 1 }
        /^URIs:/ { uri = $2 }
        /^Suites:/ { for (i = 2; i <= NF; i++) if ($i ~ /^(bookworm|bullseye|trixie|sid|stable|testing)$/) suite = 1 }
        END { if (deb && suite && uri) print uri }' "$f"
      ;;
    *)
      awk '$1 == "deb" {
             i = 2; if ($i ~ /^\[/) { while ($i !~ /\]$/) i++; i++ }
             if ($(i + 1) ~ /^(bookworm|bullseye|trixie|sid|stable|testing)$/) { print $i; exit }
           }' "$f"
      ;;
  esac
done | head -1 | grep . || { echo "no Debian mirror found in the apt configuration" >&2; exit 1; }
