/*
 * Tests run_refine_mcts_files, which refines boxes under one config and then searches from the
 * refined boxes under a second config, writing each stage to its own directory. The tests check
 * four things. The search starts from the refined score. Scores are recomputed with the search's
 * own penalties. Recentering follows each stage's config separately. Mismatched volume methods
 * fail before either directory exists. refine_config and mcts_config supply the two stage configs.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <stdexcept>
#include <string>
#include <vector>

#include "quarn/kubox_native_engine.h"
#include "quarn/engine/internal.h"
#include "tests/engine/engine_fixtures.h"

namespace {

using engine_test::SearchFiles;
using kubox_native::NativeRefineMctsResult;
using kubox_native::NativeSearchConfig;

// Differs from the defaults only in max_step.
NativeSearchConfig refine_config(std::size_t max_step) {
    NativeSearchConfig config;
    config.max_step = max_step;
    return config;
}

// The search moves in units of 0.02, twice the default 0.01 that the refine stage keeps.
NativeSearchConfig mcts_config() {
    NativeSearchConfig config;
    config.max_step = 3;
    config.mcts_iter = 10;
    config.action_unit = 0.02;
    return config;
}

// The refine stage shrinks the 1.02-wide box to the cube in two steps; the ten search iterations
// that follow must not lower the score.
TEST(RefineMcts, RefinesThenSearchesFromTheRefinedBoxes) {
    SearchFiles files({{-0.01, 0, 0, 1.01, 1, 1}});
    const std::string refine_dir = files.out("refine");
    const std::string mcts_dir = files.out("mcts");
    const NativeRefineMctsResult result = kubox_native::run_refine_mcts_files(
        files.msh, files.params, refine_dir, mcts_dir, refine_config(10), mcts_config());

    EXPECT_EQ(result.status, "success");
    EXPECT_EQ(result.backend, "kubox-quarn-native");
    EXPECT_EQ(result.refine.command, "refine");
    EXPECT_EQ(result.refine.steps, 2u);
    EXPECT_EQ(result.refine.output_path, refine_dir);
    EXPECT_EQ(result.mcts.command, "mcts");
    EXPECT_EQ(result.mcts.output_path, mcts_dir);
    EXPECT_EQ(result.mcts.iterations_run, 10u);
    // Same penalties: the search starts from the refined score.
    EXPECT_EQ(result.mcts.initial_bbox_score, result.refine.last_bbox_score);
    // The search never reports a final score below the one it started from.
    EXPECT_GE(result.mcts.last_bbox_score, result.mcts.initial_bbox_score);
    // The combined time covers both stages and whatever runs between them, so it is at least their
    // sum.
    EXPECT_GE(result.elapsed_sec, result.refine.elapsed_sec + result.mcts.elapsed_sec);

    // The refine directory gets the box, parameter and stats files; only the search directory also
    // receives the combined stats file.
    EXPECT_EQ(engine_test::list_dir(refine_dir),
              (std::vector<std::string>{"bbox0.obj", "bbox_params.json", "native_stats.json"}));
    EXPECT_EQ(engine_test::list_dir(mcts_dir),
              (std::vector<std::string>{"bbox0.obj", "bbox_params.json", "native_stats.json",
                                        "refine_mcts_native_stats.json"}));
    const std::string combined =
        engine_test::read_file(mcts_dir + "/refine_mcts_native_stats.json");
    // Unlike the one-line result_json, the combined stats file has two-space indents and one
    // member per line, and these searches fix the order of adjacent members.
    EXPECT_NE(combined.find("  \"command\": \"refine-mcts\",\n  \"single_mesh_load\": true,\n"
                            "  \"single_state_bridge\": true,\n"),
              std::string::npos);
    EXPECT_NE(combined.find("  \"refine_steps\": 2,\n  \"mcts_iterations_run\": 10,\n"),
              std::string::npos);
    EXPECT_NE(combined.find("  \"exported_boxes\": 1\n}\n"), std::string::npos);
    const std::string line = kubox_native::result_json(result);
    // rfind with position 0 returns 0 only when the line starts with the given prefix.
    EXPECT_EQ(line.rfind("{\"status\":\"success\",\"backend\":\"kubox-quarn-native\",\"core\":"
                         "\"kubox_native_engine\",\"command\":\"refine-mcts\",",
                         0),
              0u);
}

TEST(RefineMcts, SearchPenaltiesRescoreTheRefinedBoxes) {
    // The box leaves a tenth of the cube uncovered: bbox term -0.1, and the
    // coverage term scales with the penalty.
    SearchFiles files({{0, 0, 0, 0.9, 1, 1}});
    NativeSearchConfig search = mcts_config();
    // With no iterations the search exports the refined box unchanged, so only the score differs
    // between the stages.
    search.mcts_iter = 0;
    search.cover_penalty = 50.0;
    const NativeRefineMctsResult result = kubox_native::run_refine_mcts_files(
        files.msh, files.params, files.out("r"), files.out("m"), refine_config(0), search);
    // Under the default penalty of 100 the coverage term is -10, giving -0.1 - 10 = -10.1.
    // refine_config(0) takes no step, so the last score equals the first.
    EXPECT_NEAR(result.refine.initial_bbox_score, -10.1, 1e-9);
    EXPECT_EQ(result.refine.last_bbox_score, result.refine.initial_bbox_score);
    // Under the search penalty of 50 the same box scores -0.1 - 5 = -5.1, showing that the search
    // scored it with its own config.
    EXPECT_NEAR(result.mcts.initial_bbox_score, -5.1, 1e-9);
    EXPECT_EQ(engine_test::read_boxes(files.out("m")).bounds,
              (std::vector<double>{0, 0, 0, 0.9, 1, 1}));
}

// native_recenter is set only in the search config. Refine reports axis_only true and the search
// false, so each stage reads the flag from its own config.
TEST(RefineMcts, RecenteringOnlyInTheSearch) {
    SearchFiles files({{-0.01, 0, 0, 1.01, 1, 1}});
    NativeSearchConfig search = mcts_config();
    search.native_recenter = true;
    const NativeRefineMctsResult result = kubox_native::run_refine_mcts_files(
        files.msh, files.params, files.out("r"), files.out("m"), refine_config(5), search);
    EXPECT_TRUE(result.refine.axis_only);
    EXPECT_FALSE(result.mcts.axis_only);
}

// Both names are accepted on their own, but the two stages are compared by exact text, so this
// pair is refused. The check comes before any output directory is created.
TEST(RefineMcts, VolumeMethodsMustMatchExactly) {
    SearchFiles files({{-0.01, 0, 0, 1.01, 1, 1}});
    NativeSearchConfig refine = refine_config(5);
    refine.volume_method = "properties";
    NativeSearchConfig search = mcts_config();
    search.volume_method = "get_properties";
    try {
        kubox_native::run_refine_mcts_files(files.msh, files.params, files.out("r"),
                                            files.out("m"), refine, search);
        // Reached only if the call returns without throwing.
        FAIL() << "expected a failure";
    } catch (const std::runtime_error& error) {
        EXPECT_EQ(std::string(error.what()),
                  "combined refine-mcts requires matching refine/MCTS volume_method");
    }
    EXPECT_FALSE(engine_test::exists(files.out("r")));
    EXPECT_FALSE(engine_test::exists(files.out("m")));
}

}  // namespace
