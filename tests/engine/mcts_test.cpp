/*
 * Runs the MCTS box search end to end through run_mcts_files on meshes written by SearchFiles, and
 * once through its lower-level pieces. The tests check that a fixed seed reproduces the result and
 * the output files, and that the best undiscounted return equals the score gain. They also check
 * how the iteration and step budgets bound the tree, how the transposition table capacity limits
 * stores and hits, that refused moves keep statistics finite, and that prior logits pick the first
 * expansion.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "quarn/kubox_native_engine.h"
#include "quarn/engine/internal.h"
#include "tests/engine/engine_fixtures.h"

namespace {

using engine_test::SearchFiles;
using kubox_native::NativeSearchConfig;
using kubox_native::NativeSearchResult;

// Bounds are min x, y, z then max x, y, z: the box spans x from -0.01 to 1.01, so its maximum x
// face sits 0.01 past 1, which the prior-logit test pulls back to 1.0.
const std::vector<double> kWideBox = {-0.01, 0, 0, 1.01, 1, 1};

// Only the iteration budget, step limit and seed are set; every other field keeps its
// NativeSearchConfig default.
NativeSearchConfig search_config(std::size_t iterations, std::size_t max_step,
                                 std::uint64_t seed) {
    NativeSearchConfig config;
    config.mcts_iter = iterations;
    config.max_step = max_step;
    config.seed = seed;
    return config;
}

// Every file of a box directory, in name order, with its content.
std::vector<std::string> directory_contents(const std::string& directory) {
    std::vector<std::string> contents;
    for (const std::string& name : engine_test::list_dir(directory)) {
        // The elapsed time differs between runs, so keeping this file would make the two
        // directories never compare equal.
        if (name == "native_stats.json") continue;  // holds the elapsed time
        contents.push_back(name + "\n" + engine_test::read_file(directory + "/" + name));
    }
    return contents;
}

TEST(Mcts, SameSeedGivesTheSameFilesAndLine) {
    SearchFiles files({kWideBox, {0.5, 0, 0, 1.2, 1, 1}});
    // Runs the whole check with the transposition table off and on, so both paths must be
    // deterministic.
    for (const bool table : {false, true}) {
        NativeSearchConfig config = search_config(25, 3, 42);
        config.transposition_table = table;
        const NativeSearchResult first =
            kubox_native::run_mcts_files(files.msh, files.params, files.out("a"), config);
        const NativeSearchResult second =
            kubox_native::run_mcts_files(files.msh, files.params, files.out("b"), config);
        // Each run's JSON names its own output directory; every occurrence becomes "<out>" so two
        // runs that differ only in directory compare equal.
        const auto strip_dir = [](std::string line, const std::string& dir) {
            for (std::size_t at; (at = line.find(dir)) != std::string::npos;) {
                line.replace(at, dir.size(), "<out>");
            }
            return line;
        };
        EXPECT_EQ(strip_dir(kubox_native::result_json(first), files.out("a")),
                  strip_dir(kubox_native::result_json(second), files.out("b")));
        EXPECT_EQ(directory_contents(files.out("a")), directory_contents(files.out("b")));
        EXPECT_EQ(first.node_count, second.node_count);
        EXPECT_EQ(first.transposition_stores, second.transposition_stores);
    }
}

// With no discount, the rewards along the best line should add up to the final score minus the
// initial score.
TEST(Mcts, UndiscountedBestReturnTelescopesToTheScoreGain) {
    SearchFiles files({kWideBox});
    for (const std::uint64_t seed : {1u, 2u, 3u}) {
        const NativeSearchResult result = kubox_native::run_mcts_files(
            files.msh, files.params, files.out("o"), search_config(20, 4, seed));
        // A positive reward keeps the equality below from being a trivial 0 == 0; the seed is
        // streamed so a failure names its run.
        ASSERT_GT(result.best_reward, 0.0) << seed;
        EXPECT_NEAR(result.best_reward, result.last_bbox_score - result.initial_bbox_score, 1e-12)
            << seed;
        // No seed may stop early: all 20 iterations run.
        EXPECT_EQ(result.iterations_run, 20u);
    }
}

TEST(Mcts, BudgetEdges) {
    struct Case {
        const char* name;
        std::size_t iterations;
        std::size_t max_step;
        std::size_t node_count;
    };
    // With zero iterations or zero steps only the root exists; with one step each of the 5
    // iterations adds one root child, giving 1 + 5 = 6 nodes. iterations_run equals the budget in
    // every case, even when max_step is 0.
    const Case cases[] = {
        {"no iteration", 0, 3, 1},
        {"no step", 5, 0, 1},
        {"one step expands one root action per iteration", 5, 1, 6},
    };
    for (const Case& c : cases) {
        SearchFiles files({kWideBox});
        const NativeSearchResult result = kubox_native::run_mcts_files(
            files.msh, files.params, files.out("o"), search_config(c.iterations, c.max_step, 0));
        EXPECT_EQ(result.node_count, c.node_count) << c.name;
        EXPECT_EQ(result.iterations_run, c.iterations) << c.name;
        // A lone root means nothing was applied: reward 0, unchanged score, and the written boxes
        // equal kWideBox exactly.
        if (c.node_count == 1) {
            EXPECT_EQ(result.best_reward, 0.0) << c.name;
            EXPECT_EQ(result.last_bbox_score, result.initial_bbox_score) << c.name;
            EXPECT_EQ(engine_test::read_boxes(files.out("o")).bounds, kWideBox) << c.name;
        }
    }
}

TEST(Mcts, TranspositionTableCapacity) {
    struct Case {
        std::size_t capacity;
        std::size_t max_entries;
    };
    // Capacity 0 disables the table, 1 caps it at one entry, and 8192 is more than 40 iterations
    // can fill.
    for (const Case& c : {Case{0, 0}, Case{1, 1}, Case{8192, 8192}}) {
        SearchFiles files({kWideBox});
        NativeSearchConfig config = search_config(40, 1, 5);
        config.transposition_table = true;
        config.transposition_table_size = c.capacity;
        const NativeSearchResult result =
            kubox_native::run_mcts_files(files.msh, files.params, files.out("o"), config);
        EXPECT_LE(result.transposition_table_size, c.max_entries);
        if (c.capacity == 0) {
            EXPECT_EQ(result.transposition_stores, 0u);
            EXPECT_EQ(result.transposition_hits, 0u);
        } else {
            // 40 one-step iterations over 12 root actions revisit box sets.
            EXPECT_GT(result.transposition_hits, 0u) << c.capacity;
            // Each one-step iteration either stores a new box set or hits a known one, so the two
            // counts add up to the 40 iterations.
            EXPECT_EQ(result.transposition_stores + result.transposition_hits, 40u);
        }
    }
}

TEST(Mcts, RefusedMovesMarkTheirChildDeadAndNeverPoisonTheTree) {
    // The far box holds no tetrahedron, so its recenter action is refused
    // wherever it is tried.  Each refusal must cost exactly one dead child,
    // never be retried, and leave every node's statistics finite.
    SearchFiles files({kWideBox, {5, 5, 5, 6, 6, 6}});
    // The mesh, scoring surface, params, centroids and state are built by hand so run_mcts_phase
    // can be called directly and its MctsPhaseOutcome, with the dead-node and recenter counters,
    // read.
    kubox_native::GmshMesh mesh = kubox_native::load_gmsh_mesh(files.msh);
    const kubox_native::GmshMesh surface = kubox_native::scoring_surface_mesh(files.msh, mesh);
    const kubox_native::BBoxParams params = kubox_native::load_bbox_params_file(files.params);
    const std::vector<double> centroids = kubox_native::tetra_centroids(mesh);
    NativeSearchConfig config = search_config(300, 3, 9);
    config.native_recenter = true;
    kubox_native::NativeStatePtr state = kubox_native::make_state(
        surface, params, kubox_native::tetra_volume_sum(mesh), config);
    const double initial = kubox_native::initial_state_score(state.get(), 100.0, 1.0);

    const kubox_native::MctsPhaseOutcome outcome =
        kubox_native::run_mcts_phase(state.get(), mesh, centroids, config, params, initial);
    EXPECT_GT(outcome.dead_nodes, 1u);
    // Every dead node comes from a refused recenter; more than one means the refusal was met again
    // in other parts of the tree.
    EXPECT_EQ(outcome.recenter_invalid, outcome.dead_nodes);
    EXPECT_TRUE(outcome.node_values_finite);
    EXPECT_TRUE(std::isfinite(outcome.best_return));
    EXPECT_GT(outcome.best_return, 0.0);
    // The phase-level best return is the best score minus the initial score, as in the file-level
    // test.
    EXPECT_NEAR(outcome.best_return, outcome.best_score - initial, 1e-12);
    // The state ends holding the best boxes.
    EXPECT_EQ(kubox_native::copy_state(state.get()).bounds, outcome.best_params.bounds);
}

}  // namespace

namespace {

TEST(Mcts, PriorLogitsChooseTheFirstExpansion) {
    // One step, one iteration: the search tries only the root action with
    // the highest prior logit.  Id 6 pulls the maximum x face in by 0.01
    // (a gain), id 7 pushes it out (a loss).
    struct Case {
        std::size_t favoured;
        double best_reward;
        double max_x;
    };
    // Id 6 gains 0.01 as max x moves from 1.01 to 1.0; id 7 is a loss, so the best line stays the
    // root, with reward 0 and max x still 1.01.
    for (const Case& c : {Case{6, 0.01, 1.0}, Case{7, 0.0, 1.01}}) {
        SearchFiles files({kWideBox});
        NativeSearchConfig config = search_config(1, 1, 0);
        config.action_prior_weight = 1.0;
        // The 12 root actions get logit -id, so without the override id 0 would rank first; the
        // favoured 5.0 beats every entry, including entry 12, which stays 0.0.
        config.action_prior_logits.assign(13, 0.0);
        for (std::size_t id = 0; id < 12; ++id) {
            config.action_prior_logits[id] = -static_cast<double>(id);
        }
        config.action_prior_logits[c.favoured] = 5.0;
        const NativeSearchResult result =
            kubox_native::run_mcts_files(files.msh, files.params, files.out("o"), config);
        EXPECT_NEAR(result.best_reward, c.best_reward, 1e-12) << c.favoured;
        EXPECT_EQ(result.action_prior_logits, 13u);
        // bounds[3] is the maximum x of the single written box.
        EXPECT_NEAR(engine_test::read_boxes(files.out("o")).bounds[3], c.max_x, 1e-12)
            << c.favoured;
    }
}

}  // namespace
