#!/usr/bin/env bash
# One live run: a private JACK server with the dummy driver, a client under
# test, a file played through it and recorded by jack_playrec, and the
# recording compared with what it must hold once the period offset is out.
#
# usage: live_test.sh --bin DIR [options] CLIENT
#   CLIENT is one of
#     --direct                      no client: playback wired straight to capture
#     --jalv URI [-c SYM=VAL]...    the LV2 plug-in URI in jalv (LV2_PATH is honoured)
#       [--lv2-path DIR]            look for plug-ins in DIR and the system folder only:
#                                   LV2_PATH=DIR:/usr/lib/lv2 (a copy in ~/.lv2 is not seen)
#     --command CMD ARG...          any JACK program, started with JACK_DEFAULT_SERVER set;
#                                   it must take the client name that replaces {client}
#                                   in its arguments (this option ends the command line)
#   and, for --jalv and --command, the client's ports (the part after "NAME:"):
#     --client-in A,B --client-out A,B
#   options:
#     --input FILE      stereo file to play (default: 1.5 s of 16-bit-valued noise)
#     --expected FILE   what the recording must hold (default: the input)
#     --tolerance X     largest difference allowed (default 0: bit for bit)
#     --transport       start the JACK transport at frame 0 with the file
#     --rate R          server rate (default 48000; the input's rate must match)
#     --period N        frames per period (default 256)
#     --keep DIR        keep the files and logs in DIR
#     --name-taken TEXT after the run, the --command started again under the
#                       same client name must fail and say TEXT
# Exit: 0 equal, 1 not (or the run failed), 2 bad usage, 77 jackd or jalv missing.
set -uo pipefail

usage() { sed -n '2,25p' "$0" | sed 's/^# \{0,1\}//' >&2; exit 2; }
die() { echo "live_test: $*" >&2; exit 1; }

bin="" mode="" uri="" name="" input="" expected="" tolerance=0 transport=() keep=""
rate=48000 period=256 client_in="" client_out=""
controls=() command=() taken=""
while [ $# -gt 0 ]; do
  case "$1" in
    --bin) bin=$2; shift 2 ;;
    --direct) mode=direct; shift ;;
    --jalv) mode=jalv; uri=$2; shift 2 ;;
    -c) controls+=(-c "$2"); shift 2 ;;
    --lv2-path) export LV2_PATH="$2:/usr/lib/lv2"; shift 2 ;;
    --command) mode=command; shift; command=("$@"); break ;;
    --client-in) client_in=$2; shift 2 ;;
    --client-out) client_out=$2; shift 2 ;;
    --input) input=$2; shift 2 ;;
    --expected) expected=$2; shift 2 ;;
    --tolerance) tolerance=$2; shift 2 ;;
    --transport) transport=(--transport); shift ;;
    --rate) rate=$2; shift 2 ;;
    --period) period=$2; shift 2 ;;
    --keep) keep=$2; shift 2 ;;
    --name-taken) taken=$2; shift 2 ;;
    *) usage ;;
  esac
done
[ -n "$bin" ] && [ -n "$mode" ] || usage
[ "$mode" = command ] && [ ${#command[@]} -eq 0 ] && usage
if [ "$mode" != direct ] && { [ -z "$client_in" ] || [ -z "$client_out" ]; }; then usage; fi

command -v jackd >/dev/null || { echo "live_test: jackd is not installed: skipped"; exit 77; }
if [ "$mode" = jalv ]; then
  command -v jalv >/dev/null || { echo "live_test: jalv is not installed: skipped"; exit 77; }
fi

# A server of our own, in one of a few slots. JACK keeps every server of the
# machine in one table of 8 entries, and an entry left by a server that was
# killed is taken back only by a server of the same name: fixed names keep
# that table from filling up. The slot also names the clients: libjack clients
# of one user with the same name clash while they connect, whatever their
# server (so no jack_wait or jack_lsp here: their names are fixed). No client
# may start a default server behind our back.
slots=4
slot_deadline=$(( SECONDS + 60 ))
slot=""
while [ -z "$slot" ]; do
  for s in $(seq 0 $(( slots - 1 ))); do
    exec 9>"${TMPDIR:-/tmp}/quadfx-live-jack-$s.lock"
    if flock -n 9; then slot=$s; break; fi
    exec 9>&-
  done
  [ -n "$slot" ] || [ $SECONDS -lt $slot_deadline ] || die "no free JACK slot within 60 s"
  [ -n "$slot" ] || sleep 0.2
done
server="quadfx_live_$slot"
export JACK_DEFAULT_SERVER=$server JACK_NO_START_SERVER=1
if [ -n "$keep" ]; then mkdir -p "$keep" && work=$keep; else work=$(mktemp -d); fi
jackd_pid="" client_pid="" playrec_pid=""

stop() {  # stop PID: TERM, then KILL if it lingers
  local pid=$1 i
  [ -n "$pid" ] || return 0
  kill -TERM "$pid" 2>/dev/null || return 0
  for i in $(seq 50); do kill -0 "$pid" 2>/dev/null || break; sleep 0.1; done
  kill -KILL "$pid" 2>/dev/null
  wait "$pid" 2>/dev/null
}
remove_leftovers() {  # a killed server's files: ours carry its name, the slot is ours
  rm -f /dev/shm/jack_"${server}"_* /dev/shm/jack_sem.*_"${server}"_*
}
cleanup() {
  local rc=$?
  exec 3>&-
  stop "$playrec_pid"; stop "$client_pid"; stop "$jackd_pid"
  remove_leftovers
  if [ $rc -ne 0 ] && [ $rc -ne 77 ]; then
    for log in "$work"/*.log; do
      [ -s "$log" ] && { echo "--- $(basename "$log")"; tail -n 20 "$log"; } >&2
    done
  fi
  [ -z "$keep" ] && rm -rf "$work"
  exit $rc
}
trap cleanup EXIT
trap 'exit 1' INT TERM HUP
remove_leftovers

# Synchronous mode: the server waits for every client each cycle, so a slow
# machine makes the run slower, never drops a period. No real-time priority:
# none is needed on the dummy driver and it works without privileges. Few
# ports: the server's shared memory grows with their number.
wait_us=$(( period * 1000000 / rate ))
jackd -n "$server" --no-realtime --sync -t 5000 --port-max 64 \
  -d dummy -r "$rate" -p "$period" -w "$wait_us" -C 2 -P 2 >"$work/jackd.log" 2>&1 9>&- &
jackd_pid=$!
"$bin/jack_playrec" --ping --name "ping_$slot" --wait 10 >"$work/ping.log" 2>&1 ||
  die "the JACK server did not start"

if [ -z "$input" ]; then
  input=$work/input.wav
  "$bin/live_files" noise "$input" $(( rate * 3 / 2 )) "$rate" || exit 1
fi
[ -n "$expected" ] || expected=$input

playrec=playrec_$slot
case "$mode" in
  direct)
    name=$playrec
    client_in=rec_1,rec_2 client_out=play_1,play_2 ;;
  jalv)
    name=under_test_$slot
    # jalv's console reads commands from stdin and quits at its end: give it
    # a pipe that stays open and silent for the whole run.
    mkfifo "$work/stdin" && exec 3<>"$work/stdin"
    jalv -x -n "$name" "${controls[@]}" "$uri" <&3 >"$work/client.log" 2>&1 9>&- &
    client_pid=$! ;;
  command)
    name=under_test_$slot
    "${command[@]//\{client\}/$name}" </dev/null >"$work/client.log" 2>&1 9>&- &
    client_pid=$! ;;
esac

ports() {  # ports A,B -> NAME:A,NAME:B
  echo "$name:${1%%,*},$name:${1#*,}"
}
# jack_playrec waits for the client's ports; meanwhile watch that the client
# stays alive. The tail leaves room for a period and a plug-in's latency.
"$bin/jack_playrec" --name "$playrec" --play "$input" --record "$work/recorded.wav" \
  --to "$(ports "$client_in")" --from "$(ports "$client_out")" \
  --tail $(( 8 * period + 4096 )) --wait 10 "${transport[@]}" >"$work/playrec.log" 2>&1 &
playrec_pid=$!
while kill -0 "$playrec_pid" 2>/dev/null; do
  if [ -n "$client_pid" ] && ! kill -0 "$client_pid" 2>/dev/null; then
    die "the client under test exited early"
  fi
  sleep 0.1
done
wait "$playrec_pid"; rc=$?
playrec_pid=""
[ $rc -eq 0 ] || die "jack_playrec failed"
if [ -n "$client_pid" ] && ! kill -0 "$client_pid" 2>/dev/null; then
  die "the client under test died during the run"
fi
# The name is held by the client under test: a second one must say so.
if [ -n "$taken" ]; then
  "${command[@]//\{client\}/$name}" </dev/null >"$work/second.log" 2>&1 9>&- && die "a second client took the name $name"
  grep -qF "$taken" "$work/second.log" || die "a second client under the same name said: $(cat "$work/second.log")"
fi
# jalv only warns about a control it does not have: a misspelt -c would test
# the default setting.
if [ "$mode" = jalv ] && grep -q "unknown control" "$work/client.log"; then
  die "jalv: $(grep -m1 "unknown control" "$work/client.log")"
fi

"$bin/live_files" compare "$expected" "$work/recorded.wav" --tolerance "$tolerance"
