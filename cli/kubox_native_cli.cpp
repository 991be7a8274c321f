// kubox-quarn-native: one command per process, one JSON line on standard
// output, exit status 0 (done), 1 (bare usage) or 2 (failure).
#include <cstddef>
#include <exception>
#include <iostream>
#include <stdexcept>
#include <string>

#include "cli/normalize.h"
#include "cli/obj_readers.h"
#include "cli/options.h"
#include "cli/partition_commands.h"
#include "cli/pipeline_commands.h"
#include "cli/split_parts.h"
#include "cli/stage_commands.h"
#include "quarn/kubox_native_core.h"

namespace {

// Printed on a bare invocation, which exits 1, and for --help or -h as the first argument, which
// exits 0. dispatch never consults it.
constexpr const char* kUsage =
    "kubox-quarn-native commands:\n"
    "  normalize --input model.obj --output model.obj [--mode bbox_diagonal|unit_bbox|unit_sphere] [--center bbox|mean] [--target 1.0]\n"
    "  obj-info --input model.obj\n"
    "  gmsh-info --msh tetra.msh\n"
    "  split-obj-parts --input coacd.obj --output_dir coacd [--prefix part] [--split_on_usemtl]\n"
    "  partition-coacd --msh tetra.msh --coacd_dir coacd --output coacd_partitions.json [--mesh_id id] [--partition_threads N|auto]\n"
    "  partition-bsp --msh tetra.msh --bsp_obj bsp_seg.obj --output bsp_partitions.json [--parts_dir bsp_parts] [--mesh_id id] [--partition_threads N|auto]\n"
    "  merge --msh tetra.msh --partitions coacd_partitions.json --output_segment greedy_segment0_coacd_mgeps0.02_fm.txt [--tilted|--no_tilted] [--only_nearby|--all_pairs]\n"
    "  refine --msh tetra.msh --bbox_params bbox_params.json --output_dir bboxs_steps0 [--max_step 2000] [--native_recenter]\n"
    "  mcts --msh tetra.msh --bbox_params bbox_params.json --output_dir bboxs_steps0 [--mcts_iter 3000] [--max_step 150] [--prior_logits_file logits.json] [--transposition_table] [--native_recenter]\n"
    "  refine-mcts --msh tetra.msh --bbox_params bbox_params.json --refine_output_dir refine_bboxs_steps0 --mcts_output_dir mcts_bboxs_steps0 [--refine_max_step 2000] [--mcts_iter 3000] [--mcts_max_step 150] [--native_recenter]\n"
    "  run-pipeline --input model.obj --work_dir work --manifoldplus_bin manifold --ftetwild_bin FloatTetwild_bin [--init_type coacd|bsp] [--coacd_bin coacd] [--bsp_obj bsp_seg.obj] [--epsilon 0.002] [--edge_length 0.1] [--partition_threads N|auto] [--reuse_existing] [--refine_max_step 2000] [--mcts_iter 3000] [--ftetwild_threads_supported true|false|auto]\n"
    "  discover-meshes --data_root data --output meshes.tsv [--categories shapenet_airplane,shapenet_chair] [--limit_per_category 50] [--model_name model.obj] [--bsp_name bsp_seg.obj]\n"
    "  run-batch --mesh_list meshes.tsv --output_root runs/native --manifoldplus_bin manifold --ftetwild_bin FloatTetwild_bin [--init_type coacd|bsp] [--coacd_bin coacd] [--jobs N|auto] [--resume_success]\n"
    "  run-batch --data_root data --output_root runs/native --manifoldplus_bin manifold --ftetwild_bin FloatTetwild_bin [--categories shapenet_airplane,shapenet_chair] [--limit_per_category 50] [--no_category_tetra_defaults] [--jobs N|auto] [--resume_success]\n"
    "  batch-summary --manifest runs/native/native_pipeline.jsonl\n";

// When --target, --center or --mode are missing they fall back to 1.0, "bbox" and "bbox_diagonal".
// The mode and centre names are checked inside normalize_obj.
void run_normalize(int argc, char** argv) {
  const std::string input = kubox_cli::arg_value(argc, argv, "--input", "");
  const std::string output = kubox_cli::arg_value(argc, argv, "--output", "");
  if (input.empty() || output.empty()) {
    throw std::runtime_error("normalize requires --input and --output");
  }
  const double target = kubox_cli::parse_real(kubox_cli::arg_value(argc, argv, "--target", "1.0"));
  const std::string center = kubox_cli::arg_value(argc, argv, "--center", "bbox");
  const std::string mode = kubox_cli::arg_value(argc, argv, "--mode", "bbox_diagonal");
  kubox_cli::normalize_obj(input, output, mode, center, target);
}

void run_obj_info(int argc, char** argv) {
  const std::string input = kubox_cli::arg_value(argc, argv, "--input", "");
  if (input.empty()) throw std::runtime_error("obj-info requires --input");
  const kubox_cli::ObjMesh mesh = kubox_cli::load_obj_preserve_faces(input);
  // The vertex array holds three numbers per vertex, hence the division by 3.
  std::cout << "{\"vertices\":" << mesh.vertices.size() / 3 << ",\"faces\":" << mesh.faces.size()
            << "}\n";
}

void run_gmsh_info(int argc, char** argv) {
  const std::string msh = kubox_cli::arg_value(argc, argv, "--msh", "");
  if (msh.empty()) throw std::runtime_error("gmsh-info requires --msh");
  std::size_t vertices = 0;
  std::size_t faces = 0;
  std::size_t voxels = 0;
  // A zero return means the counts could not be read. The three counts are printed only after a
  // nonzero return.
  if (kubox_native_load_gmsh_counts(msh.c_str(), &vertices, &faces, &voxels) == 0) {
    throw std::runtime_error("failed to read Gmsh counts: " + msh);
  }
  std::cout << "{\"vertices\":" << vertices << ",\"faces\":" << faces << ",\"voxels\":" << voxels
            << "}\n";
}

// main has already ensured that argc is at least 2, so argv[1] exists. argv[0] is passed on only
// to run-pipeline and run-batch. An unknown command throws, and main turns that into exit status
// 2.
void dispatch(int argc, char** argv) {
  const std::string command = argv[1];
  const std::string program_path = argv[0];
  if (command == "normalize") {
    run_normalize(argc, argv);
  } else if (command == "obj-info") {
    run_obj_info(argc, argv);
  } else if (command == "gmsh-info") {
    run_gmsh_info(argc, argv);
  } else if (command == "split-obj-parts") {
    kubox_cli::run_split_obj_parts_command(argc, argv);
  } else if (command == "partition-coacd") {
    kubox_cli::run_partition_coacd_command(argc, argv);
  } else if (command == "partition-bsp") {
    kubox_cli::run_partition_bsp_command(argc, argv);
  } else if (command == "merge") {
    kubox_cli::run_merge_command(argc, argv);
  } else if (command == "refine") {
    kubox_cli::run_refine_command(argc, argv);
  } else if (command == "mcts") {
    kubox_cli::run_mcts_command(argc, argv);
  } else if (command == "refine-mcts") {
    kubox_cli::run_refine_mcts_command(argc, argv);
  } else if (command == "run-pipeline") {
    kubox_cli::run_pipeline_command(argc, argv, program_path);
  } else if (command == "discover-meshes") {
    kubox_cli::run_discover_meshes_command(argc, argv);
  } else if (command == "run-batch") {
    kubox_cli::run_batch_command(argc, argv, program_path);
  } else if (command == "batch-summary") {
    kubox_cli::run_batch_summary_command(argc, argv);
  } else {
    throw std::runtime_error("unknown kubox-quarn-native command: " + command);
  }
}

}  // namespace

// Exit status is 1 when no command is given, 0 for help or a finished command, and 2 when a
// command throws or standard output fails. Messages go to standard error, so they never mix into
// the JSON on standard output.
int main(int argc, char** argv) {
  if (argc < 2) {
    std::cout << kUsage << std::flush;
    return 1;
  }
  const std::string first = argv[1];
  // Help is recognised only as the first argument; a later -h is left to the command.
  if (first == "--help" || first == "-h") {
    std::cout << kUsage << std::flush;
    return 0;
  }
  try {
    dispatch(argc, argv);
  } catch (const std::exception& error) {
    // Flushing here keeps whatever the command printed before it failed from being held back.
    std::cout.flush();
    std::cerr << "kubox-quarn-native: " << error.what() << '\n';
    return 2;
  } catch (...) {
    std::cout.flush();
    std::cerr << "kubox-quarn-native: unknown error\n";
    return 2;
  }
  // Write errors on standard output, such as a full disk, may only show once the buffer is
  // flushed. The stream state is therefore checked after the flush, and a failure turns a finished
  // command into exit status 2.
  std::cout.flush();
  if (!std::cout) {
    std::cerr << "kubox-quarn-native: failed to write standard output\n";
    return 2;
  }
  return 0;
}
