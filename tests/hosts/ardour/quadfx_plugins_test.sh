#!/usr/bin/env bash
# quadfx's plug-ins in Ardour, LV2 or VST3: a session with one track for each
# operator, its controls set by name away from their defaults (a moving one
# over a span of the file's length, following Ardour's transport), rendered by
# ardour7-export: each equals quadfx process with the same settings bit for
# bit (quadwander, which draws on an unseeded rand(), is left out).
#   quadfx_plugins_test.sh WAV_TOOL QUADFX BUNDLE_DIR WORK_DIR lv2|vst3   (exit 77: no Ardour here)
set -uo pipefail
wav_tool="$1" quadfx="$2" bundles="$3" work="$4" standard="$5"
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
if ! command -v ardour7-lua >/dev/null || ! command -v ardour7-export >/dev/null; then
  echo "ardour7-lua / ardour7-export not installed: skipped"
  exit 77
fi
rm -rf "$work" && mkdir -p "$work/expected"
case "$standard" in
  lv2) export LV2_PATH="$bundles" ;;
  vst3) export VST3_PATH="$bundles" ;;
  *) echo "quadfx_plugins_test.sh: lv2 or vst3, not $standard" >&2; exit 2 ;;
esac
frames=96000 rate=48000
"$wav_tool" noise "$work/in.wav" $frames $rate || exit 1
span=$(awk -v f=$frames -v r=$rate 'BEGIN { printf "%.17g", f / r }')

# The build's operators, and which move over a span, from its LV2 description.
described=$(dirname "$quadfx")/../lib/lv2/quadfx.lv2
tracks=() names=()
for ttl in "$described"/quad*.ttl; do
  name=$(basename "$ttl" .ttl)
  [ "$name" = quadwander ] && continue
  names+=("$name")
  if [ "$standard" = lv2 ]; then tracks+=(--track "$name" --lv2 "urn:quadfx:$name")
  else tracks+=(--track "$name" --vst3 "$name")
  fi
  sets=()
  while IFS=$'\t' read -r slot label value; do
    tracks+=(--set "$label=$value")
    sets+=(--set "$slot=$value")
  done < <("$here/../other_settings.sh" "$quadfx" "$name")
  grep -q 'lv2:symbol "span"' "$ttl" && tracks+=(--set "Span=$span")
  "$quadfx" process "$name" "$work/in.wav" "$work/expected/$name.wav" --no-dither --quiet "${sets[@]}" || exit 1
done
"$here/ardour_render.sh" --keep "$work/session" "$work/in.wav" "$work/out" "${tracks[@]}" || exit 1

failed=0
for name in "${names[@]}"; do
  result=$("$wav_tool" compare "$work/expected/$name.wav" "$work/out/$name.wav") && ok=1 || ok=0
  result=${result#"$work/out/$name.wav: "}
  if [ $ok = 1 ]; then echo "$name: $result"; else echo "$name: FAILED: $result"; failed=1; fi
done
exit $failed
