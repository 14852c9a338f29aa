#!/usr/bin/env bash
# Renders a stereo WAV file through plug-ins in Ardour, without a display:
# ardour7-lua builds a session (Dummy backend) with one track per --track, and
# ardour7-export renders each track alone through the master bus to a 32-bit
# float WAV file OUTDIR/NAME.wav (and, with --mix, all tracks to OUTDIR/mix.wav).
#
#   ardour_render.sh [--keep SESSION_DIR] [--mix] INPUT.wav OUTDIR TRACK...
#   TRACK: --track NAME  [--lv2 URI | --vst3 ID]...  [--set SYMBOL=VALUE | --set #INDEX=VALUE]...
#          [--latency SAMPLES]
#
# A track without a plug-in plays the input dry. Each --set and --latency
# applies to the plug-in named last; several plug-ins on a track run in order.
# #INDEX counts the plug-in's control inputs from 0. --latency makes Ardour take
# that latency in place of the one the plug-in reports. Plug-ins are found on
# LV2_PATH (which replaces Ardour's default search path) and VST3_PATH.
# The render starts at the first sample of the input and has its length; the
# session has no fades, unity gains and the default stereo panners, which pass
# audio unchanged. Exit status: 0 rendered, 1 Ardour failed, 2 bad usage.
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
die() { echo "ardour_render.sh: $*" >&2; exit "${2:-2}"; }

keep="" mix=0
while [ $# -gt 0 ]; do
  case "$1" in
    --keep) [ $# -ge 2 ] || die "--keep needs a folder"; keep="$2"; shift 2 ;;
    --mix) mix=1; shift ;;
    -h|--help) sed -n '2,/^set -e/{/^set -e/d;s/^# \{0,1\}//;p}' "$0"; exit 0 ;;
    *) break ;;
  esac
done
[ $# -ge 4 ] || die "usage: ardour_render.sh [--keep SESSION_DIR] [--mix] INPUT.wav OUTDIR --track NAME ..."
input="$1" outdir="$2"; shift 2
[ -r "$input" ] || die "cannot read $input"
for tool in ardour7-lua ardour7-export; do
  command -v "$tool" >/dev/null || die "$tool not found (Debian package ardour)" 1
done

names=()
args=("$@")
for ((i = 0; i < ${#args[@]}; i++)); do
  [ "${args[i]}" = --track ] && names+=("${args[i + 1]:-}")
done
[ ${#names[@]} -gt 0 ] || die "no --track given"

if [ -n "$keep" ]; then
  [ ! -e "$keep" ] || die "$keep exists; the session folder must be new"
  session="$(realpath -m "$keep")"
  work=""
else
  work="$(mktemp -d)"
  trap 'rm -rf "$work"' EXIT
  session="$work/render"
fi
mkdir -p "$outdir"
log="$outdir/ardour.log"

# Ardour's own messages go to the log; only errors are shown.
run() {
  if ! "$@" >>"$log" 2>&1; then
    grep -v -e '^Butler' -e 'call slot' -e 'Reasonable Synth' -e 'midi-audition' "$log" | tail -n 20 >&2
    die "failed: $*  (log: $log)" 1
  fi
}
: >"$log"
run ardour7-lua -- "$here/make_session.lua" "$session" "$(realpath "$input")" "$@"
snapshot="$(basename "$session")"
for name in "${names[@]}"; do
  run ardour7-export -b float -o "$(realpath "$outdir")/$name.wav" "$session" "solo-$name"
  [ -s "$outdir/$name.wav" ] || die "ardour7-export wrote no $outdir/$name.wav" 1
  echo "$outdir/$name.wav"
done
if [ "$mix" = 1 ]; then
  run ardour7-export -b float -o "$(realpath "$outdir")/mix.wav" "$session" "$snapshot"
  echo "$outdir/mix.wav"
fi
