#!/usr/bin/env bash
# Ardour renders exactly: one session, rendered track by track, with a dry
# track, an amplifier at 0 dB and at -6 dB (Ardour's own equaliser with every
# band off), the 0 dB amplifier declaring 64 samples of latency, which Ardour
# takes out by starting that track's render 64 samples later, and, given a
# folder with the test gain as a VST3 bundle, that gain at -6 dB.
#   ardour_render_test.sh WAV_TOOL WORK_DIR [VST3_DIR]     (exit 77: no Ardour here)
set -euo pipefail
wav_tool="$1" work="$2" vst3_dir="${3:-}"
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
if ! command -v ardour7-lua >/dev/null || ! command -v ardour7-export >/dev/null; then
  echo "ardour7-lua / ardour7-export not installed: skipped"
  exit 77
fi
rm -rf "$work" && mkdir -p "$work"
# The equaliser is mono; Ardour runs one per channel of the stereo track.
amp=(--lv2 urn:ardour:a-eq --set filtogl=0 --set filtog1=0 --set filtog2=0 --set filtog3=0
     --set filtog4=0 --set filtogh=0 --set enable=1)
tracks=(--track dry
        --track unity "${amp[@]}" --set master=0
        --track minus6 "${amp[@]}" --set '#16=-6'
        --track latent "${amp[@]}" --latency 64)
if [ -n "$vst3_dir" ]; then
  export VST3_PATH="$vst3_dir"
  tracks+=(--track vst3 --vst3 QuadfxTestGain --set Gain=-6)
fi
"$wav_tool" noise "$work/in.wav" 96000 48000
"$here/ardour_render.sh" --keep "$work/session" "$work/in.wav" "$work/out" "${tracks[@]}"
"$wav_tool" compare "$work/in.wav" "$work/out/dry.wav"
"$wav_tool" compare "$work/in.wav" "$work/out/unity.wav"
"$wav_tool" compare "$work/in.wav" "$work/out/minus6.wav" --gain-db -6 --ulps 1
"$wav_tool" compare "$work/in.wav" "$work/out/latent.wav" --advance 64
if [ -n "$vst3_dir" ]; then
  "$wav_tool" compare "$work/in.wav" "$work/out/vst3.wav" --gain-db -6 --ulps 1
fi
