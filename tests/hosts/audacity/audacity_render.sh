#!/usr/bin/env bash
# Renders a file through effects in Audacity (Debian's audacity 3.2), with no
# display but a virtual one (Xvfb), driven through its scripting pipe
# (mod-script-pipe, enabled in a scratch HOME's audacity.cfg).
#
#   audacity_render.sh [--keep DIR] [--timeout S] INPUT.wav OUTDIR JOB...
#   JOB: NAME=EFFECT[;KEY=VALUE]...   e.g. 'place=quadfx quadplace;Towards_left=60;Towards_front=-20'
#
# One Audacity serves every job: for each it imports INPUT, selects it all,
# runs EFFECT (by the name Audacity lists it under) with its settings,
# exports OUTDIR/NAME.wav as 32-bit float (no dither) and removes the track.
# The settings are the effect's current ones in the scratch HOME's
# pluginsettings.cfg, written before Audacity starts: Audacity 3.2 passes
# over the settings a scripted effect command gives a plug-in. KEY is a
# control's name with its spaces as underscores; Audacity uses the settings
# only when they name every control of the effect, else its defaults.
# A job whose command fails writes OUTDIR/NAME.failed with Audacity's answer;
# one during which Audacity dies or stops answering for S seconds (default
# 60) writes OUTDIR/NAME.crashed or OUTDIR/NAME.hung, and the next job gets
# a fresh Audacity. Audacity's messages go to OUTDIR/audacity-N.log.
#
# Plug-ins are found the usual way (LV2_PATH). Exit 0 when every job was
# tried, 1 when Audacity would not start, 2 for bad usage, 77 when Audacity,
# its scripting module or Xvfb is not installed.
set -uo pipefail

usage() { sed -n '2,22p' "$0" | sed 's/^# \{0,1\}//' >&2; exit 2; }
keep="" limit=60
while [ $# -gt 0 ]; do
  case "$1" in
    --keep) keep=$2; shift 2 ;;
    --timeout) limit=$2; shift 2 ;;
    -*) usage ;;
    *) break ;;
  esac
done
[ $# -ge 3 ] || usage
input=$(realpath "$1") outdir=$2
shift 2
module=/usr/lib/audacity/modules/mod-script-pipe.so
for tool in audacity xvfb-run Xvfb xauth; do
  command -v "$tool" >/dev/null || { echo "audacity_render: $tool is not installed: skipped"; exit 77; }
done
[ -f "$module" ] || { echo "audacity_render: $module is missing: skipped"; exit 77; }
mkdir -p "$outdir" && outdir=$(realpath "$outdir")

work=$(mktemp -d "${TMPDIR:-/tmp}/quadfx-audacity.XXXXXX")
# The scripting pipe's names hold only the user id: one Audacity per user at a time.
to=/tmp/audacity_script_pipe.to.$(id -u) from=/tmp/audacity_script_pipe.from.$(id -u)
pid="" runs=0

# The effect's settings group in pluginsettings.cfg and its scripting id.
group_of() { printf 'Effect_LV2_n/a_%s' "$1" | base64 -w0 | sed 's/=/\\=/g'; }
id_of() { local id="" word; for word in $1; do id+=${word^}; done; printf '%s' "$id"; }

stop() {
  [ -n "$pid" ] || return 0
  { exec 3>&- 4<&-; } 2>/dev/null
  kill -- -"$pid" 2>/dev/null  # its own session: xvfb-run, Xvfb and Audacity
  for _ in $(seq 1 50); do kill -0 "$pid" 2>/dev/null || break; sleep 0.1; done
  kill -9 -- -"$pid" 2>/dev/null
  wait "$pid" 2>/dev/null
  pid=""
}
cleanup() {
  stop
  if [ -n "$keep" ]; then mkdir -p "$keep" && cp -r "$work"/. "$keep"/; fi
  rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 1' INT TERM HUP

# A fresh HOME each time: no recovery of a project a killed Audacity left,
# no prompt for the scripting module, no splash; 32-bit float WAV export.
start() {
  runs=$((runs + 1))
  local home=$work/home-$runs
  mkdir -p "$home/.config/audacity" "$work/temp-$runs"
  cat >"$home/.config/audacity/audacity.cfg" <<EOF
PrefsVersion=1.1.1r1
[Version]
Major=3
Minor=2
Micro=4
[GUI]
ShowSplashScreen=0
[Module]
mod-script-pipe=1
[ModulePath]
mod-script-pipe=$module
[ModuleDateTime]
mod-script-pipe=$(date -r "$module" +%Y-%m-%dT%H:%M:%S)
[Directories]
TempDir=$work/temp-$runs
[FileFormats/ExportFormat_SF1_Type]
WAV_10000=6
[Update]
DefaultUpdatesChecking=0
EOF
  # Every job's settings; the plug-in list a first run found (its scan is slow).
  local job effect settings pairs pair parameters
  for job in "${jobs[@]}"; do
    effect=${job#*=} effect=${effect%%;*}
    settings=${job#*=} parameters=""
    [ "$settings" = "${settings#*;}" ] && settings="" || settings=${settings#*;}
    IFS=';' read -ra pairs <<<"$settings"
    for pair in "${pairs[@]}"; do parameters+="${parameters:+ }${pair%%=*}=\"${pair#*=}\""; done
    local group; group=$(group_of "$effect")
    # Marked initialised, or Audacity writes its defaults over them.
    printf '[pluginsettings/base64\\:%s/private/FactoryDefaults]\nParameters=%s\nInitialized=1\n' "$group" "$parameters"
    printf '[pluginsettings/base64\\:%s/private/CurrentSettings]\nParameters=%s\n' "$group" "$parameters"
  done >"$home/.config/audacity/pluginsettings.cfg"
  if [ $runs -gt 1 ] && [ -f "$work/home-1/.config/audacity/pluginregistry.cfg" ]; then
    cp "$work/home-1/.config/audacity/pluginregistry.cfg" "$home/.config/audacity/"
  fi
  rm -f "$to" "$from"
  HOME=$home setsid xvfb-run -a -s "-screen 0 1280x1024x24" audacity \
    >"$outdir/audacity-$runs.log" 2>&1 </dev/null &
  pid=$!
  for _ in $(seq 1 600); do
    [ -p "$to" ] && [ -p "$from" ] && break
    kill -0 "$pid" 2>/dev/null || { pid=""; return 1; }
    sleep 0.1
  done
  [ -p "$to" ] || { stop; return 1; }
  # Both ends read-write: opening a pipe so never waits for Audacity's side,
  # and its answers end at our time limit, never at an end of file.
  exec 3<>"$to" 4<>"$from"
  # While Audacity scans for plug-ins (a fresh registry) it does not answer,
  # and may drop the command: ask again until it answers, then take in
  # whatever it still says about the earlier ones.
  local tries=24 line  # two minutes: a first start scans every plug-in
  until ask "GetInfo: Type=Tracks" 5 >/dev/null; do
    tries=$((tries - 1))
    [ $tries -gt 0 ] && kill -0 "$pid" 2>/dev/null || { stop; return 1; }
  done
  while IFS= read -r -t 2 line <&4; do :; done
}

# ask COMMAND [SECONDS]: sends it and prints Audacity's answer; 0 when it
# says OK, 1 when it says otherwise, 2 when it died, 3 when it does not
# answer in time (default: the --timeout).
ask() {
  printf '%s\n' "$1" >&3 2>/dev/null || return 2
  local line
  while :; do
    if ! IFS= read -r -t "${2:-$limit}" line <&4; then
      kill -0 "$pid" 2>/dev/null || return 2
      return 3
    fi
    printf '%s\n' "$line"
    case "$line" in
      "BatchCommand finished: OK") IFS= read -r -t 5 line <&4; return 0 ;;
      "BatchCommand finished:"*) IFS= read -r -t 5 line <&4; return 1 ;;
    esac
  done
}

jobs=("$@")
for job in "${jobs[@]}"; do
  name=${job%%=*} effect=${job#*=} effect=${effect%%;*}
  [ -n "$name" ] && [ "$name" != "$job" ] || usage
  command="$(id_of "$effect"):"
  rm -f "$outdir/$name.wav" "$outdir/$name.failed" "$outdir/$name.crashed" "$outdir/$name.hung"
  if [ -z "$pid" ]; then
    start || { echo "audacity_render: Audacity did not start (see $outdir/audacity-$runs.log)" >&2; exit 1; }
  fi
  answer=$work/answer.txt
  status=0
  for step in "Import2: Filename=$input" "SelectAll:" "$command" \
              "Export2: Filename=$outdir/$name.wav NumChannels=2" "SelectAll:" "RemoveTracks:"; do
    ask "$step" >"$answer"
    status=$?
    [ $status -eq 0 ] || break
  done
  case $status in
    0) ;;
    1) { echo "$step"; cat "$answer"; } >"$outdir/$name.failed"
       # A failed command may leave its track or a dialog behind: start afresh.
       stop ;;
    2) { echo "$step"; cat "$answer"; } >"$outdir/$name.crashed"; stop ;;
    3) { echo "$step"; cat "$answer"; } >"$outdir/$name.hung"; stop ;;
  esac
done
exit 0
