#!/usr/bin/env bash
# quadfx's VST3 plug-ins in Ardour: a session with a track carrying quadplace
# and one carrying quadechotwin, controls set by name away from their
# defaults, rendered by ardour7-export, equals quadfx process with the same
# settings bit for bit.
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
  --track echo --vst3 quadechotwin --set "Left delay=250" --set "Feedback=70"
"$quadfx" process quadplace "$work/in.wav" "$work/place.wav" --no-dither --quiet \
  --set "towards left=60" --set "towards front=-20"
"$quadfx" process quadechotwin "$work/in.wav" "$work/echo.wav" --no-dither --quiet \
  --set "left delay=250" --set feedback=70
"$wav_tool" compare "$work/place.wav" "$work/out/place.wav"
"$wav_tool" compare "$work/echo.wav" "$work/out/echo.wav"
