#!/usr/bin/env bash
# quadfx's VST3 plug-ins in Ardour: a session with a track carrying quadplace,
# one carrying quadechotwin and one carrying quadsweep (which moves over a
# span of the file's length, following Ardour's transport), controls set by
# name away from their defaults, rendered by ardour7-export, equals quadfx
# process with the same settings bit for bit.
#   quadfx_vst3_test.sh WAV_TOOL QUADFX VST3_DIR WORK_DIR     (exit 77: no Ardour here)
set -euo pipefail
wav_tool="$1" quadfx="$2" vst3_dir="$3" work="$4"
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
if ! command -v ardour7-lua >/dev/null || ! command -v ardour7-export >/dev/null; then
  echo "ardour7-lua / ardour7-export not installed: skipped"
  exit 77
fi
rm -rf "$work" && mkdir -p "$work"
export VST3_PATH="$vst3_dir"
"$wav_tool" noise "$work/in.wav" 96000 48000
"$here/ardour_render.sh" --keep "$work/session" "$work/in.wav" "$work/out" \
  --track place --vst3 quadplace --set "Towards left=60" --set "Towards front=-20" \
  --track echo --vst3 quadechotwin --set "Left delay=250" --set "Feedback=70" \
  --track sweep --vst3 quadsweep --set "Direction=1" --set "End angle=300" --set "Span=2"
"$quadfx" process quadplace "$work/in.wav" "$work/place.wav" --no-dither --quiet \
  --set "towards left=60" --set "towards front=-20"
"$quadfx" process quadechotwin "$work/in.wav" "$work/echo.wav" --no-dither --quiet \
  --set "left delay=250" --set feedback=70
"$quadfx" process quadsweep "$work/in.wav" "$work/sweep.wav" --no-dither --quiet \
  --set direction=1 --set "end angle=300"
"$wav_tool" compare "$work/place.wav" "$work/out/place.wav"
"$wav_tool" compare "$work/echo.wav" "$work/out/echo.wav"
"$wav_tool" compare "$work/sweep.wav" "$work/out/sweep.wav"
