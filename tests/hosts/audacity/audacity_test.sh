#!/usr/bin/env bash
# quadfx's LV2 plug-ins in Audacity: every operator with its settings away
# from their defaults (a moving one over a span of the file's length, as
# quadfx process has it) renders what `quadfx process --no-dither` writes,
# bit for bit; quadwander, which draws on an unseeded rand(), alike in level.
# One Audacity renders them all (audacity_render.sh); a crash or a hang is
# reported for its operator and the rest carry on in a fresh one.
#   audacity_test.sh QUADFX WAV_TOOL LV2_DIR WORK_DIR     (exit 77: no Audacity here)
set -uo pipefail
quadfx="$1" wav_tool="$2" lv2_dir="$(realpath "$3")" work="$4"
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
rm -rf "$work" && mkdir -p "$work/expected"
frames=72000 rate=48000
"$wav_tool" noise "$work/in.wav" $frames $rate || exit 1
span=$(awk -v f=$frames -v r=$rate 'BEGIN { printf "%.17g", f / r }')

jobs=() names=()
for ttl in "$lv2_dir"/quadfx.lv2/quad*.ttl; do
  name=$(basename "$ttl" .ttl)
  names+=("$name")
  job="$name=quadfx $name" sets=()
  while IFS=$'\t' read -r slot label value; do
    job+=";${label// /_}=$value"
    sets+=(--set "$slot=$value")
  done < <("$here/../other_settings.sh" "$quadfx" "$name")
  grep -q 'lv2:symbol "span"' "$ttl" && job+=";Span=$span"
  # Audacity shows the lv2:freeWheeling port as a control of its own and
  # never drives it: it stays at its default, 0, as for a user.
  grep -q 'lv2:symbol "freewheel"' "$ttl" && job+=";Freewheel=0"
  jobs+=("$job")
  "$quadfx" process "$name" "$work/in.wav" "$work/expected/$name.wav" --no-dither --quiet "${sets[@]}" || exit 1
done

LV2_PATH="$lv2_dir" "$here/audacity_render.sh" --timeout 20 "$work/in.wav" "$work/out" "${jobs[@]}"
status=$?
[ $status -eq 77 ] && exit 77
[ $status -eq 0 ] || exit 1

failed=0
for name in "${names[@]}"; do
  out=$work/out/$name
  if [ -f "$out.wav" ]; then
    if [ "$name" = quadwander ]; then result=$("$wav_tool" compare "$work/expected/$name.wav" "$out.wav" --level)
    else result=$("$wav_tool" compare "$work/expected/$name.wav" "$out.wav")
    fi && ok=1 || ok=0
  else
    for what in crashed hung failed; do [ -f "$out.$what" ] && break; done
    result="Audacity $what during: $(head -1 "$out.$what")" ok=0
  fi
  result=${result#"$out.wav: "}
  if [ $ok = 1 ]; then echo "$name: $result"; else echo "$name: FAILED: $result"; failed=1; fi
done
exit $failed
