#!/usr/bin/env bash
# Renders a stereo WAV file through plug-ins in Ardour, without a display:
# ardour7-lua builds a session (Dummy backend) with one track per --track, and
# ardour7-export renders each track alone through the master bus to a 32-bit
# float WAV file OUTDIR/NAME.wav (and, with --mix, all tracks to OUTDIR/mix.wav).
#
#   ardour_render.sh [--keep SESSION_DIR] [--mix] INPUT.wav OUTDIR TRACK...
#   TRACK: --track NAME  [--lv2 URI | --vst3 NAME | --lua NAME]...
#          [--set CONTROL=VALUE | --set #INDEX=VALUE]...  [--latency SAMPLES]
#
# A track without a plug-in plays the input dry. Each --set and --latency
# applies to the plug-in named last; several plug-ins on a track run in order.
# CONTROL is an LV2 port symbol or a control's name; #INDEX counts the
# plug-in's controls from 0. --latency makes Ardour take that latency in place
# of the one the plug-in reports. LV2 plug-ins are found on LV2_PATH (which
# replaces Ardour's default search path), VST3 ones (by name or Ardour's ID) in
# the bundles on VST3_PATH, Lua ones (by name) in Ardour's script folders.
# The render starts at the first sample of the input and has its length; the
# session has no fades, unity gains and the default stereo panners, which pass
# audio unchanged. Exit status: 0 rendered, 1 the session or a render failed
# (a plug-in, control or value Ardour refuses among them), 2 bad usage.
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
die() { echo "ardour_render.sh: $1" >&2; exit "${2:-2}"; }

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
if [ "$mix" = 1 ]; then
  for name in "${names[@]}"; do [ "$name" != mix ] || die "--mix writes mix.wav: name the track otherwise"; done
fi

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

# Ardour's headless tools take VST3 plug-ins only from its scan cache
# (~/.cache/ardour7/vst), which the GUI fills: scan the bundles on VST3_PATH.
if [[ " $* " == *" --vst3 "* ]]; then
  scanner=/usr/lib/ardour7/ardour-vst3-scanner
  [ -x "$scanner" ] || die "$scanner not found" 1
  [ -n "${VST3_PATH:-}" ] || die "--vst3 needs VST3_PATH, the folders that hold the .vst3 bundles"
  IFS=: read -ra vst3_dirs <<<"$VST3_PATH"
  for dir in "${vst3_dirs[@]}"; do
    for bundle in "$dir"/*.vst3; do
      [ -e "$bundle" ] || continue
      # A cache entry written in the same second as the module it describes
      # counts as stale to Ardour, which then does not see the plug-in: a
      # bundle built a moment ago waits for the clock to move on.
      newest=$(find "$bundle" -type f -printf '%T@\n' | sort -n | tail -n 1)
      while [ "$(date +%s)" -le "${newest%.*}" ]; do sleep 0.2; done
      LD_LIBRARY_PATH=/usr/lib/ardour7 "$scanner" -q -f "$bundle" \
        || die "ardour-vst3-scanner refuses $bundle" 1
    done
  done
fi

# Ardour's own messages go to logs in OUTDIR; only errors are shown.
show_log() {
  grep -v -e '^Butler' -e 'call slot' -e 'Reasonable Synth' -e 'midi-audition' "$1" | tail -n 20 >&2
}
log="$outdir/ardour-session.log"
if ! ardour7-lua -- "$here/make_session.lua" "$session" "$(realpath "$input")" "$@" >"$log" 2>&1; then
  show_log "$log"
  die "ardour7-lua could not build the session (log: $log)" 1
fi

# One render after the other: each export opens the session folder and writes
# into it (state, peaks), and two at once have crashed there.
snapshot="$(basename "$session")"
renders=()
for name in "${names[@]}"; do renders+=("$name:solo-$name"); done
[ "$mix" = 1 ] && renders+=("mix:$snapshot")
# ardour7-export loads the 454 MIDI name files Ardour ships on a thread of
# its own while it works; a short export ends the session while that thread
# still parses, and the two corrupt the heap (an abort in ~ExportHandler,
# often under load). The exports here use no MIDI names: they run with a data
# folder that is Ardour's own but for an empty patchfiles folder. (The
# Debian wrapper script sets ARDOUR_DATA_PATH itself, so the program behind
# it is run with the wrapper's other settings.) An export that aborts
# anyway (its export threads race at the end of an export, more often
# under load) is tried again, up to six times in all.
export_cmd=(ardour7-export)
ardour_utils=/usr/lib/ardour7/utils
if [ -x "$ardour_utils/ardour7-export" ] && [ -d /usr/share/ardour7 ]; then
  data="$(mktemp -d "${TMPDIR:-/tmp}/ardour-data.XXXXXX")"
  mkdir "$data/patchfiles"
  for entry in /usr/share/ardour7/*; do
    [ "$(basename "$entry")" = patchfiles ] || ln -s "$entry" "$data/"
  done
  export_cmd=(env GTK_PATH=/etc/ardour7:/usr/lib/ardour7 LD_LIBRARY_PATH=/usr/lib/ardour7
              ARDOUR_DATA_PATH="$data" ARDOUR_CONFIG_PATH=/etc/ardour7 ARDOUR_DLL_PATH=/usr/lib/ardour7
              VAMP_PATH=/usr/lib/ardour7/vamp "$ardour_utils/ardour7-export")
fi
failed=0
for r in "${renders[@]}"; do
  name="${r%%:*}"
  ok=0
  for attempt in 1 2 3 4 5 6; do
    if "${export_cmd[@]}" -b float -o "$(realpath "$outdir")/$name.wav" "$session" "${r#*:}" \
         >"$outdir/ardour-$name.log" 2>&1 && [ -s "$outdir/$name.wav" ]; then
      ok=1
      break
    fi
    echo "ardour_render.sh: ardour7-export failed for $name (attempt $attempt)" >&2
  done
  if [ "$ok" = 1 ]; then
    echo "$outdir/$name.wav"
  else
    show_log "$outdir/ardour-$name.log"
    echo "ardour_render.sh: ardour7-export failed for $name (log: $outdir/ardour-$name.log)" >&2
    failed=1
  fi
done
[ -n "${data:-}" ] && rm -rf "$data"
exit "$failed"
