#!/usr/bin/env bash
# fuzz/host_input/build.sh OUT CXX SANITIZER-FLAGS...: builds the fuzz
# target of the host's input path with the host's audio reader, compiled
# as the host compiles it (exceptions and RTTI on), and libsndfile.
set -euo pipefail
out=$1 cxx=$2
shift 2
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../.." && pwd)
# shellcheck disable=SC2046
"$cxx" -std=c++20 -g -O1 -fno-omit-frame-pointer -ffp-contract=off -Wall -Wextra -I "$root" "$@" \
  "$here/host_input.cpp" "$root/host/quadfx/audio_io.cpp" "$root/host/quadfx/messages.cpp" \
  "$root/host/quadfx/output.cpp" "$root/host/engine/operator.cpp" "$root/host/catalogue/catalogue.cpp" \
  $(pkg-config --cflags --libs sndfile) -ldl -lpthread -o "$out"
