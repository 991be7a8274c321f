// run-pipeline end to end through the stand-in tools, started as the
// program itself.
#include <algorithm>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "cli/pipeline.h"
#include "cli/process.h"
#include "cli/text_utils.h"
#include "tests/pipeline/test_support.h"

namespace {

using kubox_test::read_file;
using kubox_test::ScopedEnv;
using kubox_test::ScratchDir;

// Builds a complete run-pipeline command line in a fixed order: program, subcommand, input, work
// directory, the tool options from the test support, the quick pipeline options, and `extra` last.
// Because the defaults come first, an option in `extra` that repeats one of them does not override
// it. The CoACD interpreter test removes the earlier --coacd_bin for that reason.
std::vector<std::string> pipeline_argv(const std::string& input, const std::string& work_dir,
                                       const std::vector<std::string>& extra = {}) {
  std::vector<std::string> argv = {kubox_test::program_path(), "run-pipeline", "--input", input, "--work_dir", work_dir};
  for (const std::string& a : kubox_test::standin_tool_options()) argv.push_back(a);
  for (const std::string& a : kubox_test::quick_pipeline_options()) argv.push_back(a);
  for (const std::string& a : extra) argv.push_back(a);
  return argv;
}

// Stage names of a statistics file, in order.
std::vector<std::string> stage_names(const std::string& stats) {
  std::vector<std::string> names;
  // The search starts at the "stages" key. If that key is absent, `at` is npos, every later find
  // also returns npos, and the result is empty. An empty result makes the stage-list comparisons
  // fail rather than pass by accident.
  std::size_t at = stats.find("\"stages\"");
  // Each stage object is matched by its exact opener `{"name": "`. The match therefore depends on
  // the statistics writer's spacing: a file written without the space after the colon would yield
  // no names.
  while ((at = stats.find("{\"name\": \"", at)) != std::string::npos) {
    // Skips the ten characters of the opener, so `at` points at the first character of the name.
    // For `{"name": "merge", ...` the substring taken next runs up to the closing quote and gives
    // "merge".
    at += 10;
    names.push_back(stats.substr(at, stats.find('"', at) - at));
  }
  return names;
}

// Reads bbox0.obj, bbox1.obj, ... in order and stops at the first index with no file. A missing
// bbox0.obj gives an empty vector even if later files exist. Comparing two results therefore
// checks both the box count and every file's text.
std::vector<std::string> box_files(const std::string& dir) {
  std::vector<std::string> texts;
  for (int i = 0;; ++i) {
    const std::string path = dir + "/bbox" + std::to_string(i) + ".obj";
    if (!kubox_test::exists(path)) break;
    texts.push_back(read_file(path));
  }
  return texts;
}

// Runs the CoACD road three times in the same work directory. The first run starts from scratch,
// the second uses --reuse_existing with everything in place, and the third follows the deletion of
// the search's statistics file. Each later run must report the reuse stages it took and leave the
// box outputs byte-for-byte as the first run made them.
TEST(RunPipeline, CoacdRoadEndToEndThenEveryStageReused) {
  ScratchDir dir;
  kubox_test::write_file(dir / "shape/model.obj", kubox_test::l_shape_obj());
  const std::string work = dir / "work";
  const auto first = kubox_test::run_program(pipeline_argv(dir / "shape/model.obj", work));
  ASSERT_EQ(first.exit_code, 0) << first.err;
  EXPECT_EQ(first.err, "");
  // rfind with position 0 only matches at the start, so this is a prefix test. The elapsed time
  // and everything after it vary between runs, so only the fixed fields up to "elapsed_sec": are
  // compared.
  EXPECT_EQ(first.out.rfind("{\"status\":\"success\",\"backend\":\"kubox-quarn-native\",\"command\":\"run-pipeline\","
                            "\"core\":\"kubox_native_pipeline\",\"init_type\":\"coacd\",\"elapsed_sec\":",
                            0),
            0u)
      << first.out;
  // The summary names the merge stage's parameters file by its absolute path under the work
  // directory. The name carries the segment, the init type and the merge eps text, here coacd and
  // 0.02.
  EXPECT_NE(first.out.find("\"bbox_params\":\"" + work + "/merge/greedy_segment0_coacd_mgeps0.02_fm.txt.bbox_params.json\""),
            std::string::npos);
  const std::string stats = read_file(work + "/native_pipeline_stats.json");
  // A fresh CoACD run lists eight stages in this order. The last three steps before merge (coacd,
  // split_obj_parts, partition_coacd) show up as one "preseg_reuse" entry when reused.
  EXPECT_EQ(stage_names(stats), (std::vector<std::string>{"normalize", "manifoldplus", "ftetwild", "coacd", "split_obj_parts",
                                                          "partition_coacd", "merge", "refine_mcts"}));
  // The statistics file is matched as text, including the ", " followed by a newline after each
  // value. A change to the writer's layout breaks these checks even if the values stay the same.
  EXPECT_NE(stats.find("\"ftetwild_retried\": false,\n"), std::string::npos);
  EXPECT_NE(stats.find("\"partition_threads\": \"1\",\n"), std::string::npos);
  EXPECT_EQ(read_file(work + "/logs/normalize.log").rfind("kubox-quarn-native internal stage: normalize\n", 0), 0u);
  // The first run's boxes and parameters are kept so the reuse runs below can be compared against
  // them exactly.
  const std::vector<std::string> boxes = box_files(work + "/mcts_bboxs_steps0");
  ASSERT_FALSE(boxes.empty());
  const std::string params = read_file(work + "/mcts_bboxs_steps0/bbox_params.json");

  const auto again = kubox_test::run_program(pipeline_argv(dir / "shape/model.obj", work, {"--reuse_existing"}));
  ASSERT_EQ(again.exit_code, 0) << again.err;
  const std::string reused = read_file(work + "/native_pipeline_stats.json");
  // With every output present, each stage is reported under its _reuse name. The pre-segmentation
  // steps are reported as a single entry.
  EXPECT_EQ(stage_names(reused), (std::vector<std::string>{"normalize_reuse", "manifoldplus_reuse", "ftetwild_reuse",
                                                           "preseg_reuse", "merge_reuse", "refine_mcts_reuse"}));
  EXPECT_NE(reused.find("\"reuse_existing\": true,\n"), std::string::npos);
  EXPECT_EQ(box_files(work + "/mcts_bboxs_steps0"), boxes);
  EXPECT_EQ(read_file(work + "/mcts_bboxs_steps0/bbox_params.json"), params);

  // A search that did not finish (its statistics, written last, are
  // missing) is run again; the stages before it stay reused.
  ASSERT_EQ(unlink((work + "/mcts_bboxs_steps0/refine_mcts_native_stats.json").c_str()), 0);
  // Only the search lacks its finishing file. So only refine_mcts runs again; the five stages
  // before it are still reused.
  const auto resumed = kubox_test::run_program(pipeline_argv(dir / "shape/model.obj", work, {"--reuse_existing"}));
  ASSERT_EQ(resumed.exit_code, 0) << resumed.err;
  EXPECT_EQ(stage_names(read_file(work + "/native_pipeline_stats.json")),
            (std::vector<std::string>{"normalize_reuse", "manifoldplus_reuse", "ftetwild_reuse", "preseg_reuse",
                                      "merge_reuse", "refine_mcts"}));
  // The rerun search writes its statistics file again, so a later reuse run would skip it.
  EXPECT_TRUE(kubox_test::exists(work + "/mcts_bboxs_steps0/refine_mcts_native_stats.json"));
}

// Runs the BSP road on a cube with a two-part segmentation file beside the input. The run must
// split that file into parts, skip CoACD entirely, and escape the odd work path in its summary
// line.
TEST(RunPipeline, BspRoadSplitsTheGivenSegmentation) {
  ScratchDir dir;
  kubox_test::write_file(dir / "shape/model.obj", kubox_test::cube_obj());
  kubox_test::write_file(dir / "shape/bsp_seg.obj", kubox_test::cube_halves_obj());
  // A quote and a backslash in a path are escaped in the summary line.
  const std::string work = dir / "work \"q\\x";
  // "5e-2" is passed as text; the merge file name checked below keeps that spelling instead of a
  // reformatted number.
  const auto run = kubox_test::run_program(pipeline_argv(dir / "shape/model.obj", work, {"--init_type", "bsp", "--merge_eps", "5e-2"}));
  ASSERT_EQ(run.exit_code, 0) << run.err;
  EXPECT_NE(run.out.find(",\"work_dir\":\"" + kubox_cli::json_escape(work) + "\","), std::string::npos) << run.out;
  EXPECT_NE(run.out.find("\\\"q\\\\x"), std::string::npos) << run.out;
  // The BSP road replaces coacd, split_obj_parts and partition_coacd with a single partition_bsp
  // stage.
  EXPECT_EQ(stage_names(read_file(work + "/native_pipeline_stats.json")),
            (std::vector<std::string>{"normalize", "manifoldplus", "ftetwild", "partition_bsp", "merge", "refine_mcts"}));
  // Each part of the segmentation becomes its own numbered file. Two halves give part_0000.obj and
  // part_0001.obj.
  EXPECT_TRUE(kubox_test::exists(work + "/bsp_parts/part_0000.obj"));
  EXPECT_TRUE(kubox_test::exists(work + "/bsp_parts/part_0001.obj"));
  EXPECT_TRUE(kubox_test::exists(work + "/tetra/bsp_partitions.json"));
  // Unlike the CoACD road's merge file, this name has no init type segment between greedy_segment0
  // and the eps.
  EXPECT_TRUE(kubox_test::exists(work + "/merge/greedy_segment0_mgeps5e-2_fm.txt.bbox_params.json"));
  EXPECT_FALSE(kubox_test::exists(work + "/coacd"));

  ScratchDir other;
  kubox_test::write_file(other / "model.obj", kubox_test::cube_obj());
  // The segmentation is looked for next to the input file. Without it the run stops with exit code
  // 2, and the message gives that expected path.
  const auto missing = kubox_test::run_program(pipeline_argv(other / "model.obj", other / "work", {"--init_type", "bsp"}));
  EXPECT_EQ(missing.exit_code, 2);
  EXPECT_EQ(missing.err, "kubox-quarn-native: run-pipeline --init_type bsp requires bsp_seg.obj: " + (other / "bsp_seg.obj") + "\n");
}

// Each case switches one test tool into a failure mode through its environment variable. The test
// then checks that the run exits with 2, prints nothing on stdout, writes no statistics, and puts
// the expected message at the start of stderr.
TEST(RunPipeline, EveryToolFailureEndsTheRunWithItsMessageAndNoStatistics) {
  // `variable` and `mode` pick the failing tool and how it fails. `extra` adds options such as a
  // short time-out. `message` is the expected stderr text after the program prefix.
  struct Case {
    const char* variable;
    const char* mode;
    std::vector<std::string> extra;
    std::string message;  // W stands for the work directory
  };
  const std::vector<Case> cases = {
      {"KUBOX_STANDIN_MANIFOLDPLUS_MODE", "fail", {}, "ManifoldPlus failed with exit code 1; log=W/logs/manifoldplus.log"},
      {"KUBOX_STANDIN_MANIFOLDPLUS_MODE", "crash", {}, "ManifoldPlus failed with exit code 139; log=W/logs/manifoldplus.log"},
      {"KUBOX_STANDIN_MANIFOLDPLUS_MODE", "no_output", {}, "ManifoldPlus did not create: W/tetra/model_manifold.obj"},
      {"KUBOX_STANDIN_FTETWILD_MODE", "fail", {},
       "fTetWild failed primary and retry attempts; logs=W/logs/ftetwild.log,W/logs/ftetwild_retry.log"},
      {"KUBOX_STANDIN_FTETWILD_MODE", "no_output", {}, "fTetWild did not create tetra.msh and tetra.msh__sf.obj"},
      {"KUBOX_STANDIN_COACD_MODE", "fail", {}, "CoACD failed with exit code 1; log=W/logs/coacd.log"},
      {"KUBOX_STANDIN_COACD_MODE", "crash", {}, "CoACD failed with exit code 139; log=W/logs/coacd.log"},
      {"KUBOX_STANDIN_COACD_MODE", "no_output", {}, "CoACD did not create: W/coacd/coacd_parts.obj"},
      {"KUBOX_STANDIN_MANIFOLDPLUS_MODE", "hang", {"--manifold_timeout_sec", "0.2"}, "process timed out after 0.200000s: "},
      {"KUBOX_STANDIN_FTETWILD_MODE", "hang_ignore_term", {"--ftetwild_timeout_sec", "0.2"}, "process timed out after 0.200000s: "},
      {"KUBOX_STANDIN_COACD_MODE", "grandchild", {"--coacd_timeout_sec", "1.5"}, "process timed out after 1.500000s: "},
  };
  for (const Case& c : cases) {
    ScratchDir dir;
    kubox_test::write_file(dir / "model.obj", kubox_test::cube_obj());
    const std::string work = dir / "w";
    // The mode is set only while this iteration's run takes place, so each case starts the other
    // tools in their normal behaviour.
    const ScopedEnv mode(c.variable, c.mode);
    std::vector<std::string> extra = c.extra;
    const auto run = kubox_test::run_program(pipeline_argv(dir / "model.obj", work, extra));
    std::string message = c.message;
    // Each "W/" in the message is replaced by the work directory. Only the single character W is
    // replaced, so the slash stays. Then `at` skips past the inserted text and lands on that
    // slash. Example: "log=W/logs/coacd.log" with work "/s/w" becomes "log=/s/w/logs/coacd.log".
    for (std::size_t at = 0; (at = message.find("W/", at)) != std::string::npos; at += work.size()) {
      message.replace(at, 1, work);
    }
    const std::string label = std::string(c.variable) + "=" + c.mode;
    EXPECT_EQ(run.exit_code, 2) << label;
    // This is a prefix check because the time-out messages end with the tool's full command line,
    // which depends on the scratch paths.
    EXPECT_EQ(run.err.rfind("kubox-quarn-native: " + message, 0), 0u) << label << "\n" << run.err;
    EXPECT_EQ(run.out, "") << label;
    EXPECT_FALSE(kubox_test::exists(work + "/native_pipeline_stats.json")) << label;
    // When fTetWild is ended by the time-out, no retry attempt may follow; only a tool failure
    // leads to one.
    if (std::string(c.mode) == "hang_ignore_term") {
      EXPECT_FALSE(kubox_test::exists(work + "/logs/ftetwild_retry.log")) << "no retry after a time-out";
    }
    // In grandchild mode the tool writes the pid of a process it left behind into its log. After
    // the time-out that process must also be gone.
    if (std::string(c.mode) == "grandchild") {
      const std::string log = read_file(work + "/logs/coacd.log");
      const std::size_t at = log.find("grandchild pid ");
      ASSERT_NE(at, std::string::npos) << log;
      // Skips the fifteen characters of "grandchild pid "; stoi reads the digits that follow and
      // stops at the newline.
      const int grandchild = std::stoi(log.substr(at + 15));
      // Polls for up to about one second (100 × 10 ms), since a killed process may take a moment
      // to disappear.
      for (int i = 0; i < 100 && kubox_test::process_alive(grandchild); ++i) usleep(10000);
      EXPECT_FALSE(kubox_test::process_alive(grandchild));
    }
  }
}

// In this mode fTetWild fails unless it is given --coarsen. The run must therefore succeed through
// exactly one retry, record ftetwild_retried true, and keep the thread option on both attempts.
TEST(RunPipeline, FtetwildRetriesOnceCoarserAfterAFailure) {
  ScratchDir dir;
  kubox_test::write_file(dir / "model.obj", kubox_test::cube_obj());
  const std::string work = dir / "w";
  const ScopedEnv mode("KUBOX_STANDIN_FTETWILD_MODE", "fail_unless_coarsen");
  const auto run = kubox_test::run_program(pipeline_argv(dir / "model.obj", work, {"--ftetwild_threads", "3",
                                                                                    "--ftetwild_threads_supported", "auto"}));
  ASSERT_EQ(run.exit_code, 0) << run.err;
  EXPECT_NE(read_file(work + "/native_pipeline_stats.json").find("\"ftetwild_retried\": true,\n"), std::string::npos);
  const std::string retry = read_file(work + "/logs/ftetwild_retry.log");
  // The tool logs each argument in brackets. The retry uses -l 1.2 and -e printed at full double
  // precision, and these differ from the first attempt's values.
  EXPECT_NE(retry.find("[-l] [1.2] [-e] [0.0040000000000000001]"), std::string::npos) << retry;
  EXPECT_NE(retry.find("[--max-threads] [3] [--coarsen]\n"), std::string::npos) << retry;
  // The first and last occurrence being the same means --coarsen appears exactly once on the
  // retry.
  EXPECT_EQ(retry.find("[--coarsen]"), retry.rfind("[--coarsen]"));
  const std::string first = read_file(work + "/logs/ftetwild.log");
  EXPECT_EQ(first.find("[--coarsen]"), std::string::npos);
  // "auto" makes the program read the tool's help before choosing --max-threads; that help text
  // goes to ftetwild_help.log.
  EXPECT_NE(read_file(work + "/logs/ftetwild_help.log").find("--max-threads"), std::string::npos);
}

// A successful run is followed by a failing one in the same work directory. The failure must
// remove the old statistics and the failed tool's output, so that a later reuse run redoes that
// stage.
TEST(RunPipeline, AFailedRunLeavesNoStatisticsThatLookLikeSuccess) {
  ScratchDir dir;
  kubox_test::write_file(dir / "model.obj", kubox_test::cube_obj());
  const std::string work = dir / "w";
  ASSERT_EQ(kubox_test::run_program(pipeline_argv(dir / "model.obj", work)).exit_code, 0);
  ASSERT_TRUE(kubox_test::exists(work + "/native_pipeline_stats.json"));
  {
    // The inner block limits the failure mode to this one run; the reuse run below sees the tool
    // working again.
    const ScopedEnv mode("KUBOX_STANDIN_MANIFOLDPLUS_MODE", "fail");
    EXPECT_EQ(kubox_test::run_program(pipeline_argv(dir / "model.obj", work)).exit_code, 2);
  }
  EXPECT_FALSE(kubox_test::exists(work + "/native_pipeline_stats.json"));
  // The failed tool's output is gone too, so reuse runs that stage again.
  EXPECT_FALSE(kubox_test::exists(work + "/tetra/model_manifold.obj"));
  ASSERT_EQ(kubox_test::run_program(pipeline_argv(dir / "model.obj", work, {"--reuse_existing"})).exit_code, 0);
  // Only ManifoldPlus, whose output was removed, runs again. The stages after it are still
  // reported as reused.
  EXPECT_EQ(stage_names(read_file(work + "/native_pipeline_stats.json")),
            (std::vector<std::string>{"normalize_reuse", "manifoldplus", "ftetwild_reuse", "preseg_reuse", "merge_reuse",
                                      "refine_mcts_reuse"}));
}

// Checks the CoACD command line when --coacd_bin names a file that is not executable. Such a file
// is started through --python. The options --coacd_threshold, --coacd_pca and --coacd_no_decimate
// must map onto the tool's flags, with defaults for the rest.
TEST(RunPipeline, CoacdCommandLineAndInterpreterForm) {
  ScratchDir dir;
  kubox_test::write_file(dir / "model.obj", kubox_test::cube_obj());
  // A tool file without execute permission runs through --python.
  kubox_test::write_file(dir / "coacd_script.py", "# not executable\n");
  // The test's own --coacd_bin arrives in `extra`, after the one from the test support. That
  // earlier copy is removed below so this one takes effect.
  std::vector<std::string> argv = pipeline_argv(dir / "model.obj", dir / "w",
                                                {"--coacd_bin", dir / "coacd_script.py", "--python",
                                                 kubox_test::bin_path("standin-coacd"), "--coacd_no_decimate",
                                                 "--coacd_pca", "--coacd_threshold", "0.5"});
  // The first --coacd_bin wins: drop the stand-in's own.
  for (std::size_t i = 0; i + 1 < argv.size(); ++i) {
    // The earlier --coacd_bin and its value are erased together, and only the first match is
    // removed. The `i + 1 < size` bound ensures a value follows the option.
    if (argv[i] == "--coacd_bin") {
      argv.erase(argv.begin() + static_cast<long>(i), argv.begin() + static_cast<long>(i) + 2);
      break;
    }
  }
  const auto run = kubox_test::run_program(argv);
  ASSERT_EQ(run.exit_code, 0) << run.err;
  const std::string log = read_file(dir / "w/logs/coacd.log");
  // The interpreter runs the script, so the tool logs the script path as its first argument. The
  // tail ends with --pca and has no -d, because --coacd_no_decimate is given. The other flags
  // carry default values, such as -c 64 and --seed 7777.
  EXPECT_EQ(log.rfind("standin-coacd arguments: [" + (dir / "coacd_script.py") + "] [-i] [" + (dir / "w/tetra/tetra.msh__sf.obj") +
                          "] [-o] [" + (dir / "w/coacd/coacd_parts.obj") +
                          "] [-t] [0.5] [-c] [64] [-pm] [auto] [-pr] [50] [-r] [2000] [-mn] [20] [-mi] [150] [-md] [3] "
                          "[--seed] [7777] [--pca]\n",
                      0),
            0u)
      << log;
}

// Every outside tool starts in W/tmp/<tool>/ with absolute paths on its
// command line.  The program is started with relative paths (input, work
// directory, tools) from T/a/b, where the stand-in CoACD's "../remesh.obj"
// would hit a file of the user's: after each run, and after a rerun with
// reuse, the tree of T is what it was apart from the work directory.
TEST(RunPipeline, ToolsWriteNothingOutsideTheWorkDirectory) {
  // Under the scratch root the program runs from a/b. Inputs are placed under in/ and cube/, and
  // the tools under a/tools. a/remesh.obj is the file that must stay untouched.
  ScratchDir root;
  const std::string cwd = root / "a/b";
  kubox_test::make_dirs(cwd);
  kubox_test::write_file(root / "a/remesh.obj", "# the user's own file\n");
  kubox_test::write_file(root / "in/model.obj", kubox_test::l_shape_obj());
  kubox_test::write_file(root / "cube/model.obj", kubox_test::cube_obj());
  kubox_test::write_file(root / "cube/bsp_seg.obj", kubox_test::cube_halves_obj());
  kubox_test::make_dirs(root / "a/tools");
  for (const char* tool : {"standin-manifoldplus", "standin-ftetwild", "standin-coacd"}) {
    // The tools are reached through symlinks in a/tools, so the relative paths ../tools/... given
    // below resolve from a/b.
    ASSERT_EQ(symlink(kubox_test::bin_path(tool).c_str(), (root / "a/tools/" + tool).c_str()), 0);
  }
  // `input` and `work_dir` are as given on the command line. `work_in_root` is the same work
  // directory seen from the root and is left out of the snapshots. `rerun_stages` is the stage
  // list expected after the partitions file and bbox0.obj are deleted.
  struct Road {
    std::string name;
    std::string input;     // relative to the current directory
    std::string work_dir;  // the same
    std::string work_in_root;
    std::vector<std::string> extra;
    std::vector<std::string> rerun_stages;
  };
  // For the BSP road, ../../w_bsp from a/b is the root's own w_bsp, outside a/b.
  const std::vector<Road> roads = {
      {"coacd", "../../in/model.obj", "work", "a/b/work", {"--ftetwild_threads", "2"},
       {"normalize_reuse", "manifoldplus_reuse", "ftetwild_reuse", "coacd", "split_obj_parts", "partition_coacd",
        "merge_reuse", "refine_mcts"}},
      {"bsp", "../../cube/model.obj", "../../w_bsp", "w_bsp", {"--init_type", "bsp"},
       {"normalize_reuse", "manifoldplus_reuse", "ftetwild_reuse", "partition_bsp", "merge_reuse", "refine_mcts"}},
  };
  for (const Road& road : roads) {
    const std::string work = root / road.work_in_root;
    // Snapshots the whole root except the work directory. Any file a tool creates, changes or
    // deletes elsewhere makes the later comparisons fail.
    const auto before = kubox_test::tree_snapshot(root.path, {road.work_in_root});
    // The tool options are written out by hand with relative paths instead of coming from
    // standin_tool_options, so the program itself must turn them into absolute ones.
    std::vector<std::string> argv = {kubox_test::program_path(), "run-pipeline", "--input", road.input, "--work_dir",
                                     road.work_dir, "--manifoldplus_bin", "../tools/standin-manifoldplus",
                                     "--ftetwild_bin", "../tools/standin-ftetwild", "--coacd_bin",
                                     "../tools/standin-coacd"};
    for (const std::string& a : kubox_test::quick_pipeline_options()) argv.push_back(a);
    argv.insert(argv.end(), road.extra.begin(), road.extra.end());
    const auto first = kubox_test::run_program(argv, cwd);
    ASSERT_EQ(first.exit_code, 0) << road.name << "\n" << first.err;
    EXPECT_EQ(kubox_test::tree_snapshot(root.path, {road.work_in_root}), before) << road.name;
    // Both roads start ManifoldPlus and fTetWild in their own directories under W/tmp.
    for (const char* tool : {"manifoldplus", "ftetwild"}) {
      EXPECT_TRUE(kubox_test::exists(work + "/tmp/" + tool)) << road.name << " " << tool;
    }
    if (road.name == "coacd") {
      // The thread probe found the tool by its relative path too.
      EXPECT_NE(read_file(work + "/logs/ftetwild.log").find("[--max-threads] [2]"), std::string::npos);
      // CoACD runs in W/tmp/coacd, so its "../remesh.obj" lands in W/tmp rather than next to the
      // user's file.
      EXPECT_TRUE(kubox_test::exists(work + "/tmp/remesh.obj"));
    }
    const std::vector<std::string> boxes = box_files(work + "/mcts_bboxs_steps0");
    ASSERT_FALSE(boxes.empty()) << road.name;

    // The pre-segmentation and the search run again; the rest is reused.
    const std::string partitions = work + "/tetra/" + road.name + "_partitions.json";
    // Deleting the road's partitions file and the first box file is expected to rerun the
    // pre-segmentation and the search. In the CoACD case the tool itself runs again, yet merge is
    // still reported as reused.
    ASSERT_EQ(unlink(partitions.c_str()), 0) << partitions;
    ASSERT_EQ(unlink((work + "/mcts_bboxs_steps0/bbox0.obj").c_str()), 0);
    argv.emplace_back("--reuse_existing");
    const auto again = kubox_test::run_program(argv, cwd);
    ASSERT_EQ(again.exit_code, 0) << road.name << "\n" << again.err;
    EXPECT_EQ(stage_names(read_file(work + "/native_pipeline_stats.json")), road.rerun_stages) << road.name;
    // The rerun reproduces the first run's boxes exactly and again touches nothing outside the
    // work directory.
    EXPECT_EQ(box_files(work + "/mcts_bboxs_steps0"), boxes) << road.name;
    EXPECT_EQ(kubox_test::tree_snapshot(root.path, {road.work_in_root}), before) << road.name;

    if (road.name == "coacd") {
      // W/coacd holds the tool's output and its split parts, nothing else.
      std::vector<std::string> entries;
      // Each entry in W/coacd must be a regular file: either coacd_parts.obj or a part file.
      for (const auto& [path, kind] : kubox_test::tree_snapshot(work + "/coacd")) {
        // A part file name is 13 characters long: "part_", four digits at positions 5 to 8, then
        // ".obj". For example, part_0007.obj passes, while part_7.obj fails the length test.
        const bool part = path.size() == 13 && path.rfind("part_", 0) == 0 &&
                          path.find_first_not_of("0123456789", 5) == 9 && path.substr(9) == ".obj";
        EXPECT_TRUE(path == "coacd_parts.obj" || part) << path;
        EXPECT_EQ(kind.rfind("file ", 0), 0u) << path;
      }
    }
  }
}

// Invalid options must fail before any work starts. An unknown init type is reported by itself.
// When required options are missing, all of them are named in one message, and the exit code is 2.
TEST(RunPipeline, OptionChecks) {
  const std::string program = kubox_test::program_path();
  const auto bad_type = kubox_test::run_program({program, "run-pipeline", "--init_type", "voxel"});
  EXPECT_EQ(bad_type.err, "kubox-quarn-native: run-pipeline --init_type must be coacd or bsp\n");
  const auto missing = kubox_test::run_program({program, "run-pipeline", "--input", "a.obj"});
  EXPECT_EQ(missing.err,
            "kubox-quarn-native: run-pipeline requires --input, --work_dir, --manifoldplus_bin, --ftetwild_bin, and "
            "--coacd_bin when --init_type coacd\n");
  EXPECT_EQ(missing.exit_code, 2);
}

}  // namespace

namespace {

// Keeps argument strings together with a null-terminated char* array pointing into their buffers.
// `texts` must not change while `raw` is used, or the pointers no longer match the strings.
struct ArgList {
  std::vector<std::string> texts;
  std::vector<char*> raw;
  explicit ArgList(std::vector<std::string> args) : texts(std::move(args)) {
    for (auto& t : texts) raw.push_back(t.data());
    raw.push_back(nullptr);
  }
  // The count excludes the trailing null pointer, matching the argc/argv convention.
  int argc() const { return static_cast<int>(texts.size()); }
  char** argv() { return raw.data(); }
};

// Fills a PipelineToolRun from `args`, with paths laid out for the coacd init type and merge eps
// "0.02". `args` must outlive the returned run because its argv points into it.
kubox_cli::PipelineToolRun tool_run(ArgList& args, const std::string& work) {
  kubox_cli::PipelineToolRun run;
  run.argc = args.argc();
  run.argv = args.argv();
  run.paths = kubox_cli::pipeline_paths(work, "coacd", "0.02");
  return run;
}

// Builds the fTetWild command for several thread settings. Each case expects --max-threads to be
// added exactly when the count is set and the support answer (given, or probed from the tool's
// help) allows it. --coarsen always comes last.
TEST(PipelineTools, FtetwildThreadOptionFollowsTextAndSupport) {
  ScratchDir dir;
  // hardware_concurrency may return 0, so at least 1 is expected for "auto".
  const std::string hardware = std::to_string(std::max(1u, std::thread::hardware_concurrency()));
  const std::string tool = kubox_test::bin_path("standin-ftetwild");
  // This tool's help lacks --max-threads, so an "auto" support probe against it answers no and the
  // option is left out even though 8 threads are asked for.
  const std::string no_help = kubox_test::bin_path("standin-manifoldplus");  // its help lacks the option
  struct Case {
    std::vector<std::string> options;
    std::string expected_tail;  // the elements after "--manifold-surface"
  };
  // The cases cover: support without a count gives nothing; auto count gives the hardware count;
  // "NO" gives nothing; a count with no support option is added; a failed probe gives nothing; "1"
  // with --coarsen gives both.
  const std::vector<Case> cases = {
      {{"--ftetwild_bin", tool, "--ftetwild_threads_supported", "yes"}, ""},
      {{"--ftetwild_bin", tool, "--ftetwild_threads", "auto", "--ftetwild_threads_supported", "yes"},
       " --max-threads " + hardware},
      {{"--ftetwild_bin", tool, "--ftetwild_threads", "4", "--ftetwild_threads_supported", "NO"}, ""},
      {{"--ftetwild_bin", tool, "--ftetwild_threads", "4"}, " --max-threads 4"},
      {{"--ftetwild_bin", no_help, "--ftetwild_threads", "8", "--ftetwild_threads_supported", "auto"}, ""},
      {{"--ftetwild_bin", tool, "--ftetwild_threads", "2", "--ftetwild_threads_supported", "1", "--coarsen"},
       " --max-threads 2 --coarsen"},
  };
  for (const Case& c : cases) {
    std::vector<std::string> args = {"prog", "run-pipeline"};
    args.insert(args.end(), c.options.begin(), c.options.end());
    ArgList list(args);
    kubox_cli::PipelineToolRun run = tool_run(list, dir / "w");
    kubox_cli::decide_ftetwild_threads(run);
    // --coarsen is not read by decide_ftetwild_threads; it is passed to the command builder only
    // when the case lists it.
    const bool coarsen = std::find(args.begin(), args.end(), "--coarsen") != args.end();
    const std::string command = kubox_cli::command_for_json(kubox_cli::build_ftetwild_command(run, "0.1", "0.002", coarsen));
    // Every case shares this fixed part, starting with the tool path at options[1]. Only the tail
    // after --manifold-surface varies.
    const std::string fixed = c.options[1] + " --input " + (dir / "w/tetra/model_manifold.obj") + " --output " +
                              (dir / "w/tetra/tetra.msh") + " -q -l 0.1 -e 0.002 --log " + (dir / "w/tetra/log.txt") +
                              " --level 2 --no-binary --use-floodfill --manifold-surface";
    EXPECT_EQ(command, fixed + c.expected_tail) << kubox_cli::command_for_json(c.options);
  }
  // At least one case probes the tool's help, and that probe leaves its log under the work
  // directory's logs.
  EXPECT_TRUE(kubox_test::exists(dir / "w/logs/ftetwild_help.log"));
}

// The tools run in a scratch directory: every path they are given is
// absolute, a tool path with a slash too, a bare tool name is left to PATH.
TEST(PipelineTools, CommandLinesCarryAbsolutePaths) {
  // Relative paths are made absolute against the current directory without tidying them. "./rel/w"
  // becomes cwd/rel/w, but "../no/such/coacd.py" keeps its "..". A bare tool name with no slash is
  // left for the search path.
  const std::string cwd = std::filesystem::current_path().string();
  const std::string w = cwd + "/rel/w";
  ArgList list({"prog", "run-pipeline", "--manifoldplus_bin", "./tools/manifold", "--ftetwild_bin", "FloatTetwild_bin",
                "--coacd_bin", "../no/such/coacd.py", "--python", "venv/bin/python3"});
  kubox_cli::PipelineToolRun run;
  run.argc = list.argc();
  run.argv = list.argv();
  run.paths = kubox_cli::pipeline_paths("./rel/w", "coacd", "0.02");
  EXPECT_EQ(kubox_cli::command_for_json(kubox_cli::build_manifoldplus_command(run)),
            cwd + "/tools/manifold --input " + w + "/normalized/model.obj --output " + w + "/tetra/model_manifold.obj");
  EXPECT_EQ(kubox_cli::command_for_json(kubox_cli::build_ftetwild_command(run, "0.1", "0.002", false)),
            "FloatTetwild_bin --input " + w + "/tetra/model_manifold.obj --output " + w + "/tetra/tetra.msh -q -l 0.1 -e 0.002 --log " +
                w + "/tetra/log.txt --level 2 --no-binary --use-floodfill --manifold-surface");
  const std::vector<std::string> coacd = kubox_cli::build_coacd_command(run);
  // Only the first six elements are compared; the CoACD flags after them are covered by other
  // tests.
  ASSERT_GE(coacd.size(), 6u);
  // The CoACD script does not exist, so the interpreter comes first and the script path follows it
  // as an absolute path.
  EXPECT_EQ(std::vector<std::string>(coacd.begin(), coacd.begin() + 6),
            (std::vector<std::string>{cwd + "/venv/bin/python3", cwd + "/../no/such/coacd.py", "-i",
                                      w + "/tetra/tetra.msh__sf.obj", "-o", w + "/coacd/coacd_parts.obj"}));
}

// Chooses how CoACD is started. A name found on PATH, or an executable file given by path, runs
// directly. A file that is present but not executable, or a name that cannot be found, runs
// through the default python3.
TEST(PipelineTools, CoacdRunsDirectlyWhenFoundOnTheSearchPathElseThroughTheInterpreter) {
  ScratchDir dir;
  kubox_test::write_file(dir / "bin/coacd-tool", "#!/bin/sh\n");
  ASSERT_EQ(chmod((dir / "bin/coacd-tool").c_str(), 0755), 0);
  kubox_test::write_file(dir / "script.py", "# not executable\n");
  // PATH is narrowed to the scratch bin directory, so only coacd-tool can be found by name.
  const ScopedEnv path("PATH", dir / "bin");
  struct Case {
    std::string coacd_bin;
    std::string first;
  };
  const std::vector<Case> cases = {
      {"coacd-tool", "coacd-tool"},              // found on the search path
      {dir / "bin/coacd-tool", dir / "bin/coacd-tool"},
      {dir / "script.py", "python3"},            // present but not executable
      {"no-such-coacd", "python3"},
  };
  for (const Case& c : cases) {
    ArgList list({"prog", "run-pipeline", "--coacd_bin", c.coacd_bin});
    const kubox_cli::PipelineToolRun run = tool_run(list, dir / "w");
    const std::vector<std::string> command = kubox_cli::build_coacd_command(run);
    EXPECT_EQ(command.front(), c.first) << c.coacd_bin;
    // Without --coacd_no_decimate, every form of the command ends with -d.
    EXPECT_EQ(command.back(), "-d");
  }
}

}  // namespace
