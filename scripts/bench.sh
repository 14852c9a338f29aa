#!/usr/bin/env bash
# Runs every benchmark executable of the build (bin/bench_*), one after the
# other on an otherwise idle machine, and prints their tables; a figure with
# a goal prints it beside it (goal_*). BENCH_ISAS="sse2 avx2 avx512" runs
# the in-process benchmarks once per vector path (QUADFX_ISA), the
# whole-process one (bench_scale) on the widest only.
set -euo pipefail
build=${1:-build}
shopt -s nullglob
benches=("$build"/bin/bench_*)
if [ ${#benches[@]} -eq 0 ]; then echo "no benchmarks built in $build/bin" >&2; exit 1; fi
"$build"/bin/quadfx list --verbose | head -1
for b in "${benches[@]}"; do
  for isa in ${BENCH_ISAS:-chosen}; do
    if [ "$isa" != chosen ] && [ "$(basename "$b")" = bench_scale ]; then continue; fi
    echo "== $(basename "$b")${isa:+ ($isa)}"
    if [ "$isa" = chosen ]; then
      "$b" --benchmark_counters_tabular=true
    else
      QUADFX_ISA=$isa "$b" --benchmark_counters_tabular=true
    fi
  done
done
if [ -n "${BENCH_ISAS:-}" ]; then "$build"/bin/bench_scale --benchmark_counters_tabular=true; fi
