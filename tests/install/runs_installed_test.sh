#!/usr/bin/env bash
# An install into a plain prefix runs on its own: quadfx finds its
# deliverables and the libraries it opens on use (drawing, headphones) in
# the installed folder, and beside the renderer the default SOFA set's
# prepared measurements; the program itself links none of what those need;
# with the headphone library gone, decode --headphones fails in one line
# and writes nothing. Built or installed, the programs take no library from
# the folder they are run in.
#   runs_installed_test.sh BUILD_DIR WORK_DIR
set -euo pipefail
build="$1" work="$2"
rm -rf "$work" && mkdir -p "$work/home"
HOME=$work/home cmake --install "$build" --prefix "$work/prefix" >"$work/install.log"
q=$work/prefix/bin/quadfx
fail() { echo "$*"; exit 1; }

needed=$(readelf -d "$q" | grep NEEDED || true)
for lib in libmysofa libfftw3 libsoxr libcairo; do
  if grep -q "$lib" <<<"$needed"; then fail "quadfx links $lib, which only some commands need"; fi
done

# Files named as libraries the programs need, in the folder they run in: a
# search path entry relative to it would load them (and fail on these).
mkdir -p "$work/trap"
for lib in libsndfile.so.1 libjack.so.0 libfxbridge.so liblogger.so; do : >"$work/trap/$lib"; done
for program in "$build/bin/quadfx" "$build/bin/quadfx-live" "$q" "$work/prefix/bin/quadfx-live"; do
  (cd "$work/trap" && "$program" --help >/dev/null) || fail "$program loads libraries from the folder it runs in"
done

"$q" list | grep -q '^quadplace ' || fail "the installed quadfx lists no quadplace"
"$q" demo "$work/in.wav" --seconds 0.5 --rate 48000
"$q" process quadplace "$work/in.wav" "$work/enc.wav" --quiet
XDG_CACHE_HOME=$work/cache "$q" decode "$work/enc.wav" "$work/ears.wav" --headphones >/dev/null
# The first run read the default set's measurements installed beside the renderer, keeping none of its own.
[ -n "$(find "$work/prefix" -path '*/quadfx/sofa/sofa-*.prepared')" ] || fail "no prepared SOFA measurements installed"
[ ! -e "$work/cache/quadfx" ] || fail "the first run parsed the default SOFA set: $(ls "$work/cache/quadfx")"
"$q" plot quadplace -o "$work/path.png" >/dev/null
[ -s "$work/ears.wav" ] && [ -s "$work/path.png" ] || fail "decode --headphones or plot wrote nothing"

rm "$(find "$work/prefix" -name libquadfx_headphones.so)"
status=0
"$q" decode "$work/enc.wav" "$work/ears2.wav" --headphones >/dev/null 2>"$work/err" || status=$?
[ "$status" -ne 0 ] || fail "decode --headphones succeeded without its library"
[ "$(wc -l <"$work/err")" -eq 1 ] && grep -q "cannot load the headphone renderer" "$work/err" ||
  fail "unexpected error text: $(cat "$work/err")"
[ ! -e "$work/ears2.wav" ] || fail "a failed decode left an output"
"$q" decode "$work/enc.wav" "$work/feeds.wav" >/dev/null || fail "the plain decode needs the headphone library"
rm -rf "$work"
