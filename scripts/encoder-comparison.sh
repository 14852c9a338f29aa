#!/usr/bin/env bash
# The measurement behind docs/encoder.md's comparison: each channel of a 4.0
# and a 5.1 mix alone (white noise, 4 s at 48 kHz), encoded by quadfx encode,
# by ffmpeg's aresample=matrix_encoding=dplii and by the swh LADSPA
# surround encoder (4.0 only, run by applyplugin), each decoded by quadfx
# decode (and by quadfx decode --steering active where the build has it);
# and quadfx encode's output decoded by ffmpeg's surround filter. Prints
# how far the channel's own feed leads the next loudest one, in dB.
# Needs ffmpeg and python3; the swh column needs applyplugin (ladspa-sdk)
# and swh-plugins, and reads "-" without them.
set -euo pipefail
build=${1:-build}
quadfx=$(cd "$build" && pwd)/bin/quadfx
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cd "$work"
swh=/usr/lib/ladspa/surround_encoder_1401.so
have_swh=0
if command -v applyplugin >/dev/null && [ -f "$swh" ]; then have_swh=1; fi
steerings=(passive)
if "$quadfx" decode --help 2>/dev/null | grep -q -- --steering; then steerings+=(active); fi

cat >lead.py <<'PY'
import array, math, subprocess, sys
path, channels, own = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
raw = subprocess.run(['ffmpeg', '-v', 'error', '-i', path, '-f', 'f32le', '-'], capture_output=True, check=True).stdout
a = array.array('f'); a.frombytes(raw)
power = [0.0] * channels
for i in range(4800 * channels, len(a)):  # past the first 0.1 s
    power[i % channels] += a[i] * a[i]
rest = max(p for c, p in enumerate(power) if c != own)
loudest = max(range(channels), key=lambda c: power[c])
print(('%.1f' % (10 * math.log10(power[own] / rest)) if rest > 0 else 'alone') + ('' if loudest == own else ' (loudest: %d)' % loudest))
PY
lead() { python3 lead.py "$@"; }

ffmpeg -v error -y -f lavfi -i "anoisesrc=d=4:c=white:r=48000:a=0.25:s=7" -ac 1 noise.wav
# One channel of a layout (ffmpeg's channel order) playing the noise.
alone() {
  local layout=$1 count=$2 channel=$3 pan="" c
  for ((c = 0; c < count; ++c)); do
    if [ "$c" = "$channel" ]; then pan="$pan|c$c=c0"; else pan="$pan|c$c=0*c0"; fi
  done
  ffmpeg -v error -y -i noise.wav -af "pan=$layout$pan" -c:a pcm_s16le "$4"
}
dplii() { ffmpeg -v error -y -i "$1" -af aresample=matrix_encoding=dplii -ac 2 "$2"; }

# decode IN OUT with the steering of this table.
decode() { "$quadfx" decode "$1" "$2" --steering "$steering" >/dev/null; }
[ ${#steerings[@]} -gt 1 ] || decode() { "$quadfx" decode "$1" "$2" >/dev/null; }

for steering in "${steerings[@]}"; do
  echo "quadfx decode, $steering:"
  printf '%-8s %8s %13s %12s %22s\n' channel quadfx "ffmpeg dplii" "swh encoder" "quadfx -> ffmpeg surround"
  names40=(L R C S)
  for ch in 0 1 2 3; do
    alone 4.0 4 $ch in.wav
    "$quadfx" encode in.wav ours.wav --quiet && decode ours.wav ours4.wav
    dplii in.wav dplii.wav && decode dplii.wav dplii4.wav
    swhLead=-
    if [ $have_swh = 1 ]; then
      applyplugin in.wav swh.wav "$swh" surroundEncoder >/dev/null && decode swh.wav swh4.wav
      swhLead=$(lead swh4.wav 4 $ch)
    fi
    ffmpeg -v error -y -i ours.wav -af surround=chl_out=4.0 ff.wav
    printf '%-8s %8s %13s %12s %22s\n' "4.0 ${names40[$ch]}" "$(lead ours4.wav 4 $ch)" "$(lead dplii4.wav 4 $ch)" \
      "$swhLead" "$(lead ff.wav 4 $ch)"
  done
  names51=(FL FR FC LFE BL BR)
  for ch in 0 1 2 4 5; do
    own=$ch
    [ $ch -ge 4 ] && own=3  # the rear feed of quadfx decode
    alone 5.1 6 $ch in.wav
    "$quadfx" encode in.wav ours.wav --quiet && decode ours.wav ours4.wav
    dplii in.wav dplii.wav && decode dplii.wav dplii4.wav
    ffmpeg -v error -y -i ours.wav -af surround=chl_out=5.1 ff.wav
    printf '%-8s %8s %13s %12s %22s\n' "5.1 ${names51[$ch]}" "$(lead ours4.wav 4 $own)" "$(lead dplii4.wav 4 $own)" - \
      "$(lead ff.wav 6 $ch)"
  done
done
