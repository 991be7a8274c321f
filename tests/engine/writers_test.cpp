/*
 * Tests the writers of box output. write_bbox_dir writes one OBJ per box plus bbox_params.json,
 * oriented_box_vertices places box corners, and write_stats_file and write_refine_mcts_stats_file
 * write stats JSON. The tests fix exact file texts and read parameters back through
 * load_bbox_params_file. They also check failures: non-finite values are refused before anything
 * is written, a failed write keeps earlier files whole, and no stray temporary files remain.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <stdexcept>
#include <string>
#include <vector>

#include "quarn/engine/internal.h"
#include "quarn/common/paths.h"
#include "tests/engine/engine_fixtures.h"

namespace {

using engine_test::read_file;
using engine_test::TempDir;

// Row-major 3×3 identity, the rotation of an unrotated box.
const std::vector<double> kIdentity = {1, 0, 0, 0, 1, 0, 0, 0, 1};

TEST(BoxDirectory, UnitBoxObjAndParameterFile) {
    TempDir dir;
    kubox_native::BBoxParams params;
    params.bounds = {0, 0, 0, 1, 1, 1, 0.1, 0, 0, 1, 2, 3};
    params.rotations = kIdentity;
    params.rotations.insert(params.rotations.end(), kIdentity.begin(), kIdentity.end());
    // Neither level of this path exists yet; write_bbox_dir creates both.
    const std::string out = dir.file("boxes/deeper");
    kubox_native::write_bbox_dir(out, params);

    // Each OBJ names the object bbox_ with the box index, lists eight corners with z changing
    // fastest, then y, then x, and gives twelve triangles, two per face, with 1-based vertex
    // indices.
    EXPECT_EQ(read_file(out + "/bbox0.obj"),
              "o bbox_0\n"
              "v 0 0 0\nv 0 0 1\nv 0 1 0\nv 0 1 1\nv 1 0 0\nv 1 0 1\nv 1 1 0\nv 1 1 1\n"
              "f 1 3 4\nf 1 4 2\nf 5 6 8\nf 5 8 7\nf 1 2 6\nf 1 6 5\n"
              "f 3 7 8\nf 3 8 4\nf 1 5 7\nf 1 7 3\nf 2 4 8\nf 2 8 6\n");
    // The parameter file indents by two spaces and writes one box per line, with no comma after
    // the last. Numbers use 17 significant digits, so 0.1 prints as 0.10000000000000001 and whole
    // values have no decimals.
    EXPECT_EQ(read_file(out + "/bbox_params.json"),
              "{\n"
              "  \"schema_version\": 1,\n"
              "  \"source\": \"kubox_native_engine\",\n"
              "  \"boxes\": [\n"
              "    {\"index\": 0, \"bounds\": [0,0,0,1,1,1], \"rotation\": [1,0,0,0,1,0,0,0,1]},\n"
              "    {\"index\": 1, \"bounds\": [0.10000000000000001,0,0,1,2,3], \"rotation\": "
              "[1,0,0,0,1,0,0,0,1]}\n"
              "  ]\n"
              "}\n");
    // The file reads back bit for bit.
    const kubox_native::BBoxParams back =
        kubox_native::load_bbox_params_file(out + "/bbox_params.json");
    // Exact equality proves the round trip loses no bits.
    EXPECT_EQ(back.bounds, params.bounds);
    EXPECT_EQ(back.rotations, params.rotations);
    // Only the two OBJ files and the parameter file appear; nothing temporary is left.
    EXPECT_EQ(engine_test::list_dir(out),
              (std::vector<std::string>{"bbox0.obj", "bbox1.obj", "bbox_params.json"}));
}

TEST(BoxDirectory, RotatedCornersFollowTheTransposedRotation) {
    // Rows: local x = world y, local y = world z, local z = world x.
    const double rotation[9] = {0, 1, 0, 0, 0, 1, 1, 0, 0};
    const double bounds[6] = {1, 2, 3, 2, 4, 6};
    const std::vector<double> corners = kubox_native::oriented_box_vertices(bounds, rotation);
    // Corner 0 is local (1, 2, 3) = world (3, 1, 2); corner 7 local (2, 4, 6).
    EXPECT_EQ(std::vector<double>(corners.begin(), corners.begin() + 3),
              (std::vector<double>{3, 1, 2}));
    // Local (2, 4, 6) maps to world x = 6, y = 2, z = 4.
    EXPECT_EQ(std::vector<double>(corners.end() - 3, corners.end()),
              (std::vector<double>{6, 2, 4}));
    // Corner 1 moves along local z (world x), corner 4 along local x (world y).
    EXPECT_EQ(std::vector<double>(corners.begin() + 3, corners.begin() + 6),
              (std::vector<double>{6, 1, 2}));
    // Corner 1 is local (1, 2, 6), giving world (6, 1, 2); corner 4 is local (2, 2, 3), giving
    // world (3, 2, 2).
    EXPECT_EQ(std::vector<double>(corners.begin() + 12, corners.begin() + 15),
              (std::vector<double>{3, 2, 2}));
}

// An empty set writes an empty boxes array. A stale bbox3.obj from a larger set is left untouched,
// so the OBJ files on disk can outnumber the boxes listed in the parameter file.
TEST(BoxDirectory, EmptySetAndStaleFilesOfALargerSet) {
    TempDir dir;
    const std::string out = dir.file("boxes");
    // The directory is created first so the stale file can be placed in it.
    kubox_native::ensure_directories(out);
    engine_test::write_text(out + "/bbox3.obj", "stale");
    kubox_native::write_bbox_dir(out, kubox_native::BBoxParams{});
    EXPECT_EQ(read_file(out + "/bbox_params.json"),
              "{\n  \"schema_version\": 1,\n  \"source\": \"kubox_native_engine\",\n"
              "  \"boxes\": [\n  ]\n}\n");
    EXPECT_EQ(read_file(out + "/bbox3.obj"), "stale");
}

TEST(BoxDirectory, NonFiniteValuesAreRefusedBeforeAnythingIsWritten) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double inf = std::numeric_limits<double>::infinity();
    // Each bad value sits in the second box, so the check must cover every box, and it must run
    // before the directory itself is created.
    for (const double bad : {nan, inf, -inf}) {
        TempDir dir;
        kubox_native::BBoxParams params;
        params.bounds = {0, 0, 0, 1, 1, 1, 0, 0, 0, bad, 1, 1};
        params.rotations = kIdentity;
        params.rotations.insert(params.rotations.end(), kIdentity.begin(), kIdentity.end());
        EXPECT_THROW(kubox_native::write_bbox_dir(dir.file("boxes"), params),
                     std::runtime_error);
        EXPECT_FALSE(engine_test::exists(dir.file("boxes")));
    }
}

TEST(BoxDirectory, AFailedWriteKeepsTheEarlierFilesWhole) {
    TempDir dir;
    const std::string out = dir.file("boxes");
    kubox_native::BBoxParams params;
    params.bounds = {0, 0, 0, 1, 1, 1};
    params.rotations = kIdentity;
    kubox_native::write_bbox_dir(out, params);
    const std::string before = read_file(out + "/bbox_params.json");

    // bbox1.obj cannot be replaced: the run fails and leaves the earlier
    // parameter file as it was, with no temporary file beside it.
    kubox_native::ensure_directories(out + "/bbox1.obj/inside");
    params.bounds = {0, 0, 0, 2, 2, 2, 0, 0, 0, 1, 1, 1};
    params.rotations.insert(params.rotations.end(), kIdentity.begin(), kIdentity.end());
    try {
        kubox_native::write_bbox_dir(out, params);
        FAIL() << "expected a failure";
    } catch (const std::runtime_error& error) {
        EXPECT_EQ(std::string(error.what()), "failed to write bbox OBJ: " + out + "/bbox1.obj");
    }
    EXPECT_EQ(read_file(out + "/bbox_params.json"), before);
    // bbox0.obj is checked only by name here, not by content.
    EXPECT_EQ(engine_test::list_dir(out),
              (std::vector<std::string>{"bbox0.obj", "bbox1.obj", "bbox_params.json"}));
}

// Stats members come in a fixed order, texts are escaped as in result_json, unset numbers print 0,
// and axis_only defaults to true. transposition_stores appears here although result_json's search
// block leaves it out.
TEST(StatsFiles, MembersInOrderWithEscapedTexts) {
    TempDir dir;
    kubox_native::NativeSearchResult result;
    result.command = "mcts";
    result.output_dir = "out\"dir";
    result.output_path = "out\\dir";
    result.elapsed_sec = 0.5;
    result.best_reward = 0.25;
    result.transposition_stores = 3;
    const std::string path = dir.file("native_stats.json");
    kubox_native::write_stats_file(path, result);
    EXPECT_EQ(read_file(path),
              "{\n"
              "  \"backend\": \"kubox-quarn-native\",\n"
              "  \"core\": \"kubox_native_engine\",\n"
              "  \"command\": \"mcts\",\n"
              "  \"output_dir\": \"out\\\"dir\",\n"
              "  \"output_path\": \"out\\\\dir\",\n"
              "  \"axis_only\": true,\n"
              "  \"elapsed_sec\": 0.5,\n"
              "  \"initial_bbox_score\": 0,\n"
              "  \"last_bbox_score\": 0,\n"
              "  \"best_reward\": 0.25,\n"
              "  \"steps\": 0,\n"
              "  \"iterations_run\": 0,\n"
              "  \"node_count\": 0,\n"
              "  \"exported_boxes\": 0,\n"
              "  \"action_prior_logits\": 0,\n"
              "  \"action_value_logits\": 0,\n"
              "  \"action_prior_top_k\": 0,\n"
              "  \"transposition_table_size\": 0,\n"
              "  \"transposition_hits\": 0,\n"
              "  \"transposition_stores\": 3,\n"
              "  \"recenter_applies\": 0,\n"
              "  \"recenter_invalid\": 0\n"
              "}\n");
}

// A NaN best_reward makes the stats write fail without creating a file. A minus-infinite score
// nested in the combined mcts result fails the same way, and the directory stays empty, so no
// temporary file remains either.
TEST(StatsFiles, NonFiniteNumbersFailAndLeaveNoFile) {
    TempDir dir;
    kubox_native::NativeSearchResult result;
    result.best_reward = std::numeric_limits<double>::quiet_NaN();
    const std::string path = dir.file("native_stats.json");
    EXPECT_THROW(kubox_native::write_stats_file(path, result), std::runtime_error);
    EXPECT_FALSE(engine_test::exists(path));

    kubox_native::NativeRefineMctsResult combined;
    combined.mcts.last_bbox_score = -std::numeric_limits<double>::infinity();
    const std::string combined_path = dir.file("refine_mcts_native_stats.json");
    EXPECT_THROW(kubox_native::write_refine_mcts_stats_file(combined_path, combined),
                 std::runtime_error);
    EXPECT_TRUE(engine_test::list_dir(dir.path).empty());
}

}  // namespace
