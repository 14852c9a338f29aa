#!/usr/bin/env bash
# Runs every benchmark executable of the build (bin/bench_*), one after the
# other on an otherwise idle machine, and prints their tables.
set -euo pipefail
build=${1:-build}
shopt -s nullglob
benches=("$build"/bin/bench_*)
if [ ${#benches[@]} -eq 0 ]; then echo "no benchmarks built in $build/bin" >&2; exit 1; fi
for b in "${benches[@]}"; do
  echo "== $(basename "$b")"
  "$b" --benchmark_counters_tabular=true
done
