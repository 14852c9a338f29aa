#!/usr/bin/env bash
# Builds every fuzz target with libFuzzer and the address and undefined-
# behaviour sanitizers into build-fuzz/, then runs each one for FUZZ_SECONDS
# (default 600). fuzz/NAME.cpp fuzzes the common code of common/NAME/; its
# seeds are fuzz/corpus/NAME/, its dictionary fuzz/NAME.dict when present.
# New inputs go to build-fuzz/NAME/corpus/, crashes to build-fuzz/NAME/.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
out=${FUZZ_BUILD:-$root/build-fuzz}
seconds=${FUZZ_SECONDS:-600}
cxx=${FUZZ_CXX:-clang++}
sanitize=(-fsanitize=fuzzer,address,undefined,float-divide-by-zero -fno-sanitize-recover=all)
# The common code is compiled as the deliverables compile it.
flags=(-std=c++20 -g -O1 -fno-omit-frame-pointer -ffp-contract=off -Wall -Wextra
       -fno-exceptions -fno-rtti -I "$root")

shopt -s nullglob
targets=("$root"/fuzz/*.cpp)
if [ ${#targets[@]} -eq 0 ]; then echo "no fuzz targets in $root/fuzz" >&2; exit 1; fi

for target in "${targets[@]}"; do
  name=$(basename "$target" .cpp)
  sources=("$root/common/$name"/*.cpp)
  mkdir -p "$out/$name/corpus"
  echo "== building fuzz_$name"
  "$cxx" "${flags[@]}" "${sanitize[@]}" "$target" "${sources[@]}" -o "$out/fuzz_$name"
done

# A target with a folder of its own, fuzz/NAME/, is built by its
# fuzz/NAME/build.sh (given the output path, the compiler and the sanitizer
# flags); its seeds are fuzz/NAME/corpus/, its dictionary fuzz/NAME/NAME.dict,
# further libFuzzer options fuzz/NAME/NAME.options (one line).
folders=("$root"/fuzz/*/build.sh)
for script in "${folders[@]}"; do
  name=$(basename "$(dirname "$script")")
  mkdir -p "$out/$name/corpus"
  echo "== building fuzz_$name"
  "$script" "$out/fuzz_$name" "$cxx" "${sanitize[@]}"
done

status=0
for script in "${folders[@]}"; do
  dir=$(dirname "$script")
  name=$(basename "$dir")
  args=(-max_total_time="$seconds" -print_final_stats=1 -artifact_prefix="$out/$name/")
  [ -f "$dir/$name.dict" ] && args+=(-dict="$dir/$name.dict")
  # shellcheck disable=SC2207
  [ -f "$dir/$name.options" ] && args+=($(cat "$dir/$name.options"))
  seeds=()
  [ -d "$dir/corpus" ] && seeds+=("$dir/corpus")
  echo "== fuzz_$name for ${seconds}s"
  "$out/fuzz_$name" "${args[@]}" "$out/$name/corpus" "${seeds[@]}" || status=$?
done
for target in "${targets[@]}"; do
  name=$(basename "$target" .cpp)
  args=(-max_total_time="$seconds" -print_final_stats=1 -artifact_prefix="$out/$name/")
  [ -f "$root/fuzz/$name.dict" ] && args+=(-dict="$root/fuzz/$name.dict")
  seeds=()
  [ -d "$root/fuzz/corpus/$name" ] && seeds+=("$root/fuzz/corpus/$name")
  echo "== fuzz_$name for ${seconds}s"
  "$out/fuzz_$name" "${args[@]}" "$out/$name/corpus" "${seeds[@]}" || status=$?
done
exit $status
