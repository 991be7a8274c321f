/*
 * Unit tests of the search internals. They cover the action id layout and its ordering by prior
 * and value logits, the text key of a box state, the rejection-sampled uniform_draw, and a native
 * state over the cube mesh with recentering and action scales. SearchStateTest writes the cube
 * mesh to a temporary Gmsh file in SetUp and loads it back. Each test then gets the loaded mesh,
 * the surface it is scored against, and the tetrahedron centroids that recentering reads. range
 * and concat build expected id lists.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "quarn/engine/internal.h"
#include "quarn/bridge/manifold_bridge.h"
#include "tests/engine/engine_fixtures.h"

namespace {

using kubox_native::NativeSearchConfig;

// Ids from `from` up to but not including `to`; empty when from is not below to.
std::vector<std::size_t> range(std::size_t from, std::size_t to) {
    std::vector<std::size_t> ids;
    for (std::size_t id = from; id < to; ++id) ids.push_back(id);
    return ids;
}

// a is taken by value, so the caller's vector is left unchanged.
std::vector<std::size_t> concat(std::vector<std::size_t> a, const std::vector<std::size_t>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// With two boxes each box has a stride of 13 ids: twelve axis moves, then a last id kept for
// recentering. With recentering off, ids 12 and 25 are skipped rather than renumbered, so an id
// means the same move whichever way the flag is set.
TEST(SearchActions, StrideKeepsRoomForTheRecenterAction) {
    NativeSearchConfig config;
    EXPECT_EQ(kubox_native::all_search_actions(2, config), concat(range(0, 12), range(13, 25)));
    config.native_recenter = true;
    EXPECT_EQ(kubox_native::all_search_actions(2, config), range(0, 26));
    EXPECT_TRUE(kubox_native::is_recenter_action(25, config));
    EXPECT_FALSE(kubox_native::is_recenter_action(24, config));
}

// Orders the twelve axis ids of one box. A zero prior weight ignores both logits and top_k. A set
// weight without logits keeps the order and cuts to top_k. top_k 0 means no cut. A NaN weight is
// treated as set.
TEST(SearchActions, PriorOrderAndCut) {
    struct Case {
        const char* name;
        double prior_weight;
        std::vector<double> prior;
        std::size_t top_k;
        std::vector<std::size_t> expected;
    };
    const Case cases[] = {
        {"no weights: no order and no cut", 0.0, {0, 3, 3}, 5, range(0, 12)},
        {"weight without logits: cut only", 1.0, {}, 5, range(0, 5)},
        {"ties keep increasing ids", 1.0, {0, 3, 3}, 0,
         concat({1, 2, 0}, range(3, 12))},
        {"NaN weight counts as set", std::numeric_limits<double>::quiet_NaN(), {}, 2, {0, 1}},
    };
    for (const Case& c : cases) {
        NativeSearchConfig config;
        config.action_prior_weight = c.prior_weight;
        config.action_prior_logits = c.prior;
        config.action_prior_top_k = c.top_k;
        EXPECT_EQ(kubox_native::ordered_axis_actions(1, config), c.expected) << c.name;
    }
}

// The expected scores trace as (1 + 0.5) × 2 + 2 × 1 = 5 for id 0, and 2 × 4 = 8 for id 1, which
// has no prior logit. Id 2 has neither logit and scores 0.
TEST(SearchActions, StaticScoreCombinesPriorAndValue) {
    NativeSearchConfig config;
    config.action_prior_weight = 1.0;
    config.puct_prior_weight = 0.5;
    config.action_value_weight = 2.0;
    config.action_prior_logits = {2.0};
    config.action_value_logits = {1.0, 4.0};
    EXPECT_EQ(kubox_native::native_action_static_score(0, config), 5.0);
    EXPECT_EQ(kubox_native::native_action_static_score(1, config), 8.0);
    EXPECT_EQ(kubox_native::native_action_static_score(2, config), 0.0);
}

// After the prefix "1:", each value is scaled by one million and printed as an integer with a
// trailing comma. A bar separates bounds from rotations, so -1.5 becomes -1500000 and 0.25 becomes
// 250000.
TEST(StateKey, MillionthsOfEveryValue) {
    kubox_native::BBoxParams params;
    params.bounds = {-1.5, 0, 0, 1, 1, 1};
    params.rotations = {0.25, 0, 0, 0, 1, 0, 0, 0, 1};
    EXPECT_EQ(kubox_native::state_key_from_params(params),
              "1:-1500000,0,0,1000000,1000000,1000000,|250000,0,0,0,1000000,0,0,0,1000000,");
}

// A range of 1 yields 0 but still consumes one output, so a afterwards matches b after a single
// call.
TEST(UniformDraw, RejectsTheTailAndAlwaysConsumesAnOutput) {
    std::mt19937_64 a(7);
    std::mt19937_64 b(7);
    EXPECT_EQ(kubox_native::uniform_draw(a, 1), 0u);
    b();
    EXPECT_EQ(a(), b());
    // Values follow x / floor((2^64 - 1) / m) of the raw outputs.
    std::mt19937_64 c(11);
    std::mt19937_64 d(11);
    // A rejection would make c draw twice and fall out of step with d, so this loop passes only
    // while none of seed 11's first hundred outputs lands in the rejected tail.
    for (int i = 0; i < 100; ++i) {
        const std::uint64_t x = d();
        EXPECT_EQ(kubox_native::uniform_draw(c, 10), x / (UINT64_MAX / 10));
    }
}

class SearchStateTest : public ::testing::Test {
protected:
    // Replaced in SetUp by the same mesh read back through load_gmsh_mesh, so the tests see what
    // the loader produces.
    kubox_native::GmshMesh mesh = engine_test::cube_bar_mesh(1);
    kubox_native::GmshMesh surface;
    std::vector<double> centroids;

    void SetUp() override {
        // The directory lives only for SetUp, so everything the tests need is loaded into members
        // before SetUp ends.
        engine_test::TempDir dir;
        engine_test::write_gmsh(dir.file("cube.msh"), mesh);
        mesh = kubox_native::load_gmsh_mesh(dir.file("cube.msh"));
        surface = kubox_native::scoring_surface_mesh(dir.file("cube.msh"), mesh);
        centroids = kubox_native::tetra_centroids(mesh);
    }

    // Each row gives six bounds; every box gets the row-major identity rotation.
    static kubox_native::BBoxParams boxes(const std::vector<std::vector<double>>& rows) {
        kubox_native::BBoxParams params;
        for (const auto& row : rows) {
            params.bounds.insert(params.bounds.end(), row.begin(), row.end());
            params.rotations.insert(params.rotations.end(), {1, 0, 0, 0, 1, 0, 0, 0, 1});
        }
        return params;
    }
};

// Names must match exactly: "Mesh" and the empty string are refused with a message quoting the
// text. A third argument of 0.0 is refused even with the mesh method.
TEST_F(SearchStateTest, VolumeMethodNames) {
    NativeSearchConfig config;
    for (const char* accepted : {"mesh", "properties", "get_properties"}) {
        config.volume_method = accepted;
        EXPECT_NE(kubox_native::make_state(surface, boxes({{0, 0, 0, 1, 1, 1}}), 1.0, config),
                  nullptr);
    }
    for (const char* refused : {"Mesh", ""}) {
        config.volume_method = refused;
        try {
            kubox_native::make_state(surface, boxes({{0, 0, 0, 1, 1, 1}}), 1.0, config);
            FAIL() << refused;
        } catch (const std::runtime_error& error) {
            EXPECT_EQ(std::string(error.what()),
                      std::string("unsupported volume method: ") + refused);
        }
    }
    config.volume_method = "mesh";
    EXPECT_THROW(kubox_native::make_state(surface, boxes({{0, 0, 0, 1, 1, 1}}), 0.0, config),
                 std::runtime_error);
}

TEST_F(SearchStateTest, RecenterMovesABoxOntoTheTetrahedraItHolds) {
    NativeSearchConfig config;
    config.native_recenter = true;
    // Box 0 holds every centroid but sits off centre; box 1 holds none.
    const kubox_native::BBoxParams params =
        boxes({{-0.25, 0, 0, 0.95, 1, 1}, {5, 5, 5, 6, 6, 6}});
    kubox_native::NativeStatePtr state = kubox_native::make_state(surface, params, 1.0, config);
    // The state is reset with the parameters and their score before any action is scored.
    const double score = kubox_native::initial_state_score(state.get(), 100.0, 1.0);
    kubox_native::reset_state(state.get(), params, score);

    const kubox_native::RecenterCandidate moved =
        kubox_native::recenter_candidate_for_bbox(state.get(), mesh, centroids, 0);
    ASSERT_TRUE(moved.valid);
    // The old extents are kept axis by axis, in the principal frame of the
    // corners of the tetrahedra inside, centred on the middle of the cube.
    const double extents[3] = {1.2, 1.0, 1.0};
    double centre[3] = {0, 0, 0};
    // The bounds are in the box's local frame; each world coordinate j sums rotation[3k + j] times
    // the local midpoint along k, the transpose of the rotation applied.
    for (int k = 0; k < 3; ++k) {
        EXPECT_NEAR(moved.bounds[k + 3] - moved.bounds[k], extents[k], 1e-12);
        const double local = (moved.bounds[k] + moved.bounds[k + 3]) * 0.5;
        for (int j = 0; j < 3; ++j) centre[j] += moved.rotation[3 * k + j] * local;
    }
    for (const double c : centre) EXPECT_NEAR(c, 0.5, 1e-12);
    // Box 1 holds no centroid, and id 2 lies past the two boxes; both give invalid candidates
    // rather than throwing.
    EXPECT_FALSE(kubox_native::recenter_candidate_for_bbox(state.get(), mesh, centroids, 1).valid);
    EXPECT_FALSE(kubox_native::recenter_candidate_for_bbox(state.get(), mesh, centroids, 2).valid);

    const std::vector<double> scales = kubox_native::action_scales(2);
    std::size_t applies = 0;
    std::size_t invalid = 0;
    // Id 25 is box 1's recenter. Scoring it gives minus infinity and counts one refusal, and
    // applying it does the same and leaves the state unchanged.
    EXPECT_EQ(kubox_native::score_recenter_action(state.get(), mesh, centroids, 25, config,
                                                  score, invalid),
              -std::numeric_limits<double>::infinity());
    EXPECT_EQ(invalid, 1u);
    EXPECT_EQ(kubox_native::apply_search_action(state.get(), mesh, centroids, 25, config, scales,
                                                applies, invalid),
              -std::numeric_limits<double>::infinity());
    EXPECT_EQ(invalid, 2u);
    EXPECT_EQ(kubox_native::copy_state(state.get()).bounds, params.bounds);

    // Id 12 is box 0's recenter: the reward is finite, one apply is counted, box 0 takes the
    // candidate rotation, and box 1 keeps the identity.
    const double reward = kubox_native::apply_search_action(state.get(), mesh, centroids, 12,
                                                            config, scales, applies, invalid);
    EXPECT_TRUE(std::isfinite(reward));
    EXPECT_EQ(applies, 1u);
    std::vector<double> rotations = moved.rotation;
    rotations.insert(rotations.end(), {1, 0, 0, 0, 1, 0, 0, 0, 1});
    EXPECT_EQ(kubox_native::copy_state(state.get()).rotations, rotations);

    // Without recentering the same id goes to the bridge, which refuses it.
    config.native_recenter = false;
    EXPECT_TRUE(std::isnan(kubox_native::apply_search_action(state.get(), mesh, centroids, 12,
                                                             config, scales, applies, invalid)));
}

// Four scales give two negative and two positive multiples of the unit with no zero; both 0 and 3
// are refused with the same message.
TEST_F(SearchStateTest, ScalesNeedAnEvenCount) {
    EXPECT_EQ(kubox_native::action_scales(4), (std::vector<double>{-2, -1, 1, 2}));
    for (std::size_t bad : {0u, 3u}) {
        try {
            kubox_native::action_scales(bad);
            FAIL() << bad;
        } catch (const std::runtime_error& error) {
            EXPECT_EQ(std::string(error.what()), "failed to build native action scales");
        }
    }
}

}  // namespace
