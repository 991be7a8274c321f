#!/usr/bin/env bash
# Runs the whole per-mesh pipeline on the bundled sample chair with the
# stand-in outside tools, then tells where the results are.
#   usage: bash tools/demo.sh <build dir>
set -euo pipefail

build_dir=${1:-build/release}
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
bin=$(cd "$build_dir/bin" && pwd)
program="$bin/kubox-quarn-native"
for tool in "$program" "$bin/standin-manifoldplus" "$bin/standin-ftetwild" "$bin/standin-coacd"; do
  if [[ ! -x "$tool" ]]; then
    echo "demo: $tool is missing; build first (make build)" >&2
    exit 1
  fi
done

work_dir="$(cd "$build_dir" && pwd)/demo/chair"
rm -rf "$work_dir"
mkdir -p "$(dirname "$work_dir")"

echo "kubox-quarn demo: pipeline on samples/chair.obj"
echo "  work directory: $work_dir"
start=$(date +%s.%N)
summary=$("$program" run-pipeline \
  --input "$root/samples/chair.obj" \
  --work_dir "$work_dir" \
  --manifoldplus_bin "$bin/standin-manifoldplus" \
  --ftetwild_bin "$bin/standin-ftetwild" \
  --coacd_bin "$bin/standin-coacd" \
  --edge_length 0.1 \
  --partition_threads auto \
  --refine_max_step 2000 \
  --mcts_iter 300 \
  --mcts_max_step 30)
end=$(date +%s.%N)

echo "  summary line: $summary"
refine_line=$(grep -o '"mcts":{.*' "$work_dir/logs/refine_mcts.log" | tail -n 1 || true)
initial=$(printf '%s' "$refine_line" | grep -o '"initial_bbox_score":[^,}]*' | head -n 1 | cut -d: -f2)
final=$(printf '%s' "$refine_line" | grep -o '"last_bbox_score":[^,}]*' | head -n 1 | cut -d: -f2)
box_count=$(find "$work_dir/mcts_bboxs_steps0" -maxdepth 1 -name 'bbox*.obj' | wc -l)

echo
echo "Results"
echo "  box OBJ files ($box_count):  $work_dir/mcts_bboxs_steps0/bbox*.obj"
echo "  box parameter file:    $work_dir/mcts_bboxs_steps0/bbox_params.json"
echo "  refined boxes:         $work_dir/refine_bboxs_steps0/"
echo "  search statistics:     $work_dir/mcts_bboxs_steps0/refine_mcts_native_stats.json"
echo "  pipeline statistics:   $work_dir/native_pipeline_stats.json"
echo "  stage logs:            $work_dir/logs/"
echo "  score after refine and tree search: ${final:-unknown} (score of the refined boxes the search started from: ${initial:-unknown})"
awk -v s="$start" -v e="$end" 'BEGIN { printf "  demo run time: %.1f s\n", e - s }'
