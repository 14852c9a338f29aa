#!/usr/bin/env bash
# quadfx's LV2 plug-ins in Ardour: a session with a track carrying quadplace
# and one carrying quadverb, settings changed from their defaults, rendered by
# ardour7-export, equals quadfx process with the same settings bit for bit.
#   quadfx_lv2_test.sh WAV_TOOL QUADFX LV2_DIR WORK_DIR     (exit 77: no Ardour here)
set -euo pipefail
wav_tool="$1" quadfx="$2" lv2_dir="$3" work="$4"
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
if ! command -v ardour7-lua >/dev/null || ! command -v ardour7-export >/dev/null; then
  echo "ardour7-lua / ardour7-export not installed: skipped"
  exit 77
fi
rm -rf "$work" && mkdir -p "$work"
export LV2_PATH="$lv2_dir"
"$wav_tool" noise "$work/in.wav" 96000 48000
"$here/ardour_render.sh" --keep "$work/session" "$work/in.wav" "$work/out" \
  --track place --lv2 urn:quadfx:quadplace --set towards_left=60 --set towards_front=-20 \
  --track verb --lv2 urn:quadfx:quadverb --set room=2 --set amount=80
"$quadfx" process quadplace "$work/in.wav" "$work/place.wav" --no-dither --quiet \
  --set "towards left=60" --set "towards front=-20"
"$quadfx" process quadverb "$work/in.wav" "$work/verb.wav" --no-dither --quiet \
  --set room=2 --set amount=80
"$wav_tool" compare "$work/place.wav" "$work/out/place.wav"
"$wav_tool" compare "$work/verb.wav" "$work/out/verb.wav"
