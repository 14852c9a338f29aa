#!/usr/bin/env bash
# An install into a prefix in the home folder links each bundle from the
# folder its hosts search (~/.lv2, ~/.vst3, ~/.clap), and leaves a real
# folder of that name alone.
#   home_links_test.sh BUILD_DIR WORK_DIR
set -euo pipefail
build="$1" work="$2"
rm -rf "$work" && mkdir -p "$work/home/.vst3/quadfx.vst3"  # a folder of the user's own
HOME=$work/home cmake --install "$build" --prefix "$work/home/.local" >"$work/install.log"
for link in .lv2/quadfx.lv2:lib/lv2/quadfx.lv2 .clap/quadfx:lib/clap/quadfx; do
  at=$work/home/${link%%:*} target=$work/home/.local/${link#*:}
  [ "$(readlink "$at")" = "$target" ] || { echo "$at does not link $target"; exit 1; }
done
[ -d "$work/home/.vst3/quadfx.vst3" ] && [ ! -L "$work/home/.vst3/quadfx.vst3" ] ||
  { echo "the user's own ~/.vst3/quadfx.vst3 was replaced"; exit 1; }
grep -q "Left alone: $work/home/.vst3/quadfx.vst3" "$work/install.log" || { echo "no word about ~/.vst3"; exit 1; }
# Once the folder is gone, a second install links it too.
rmdir "$work/home/.vst3/quadfx.vst3"
HOME=$work/home cmake --install "$build" --prefix "$work/home/.local" >/dev/null
[ "$(readlink "$work/home/.vst3/quadfx.vst3")" = "$work/home/.local/lib/vst3/quadfx.vst3" ] ||
  { echo "~/.vst3/quadfx.vst3 is not linked"; exit 1; }
rm -rf "$work"
