#!/usr/bin/env bash
# Drives every built deliverable with the outside test host that lives in
# ../shared/conformance (written only from the host interface page): the
# descriptor, clean runs with odd and oversized blocks, every host fault and
# every allocation of initialisation failed in turn. Prints one line per
# deliverable and fails if any check failed.
set -uo pipefail
build=${1:-build}
root=$(cd "$(dirname "$0")/.." && pwd)
src=${CONFORMANCE_DIR:-$root/../shared/conformance}
[ -d "$src" ] || { echo "no outside host at $src" >&2; exit 2; }
work=$root/$build/conformance
rm -rf "$work" && cp -r "$src" "$work" && chmod -R u+w "$work"
make -s -C "$work" >/dev/null || { echo "cannot build the outside host" >&2; exit 2; }
qc=$work/qclient
head -c 480000 /dev/urandom >"$work/in.raw"
if command -v sox >/dev/null; then
  sox -t raw -r 48000 -e signed -b 16 -c 2 "$work/in.raw" "$work/in.wav"
fi
failed=0
for so in "$root/$build"/lib/quadfx/quad*.so; do
  name=$(basename "$so" .so)
  log=$work/$name.log
  : >"$log"
  run() { "$qc" "$so" "$@" >>"$log" 2>&1 || echo "FAILED: qclient $name $*" >>"$log"; }
  run --describe
  for rate in 44100 48000; do
    run --rate $rate --in "$work/in.raw" --blocks 4096,37,0,1,150000 --count-mallocs --extra-blocks 2
  done
  for fault in getinfo getaudio getaudio:3 alloc alloc:2 put put:2; do
    run --in "$work/in.raw" --fail $fault --exit-after-failed-init
  done
  allocations=$("$qc" "$so" --in "$work/in.raw" --count-mallocs 2>&1 | sed -n 's/.*action 1 made \([0-9]*\).*/\1/p' | head -1)
  for k in $(seq 1 $(( ${allocations:-8} + 1 ))); do
    run --in "$work/in.raw" --malloc-fail $k --exit-after-failed-init
  done
  # Same output as quadfx on the same frames (rand() unseeded is srand(1)).
  if command -v sox >/dev/null; then
    "$qc" "$so" --rate 48000 --in "$work/in.raw" --blocks 1000,7 --out "$work/$name.qc.raw" >>"$log" 2>&1
    "$root/$build/bin/quadfx" process "$so" "$work/in.wav" "$work/$name.wav" --seed 1 --quiet >>"$log" 2>&1
    sox "$work/$name.wav" -t raw "$work/$name.fx.raw" 2>>"$log"
    cmp -s "$work/$name.qc.raw" "$work/$name.fx.raw" || echo "FAILED: outputs of qclient and quadfx differ" >>"$log"
  fi
  runs=$(grep -c 'qclient: ' "$log")
  bad=$(grep -cE '^FAIL|FAILED:|crashed|hung' "$log")
  if [ "$bad" -eq 0 ]; then
    printf '%-16s PASS  %3d runs, %s allocations at initialisation\n' "$name" "$runs" "${allocations:-?}"
  else
    printf '%-16s FAIL  %3d runs, see %s\n' "$name" "$runs" "$log"
    failed=1
  fi
done
exit $failed
