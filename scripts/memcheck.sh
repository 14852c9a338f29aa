#!/usr/bin/env bash
# scripts/memcheck.sh BUILD: every deliverable of BUILD once under valgrind's
# memcheck while quadfx processes a real file with it: a one-second stereo
# test signal from `quadfx demo`. Prints one line per deliverable and the
# memcheck log of each that failed; exits 1 if any of them had an error
# (invalid access, use of undefined values, a definite or indirect leak) or
# did not finish. JOBS runs go at once (default: the number of cores).
set -euo pipefail
build=${1:?usage: scripts/memcheck.sh BUILD}
build=$(cd "$build" && pwd)
quadfx=$build/bin/quadfx
plugins=$build/lib/quadfx
jobs=${JOBS:-$(nproc)}
command -v valgrind >/dev/null || { echo "memcheck: valgrind is not installed (scripts/install-deps.sh memcheck)" >&2; exit 1; }
[ -x "$quadfx" ] || { echo "memcheck: no $quadfx; build first" >&2; exit 1; }

work=$(mktemp -d "${TMPDIR:-/tmp}/quadfx-memcheck-XXXXXX")
trap 'rm -rf "$work"' EXIT
"$quadfx" demo "$work/in.wav" --seconds 1

shopt -s nullglob
names=()
for so in "$plugins"/*.so; do
  name=$(basename "$so" .so)
  case "$name" in lib*) continue ;; esac  # the host's own libraries
  names+=("$name")
done
[ ${#names[@]} -gt 0 ] || { echo "memcheck: no deliverables in $plugins" >&2; exit 1; }

# One run: its status and seconds go to NAME.status, memcheck's words to NAME.log.
# The seed makes the random panner's run repeatable.
check() {
  local name=$1 started=$SECONDS status=0
  valgrind --error-exitcode=1 --leak-check=full --errors-for-leak-kinds=definite,indirect \
    --track-origins=yes --log-file="$work/$name.log" \
    "$quadfx" process "$name" "$work/in.wav" "$work/$name.wav" --quiet --seed 1 \
    >"$work/$name.out" 2>&1 || status=$?
  echo "$status $((SECONDS - started))" >"$work/$name.status"
}

running=0
for name in "${names[@]}"; do
  check "$name" &
  running=$((running + 1))
  if [ "$running" -ge "$jobs" ]; then wait -n || true; running=$((running - 1)); fi
done
wait

failed=0
for name in "${names[@]}"; do
  read -r status seconds <"$work/$name.status"
  summary=$(grep -E "ERROR SUMMARY" "$work/$name.log" | tail -1 | sed 's/^==[0-9]*== //')
  if [ "$status" -eq 0 ] && [ -s "$work/$name.wav" ]; then
    printf '%-16s ok      %4ss  %s\n' "$name" "$seconds" "$summary"
  else
    printf '%-16s FAILED  %4ss  status %s  %s\n' "$name" "$seconds" "$status" "$summary"
    sed 's/^/    /' "$work/$name.out" "$work/$name.log"
    failed=$((failed + 1))
  fi
done
echo "memcheck: ${#names[@]} deliverables, $failed failed"
[ "$failed" -eq 0 ]
