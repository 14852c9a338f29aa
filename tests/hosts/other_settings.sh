#!/usr/bin/env bash
# The settings the host tests give an operator, away from its defaults (as
# tests/plugins/plugin_test_support.h's OtherValues has them): a choice its
# next entry, a slider halfway from its default to its maximum (its minimum
# when the default is the maximum). One line per setting: SLOT<tab>LABEL<tab>VALUE.
#   other_settings.sh QUADFX OPERATOR
set -euo pipefail
"$1" info "$2" | awk '
  function flush() { if (choice) printf "%d\t%s\t%d\n", slot, label, (def + 1) % entries; choice = 0 }
  /^  [0-9]  / {
    flush()
    slot = $1
    line = $0; sub(/^  [0-9]  /, "", line)
    label = line; sub(/: .*/, "", label)
    if (line ~ /: one of$/) { choice = 1; entries = 0; def = 0; next }
    split(line, parts, ": "); range = parts[2]
    split(range, ends, /\.\./); minimum = ends[1] + 0; maximum = ends[2] + 0
    d = range; sub(/.*default /, "", d); d = d + 0
    if (d == maximum) v = minimum
    else { x = (d + maximum) / 2; v = (x < 0) ? -int(-x + 0.5) : int(x + 0.5) }
    printf "%d\t%s\t%d\n", slot, label, v
    next
  }
  choice && /^       [0-9]/ { if ($0 ~ /\(default\)/) def = entries; entries++ }
  END { flush() }'
