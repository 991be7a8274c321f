#!/usr/bin/env bash
# Runs every benchmark program of a build: <build dir>/bin/*_bench.
#   usage: bash tools/run-benchmarks.sh <build dir>
set -euo pipefail
build_dir=${1:-build/release}
shopt -s nullglob
benches=("$build_dir"/bin/*_bench)
if (( ${#benches[@]} == 0 )); then
  echo "no benchmarks in $build_dir/bin" >&2
  exit 1
fi
status=0
for bench in "${benches[@]}"; do
  echo "== $(basename "$bench")"
  "$bench" || status=1
done
exit $status
