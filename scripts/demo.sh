#!/usr/bin/env bash
# The demo: writes a short stereo test signal, runs every operator built in
# BUILD over it with its default settings and prints a table of the runs,
# renders quadorbit's output for headphones and draws each operator.
# Results go to demo-out/ at the top of the tree.
set -euo pipefail
build=${1:-build}
root=$(cd "$(dirname "$0")/.." && pwd)
case "$build" in /*) ;; *) build="$root/$build" ;; esac
quadfx="$build/bin/quadfx"
plugins="$build/lib/quadfx"
out="$root/demo-out"
[ -x "$quadfx" ] || { echo "demo: $quadfx is not built" >&2; exit 1; }

mkdir -p "$out"
"$quadfx" demo "$out/input.wav" --seconds 4
echo "input: $out/input.wav (4 s: a tone left, a tone right, a chord in the centre, noise bursts)"
echo

shopt -s nullglob
ops=()
for so in "$plugins"/*.so; do
  name=$(basename "$so" .so)
  case "$name" in lib*) continue ;; esac
  ops+=("$name")
done
if [ ${#ops[@]} -eq 0 ]; then echo "demo: no operators in $plugins" >&2; exit 1; fi

printf '%-16s %10s %9s %11s %9s %11s  %s\n' operator frames seconds full-scale time realtime output
failed=0
for name in "${ops[@]}"; do
  # Reverb and echoes get a tail so their decay is heard; the fixed seed
  # makes the random panner repeatable.
  tail=0
  case "$name" in quadverb) tail=3 ;; quadechotwin|quadechomid) tail=1 ;; esac
  if line=$("$quadfx" process "$name" "$out/input.wav" "$out/$name.wav" --seed 1 --tail "$tail" 2>&1); then
    # "NAME: F frames, D s at R Hz, C samples at full scale, T s, X realtime, ..."
    IFS=',' read -r f1 f2 f3 f4 f5 _ <<<"$line"
    frames=${f1#*: }; frames=${frames% frames}
    seconds=${f2# }; seconds=${seconds%% s*}
    clipped=${f3# }; clipped=${clipped%% *}
    took=${f4# }; took=${took% s}
    factor=${f5# }; factor=${factor% realtime}
    printf '%-16s %10s %9s %11s %9s %11s  %s\n' "$name" "$frames" "$seconds" "$clipped" "$took" \
      "$factor" "demo-out/$name.wav"
  else
    printf '%-16s failed: %s\n' "$name" "$line"
    failed=1
  fi
done

# One moving panner as heard on headphones: the orbit decoded and rendered
# through the virtual loudspeakers, steered (quadfx decode --headphones).
echo
if [ -f "$out/quadorbit.wav" ]; then
  if line=$("$quadfx" decode "$out/quadorbit.wav" "$out/quadorbit-headphones.wav" --headphones 2>&1); then
    echo "headphones: demo-out/quadorbit-headphones.wav (quadorbit's output, binaural)"
  else
    echo "headphones: failed: $line"
    failed=1
  fi
fi

# A picture of each deliverable beside its output: the path a panner asks
# for and the one measured from its output, the impulse response of the
# reverb and the delays, the decoded levels of the mixers.
echo
echo "pictures (quadfx plot NAME --seed 1):"
for name in "${ops[@]}"; do
  if line=$("$quadfx" plot "$name" --seed 1 -o "$out/$name.png" 2>&1); then
    printf '  %-16s demo-out/%s.png\n' "$name" "$name"
  else
    printf '  %-16s failed: %s\n' "$name" "$line"
    failed=1
  fi
done
exit $failed
