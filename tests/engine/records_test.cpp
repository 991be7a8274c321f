/*
 * Checks the native engine's record types: the defaults of NativeSearchConfig, and the one-line
 * JSON that result_json builds from a NativeSearchResult or a NativeRefineMctsResult. The JSON
 * tests compare whole lines or search for substrings. That pins down member order, number
 * formatting and string escaping, so any change to them in result_json must be matched here. The
 * combined test builds its expected line from result_json of each nested result, so it checks the
 * nesting without restating the inner layout.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

#include "quarn/kubox_native_engine.h"
#include "quarn/engine/internal.h"

namespace {

using kubox_native::NativeRefineMctsResult;
using kubox_native::NativeSearchConfig;
using kubox_native::NativeSearchResult;

// Doubles are compared with exact equality, so any changed default, however small, fails here.
TEST(SearchConfig, DefaultsMatchTheDocumentedValues) {
    const NativeSearchConfig config;
    EXPECT_EQ(config.max_step, 0u);
    EXPECT_EQ(config.mcts_iter, 0u);
    EXPECT_EQ(config.num_action_scale, 2u);
    EXPECT_EQ(config.action_unit, 0.01);
    EXPECT_EQ(config.cover_penalty, 100.0);
    EXPECT_EQ(config.pen_rate, 1.0);
    EXPECT_EQ(config.exp_weight, 0.001);
    EXPECT_EQ(config.gamma, 1.0);
    EXPECT_EQ(config.seed, 0u);
    EXPECT_TRUE(config.stateful_union_cache);
    EXPECT_FALSE(config.transposition_table);
    EXPECT_FALSE(config.native_recenter);
    EXPECT_EQ(config.cache_capacity, 65536u);
    EXPECT_EQ(config.transposition_table_size, 8192u);
    EXPECT_EQ(config.volume_method, "mesh");
}

// The merge layout reports steps as merge_steps and adds the partition and candidate counters.
// elapsed_sec and exported_boxes are set but absent from the expected line, so this layout leaves
// them out. Unset scores print as 0 and the unset output_dir as an empty string.
TEST(ResultJson, MergeLine) {
    NativeSearchResult result;
    result.command = "merge";
    result.axis_only = false;
    result.steps = 5;
    result.initial_partition_count = 12;
    result.active_partition_count = 7;
    result.adjacency_pair_count = 30;
    result.candidate_inserts = 41;
    result.candidate_erases = 40;
    result.candidate_queries = 6;
    result.output_path = "out/seg_fm.txt";
    result.elapsed_sec = 3.5;
    result.exported_boxes = 7;
    EXPECT_EQ(kubox_native::result_json(result),
              "{\"status\":\"success\",\"backend\":\"kubox-quarn-native\",\"core\":"
              "\"kubox_native_engine\",\"command\":\"merge\",\"axis_only\":false,"
              "\"merge_steps\":5,\"initial_partition_count\":12,\"active_partition_count\":7,"
              "\"adjacency_pair_count\":30,\"candidate_inserts\":41,\"candidate_erases\":40,"
              "\"candidate_queries\":6,\"initial_bbox_score\":0,\"last_bbox_score\":0,"
              "\"output_dir\":\"\",\"output_path\":\"out/seg_fm.txt\"}");
}

// Only the exact text "refine" selects the short refine block. An empty command, "mcts" and the
// capitalised "Refine" all get the search block. Each case looks for its block between axis_only
// and initial_bbox_score, which also fixes where the block sits. axis_only is true in every case
// because only command is set.
TEST(ResultJson, CommandChoosesTheBlockByExactText) {
    struct Case {
        const char* command;
        const char* block;
    };
    // The search block of an otherwise default result: every counter and logit count prints as 0.
    const std::string search_block =
        "\"iterations_run\":0,\"node_count\":0,\"best_reward\":0,\"action_prior_logits\":0,"
        "\"action_value_logits\":0,\"action_prior_top_k\":0,\"transposition_table_size\":0,"
        "\"transposition_hits\":0,\"recenter_applies\":0,\"recenter_invalid\":0,";
    const std::string refine_block = "\"steps\":0,\"recenter_applies\":0,\"recenter_invalid\":0,";
    const Case cases[] = {
        {"", search_block.c_str()},
        {"mcts", search_block.c_str()},
        {"Refine", search_block.c_str()},
        {"refine", refine_block.c_str()},
    };
    for (const Case& c : cases) {
        NativeSearchResult result;
        result.command = c.command;
        const std::string line = kubox_native::result_json(result);
        // On a failure the message shows the command and the whole line.
        EXPECT_NE(line.find(std::string("\"axis_only\":true,") + c.block +
                            "\"initial_bbox_score\":0"),
                  std::string::npos)
            << c.command << ": " << line;
    }
}

TEST(ResultJson, NumbersAtSeventeenDigitsAndStringsEscaped) {
    NativeSearchResult result;
    result.command = "refine";
    result.initial_bbox_score = 0.1;
    result.last_bbox_score = 1e-05;
    result.output_dir = "a\"b\\c\td\ne\x01";
    const std::string line = kubox_native::result_json(result);
    EXPECT_NE(line.find("\"initial_bbox_score\":0.10000000000000001,"), std::string::npos);
    EXPECT_NE(line.find("\"last_bbox_score\":1.0000000000000001e-05,"), std::string::npos);
    EXPECT_NE(line.find("\"output_dir\":\"a\\\"b\\\\c\\td\\ne\\u0001\""), std::string::npos)
        << line;
}

// The combined line carries its own status, backend and elapsed_sec and the fixed command
// "refine-mcts". It also carries two flags that print true although the test never sets them. The
// refine and mcts results follow as nested objects, in that order. The nested mcts keeps its own
// backend rather than the outer one.
TEST(ResultJson, CombinedLineNestsBothResults) {
    NativeRefineMctsResult combined;
    combined.status = "success";
    combined.backend = "combined-backend";
    combined.refine.command = "refine";
    combined.mcts.command = "mcts";
    combined.mcts.backend = "search-backend";
    // A whole 2.0 prints as 2, with no decimal point.
    combined.elapsed_sec = 2.0;
    const std::string line = kubox_native::result_json(combined);
    EXPECT_EQ(line, "{\"status\":\"success\",\"backend\":\"combined-backend\",\"core\":"
                    "\"kubox_native_engine\",\"command\":\"refine-mcts\",\"elapsed_sec\":2,"
                    "\"single_mesh_load\":true,\"single_state_bridge\":true,\"refine\":" +
                        kubox_native::result_json(combined.refine) +
                        ",\"mcts\":" + kubox_native::result_json(combined.mcts) + "}");
    EXPECT_NE(line.find("\"backend\":\"search-backend\""), std::string::npos);
}

}  // namespace
