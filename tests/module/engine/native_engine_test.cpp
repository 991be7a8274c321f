// NativeKuboxEngine without Python: the box-fitting rules on hand-made point
// sets, and the search, merge and export paths on a small mesh (these also
// run under the sanitizers, where the Python tests do not).
#include <gtest/gtest.h>
#include <unistd.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <limits>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "quarn/kubox_native_core.h"
#include "quarn/module/engine/native_engine.h"

namespace kq = kubox_quarn;
using Engine = kq::NativeKuboxEngine;

namespace {

const std::vector<double> kIdentity = {1, 0, 0, 0, 1, 0, 0, 0, 1};

Engine::PointList box_corners(double sx, double sy, double sz) {
  Engine::PointList points;
  for (int c = 0; c < 8; ++c) {
    points.push_back({(c >> 2 & 1) * sx, (c >> 1 & 1) * sy, (c & 1) * sz});
  }
  return points;
}

// The unit cube [0, 2]^3 as 2 x 2 x 2 cells of six tetrahedra each.
struct SmallMesh {
  kq::DoubleRows vertices;
  kq::SizeRows faces;
  kq::SizeRows voxels;
  std::vector<double> volumes;
  kq::DoubleRows centroids;

  SmallMesh() {
    const int n = 2;
    auto index = [&](int i, int j, int k) {
      return static_cast<std::size_t>((i * (n + 1) + j) * (n + 1) + k);
    };
    for (int i = 0; i <= n; ++i)
      for (int j = 0; j <= n; ++j)
        for (int k = 0; k <= n; ++k) vertices.push_back({double(i), double(j), double(k)});
    static const int kTets[6][4] = {{0, 1, 3, 7}, {0, 3, 2, 7}, {0, 2, 6, 7},
                                    {0, 6, 4, 7}, {0, 4, 5, 7}, {0, 5, 1, 7}};
    for (int i = 0; i < n; ++i)
      for (int j = 0; j < n; ++j)
        for (int k = 0; k < n; ++k)
          for (const auto& tet : kTets) {
            std::vector<std::size_t> row;
            for (int c : tet) row.push_back(index(i + (c >> 2 & 1), j + (c >> 1 & 1), k + (c & 1)));
            voxels.push_back(row);
          }
    std::vector<double> flat_vertices;
    for (const auto& v : vertices) flat_vertices.insert(flat_vertices.end(), v.begin(), v.end());
    std::vector<std::size_t> flat_voxels;
    for (const auto& t : voxels) flat_voxels.insert(flat_voxels.end(), t.begin(), t.end());
    faces = kq::unflatten_size_t_rows(
        kubox_native_core::oriented_boundary_faces(flat_vertices, flat_voxels), 3);
    volumes.assign(voxels.size(), 1.0 / 6.0);
    for (const auto& t : voxels) {
      std::vector<double> c(3, 0.0);
      for (std::size_t v : t)
        for (int a = 0; a < 3; ++a) c[a] += vertices[v][a] / 4.0;
      centroids.push_back(c);
    }
  }

  Engine engine(const kq::DoubleRows& bounds) const {
    return Engine(vertices, faces, voxels, volumes, centroids, bounds,
                  kq::DoubleRows(bounds.size(), kIdentity), "", 2, 0.05, 0.0, 0.0, true, 64,
                  "mesh");
  }
};

}  // namespace

TEST(NativeEngineFitTest, PrincipalAxesOrderedBySpread) {
  struct Case {
    double sx, sy, sz;
    std::vector<double> rows;
  };
  const std::vector<Case> cases = {
      {1, 3, 2, {0, 1, 0, 0, 0, 1, 1, 0, 0}},
      {3, 1, 2, {1, 0, 0, 0, 0, 1, 0, 1, 0}},
      {1, 1, 1, kIdentity},  // equal spreads keep the world axes
  };
  for (const Case& c : cases) {
    const auto rows = Engine::pca_rotation_rows(box_corners(c.sx, c.sy, c.sz), {});
    ASSERT_EQ(rows.size(), 9u);
    for (int i = 0; i < 9; ++i) EXPECT_NEAR(rows[i], c.rows[i], 1e-12) << c.sx << c.sy << c.sz;
  }
}

TEST(NativeEngineFitTest, FitsOfDegenerateAndTiltedPointSets) {
  EXPECT_FALSE(Engine::box_fit_from_points({}, true).valid);
  EXPECT_TRUE(Engine::box_fit_from_points({}, true).bounds.empty());
  // three points have no area: the axis-aligned fit, itself flat
  const Engine::PointList three = {{0, 0, 0}, {1, 0, 0}, {0, 1, 0}};
  EXPECT_EQ(Engine::pca_rotation_rows(three, {0, 1, 0, 1, 0, 0, 0, 0, 1}),
            (std::vector<double>{0, 1, 0, 1, 0, 0, 0, 0, 1}));
  EXPECT_FALSE(Engine::box_fit_from_points(three, true).valid);
  // a 2 x 1 x 0.5 slab turned by 45 degrees about z
  Engine::PointList slab;
  const double h = std::sqrt(0.5);
  for (double a : {-1.0, 1.0})
    for (double b : {-0.5, 0.5})
      for (double z : {0.0, 0.5}) slab.push_back({(a - b) * h, (a + b) * h, z});
  const Engine::NativeBoxFit axis = Engine::box_fit_from_points(slab, false);
  const Engine::NativeBoxFit tilted = Engine::box_fit_from_points(slab, true);
  ASSERT_TRUE(axis.valid && tilted.valid);
  EXPECT_EQ(axis.rotation, kIdentity);
  EXPECT_NEAR(axis.volume, 2.25, 1e-12);
  EXPECT_NEAR(tilted.volume, 1.0, 1e-12);
  // every row is turned to its positive largest component, so the frame
  // may be a reflection
  const std::vector<double> turned = {h, h, 0, h, -h, 0, 0, 0, 1};
  for (int i = 0; i < 9; ++i) EXPECT_NEAR(tilted.rotation[i], turned[i], 1e-12);
}

TEST(NativeEngineFitTest, RecenterKeepsExtentsAndCentresOnTheCoveredPoints) {
  const Engine::PointList points = box_corners(3, 2, 1);
  const std::vector<double> bounds = {1, 1, 1, 4, 3, 2};  // extents 3, 2, 1
  const Engine::RecenterCandidate moved =
      Engine::recenter_candidate_from_points(4, bounds, kIdentity, points);
  ASSERT_TRUE(moved.valid);
  EXPECT_EQ(moved.bbox_idx, 4u);
  EXPECT_EQ(moved.rotation, kIdentity);
  EXPECT_EQ(moved.bounds, (std::vector<double>{0, 0, 0, 3, 2, 1}));
  // a flat box cannot be recentred
  const Engine::RecenterCandidate flat =
      Engine::recenter_candidate_from_points(1, {0, 0, 0, 1, 1, 0}, kIdentity, points);
  EXPECT_FALSE(flat.valid);
  EXPECT_EQ(flat.bbox_idx, 1u);
  EXPECT_TRUE(flat.bounds.empty() && flat.rotation.empty());
}

TEST(NativeEngineTest, SearchMergeAndExportPaths) {
  const SmallMesh mesh;
  Engine engine = mesh.engine({{0.1, 0.1, 0.1, 1.2, 2.1, 2.1}, {0.9, -0.1, -0.1, 2.1, 2.1, 1.9}});
  const double start = engine.recompute_score(10.0, 1.0);
  kq::NativeMctsSettings settings;
  settings.cover_penalty = 10.0;
  settings.seed = 9;
  settings.transposition_table = true;
  settings.transposition_table_size = 4;
  settings.prior_weight = 1.0;
  settings.action_prior_logits = {1.0, 0.5, NAN, 2.0};
  settings.action_prior_top_k = 6;
  const kq::NativeRefineMctsResult run = engine.run_refine_then_mcts(3, 20, 4, settings);
  EXPECT_GE(run.refine.last_bbox_score, start);
  EXPECT_LE(run.mcts.transposition_table_size, 4u);
  EXPECT_EQ(std::get<2>(engine.boxes()), std::get<2>(engine.best_boxes()));

  const kq::NativeMergeResult merged = engine.run_merge({{0, 1}}, 1.0, 0.0, 0);
  EXPECT_EQ(merged.merges.size(), 1u);
  const kq::SizeRows halves = {{0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11},
                               {12, 13, 14, 15, 16, 17, 18, 19, 20, 21, 22, 23}};
  const kq::NativePartitionMergeResult parts =
      engine.run_partition_merge_auto_adjacency(halves, true, 0.5, 0.0, 0, true);
  EXPECT_EQ(parts.adjacency_pairs, (kq::SizeRows{{0, 1}}));

  const std::filesystem::path dir =
      std::filesystem::temp_directory_path() / ("kq_engine_test_" + std::to_string(::getpid()));
  EXPECT_EQ(engine.export_bbox_dir((dir / "boxes").string()), 2u);
  EXPECT_EQ(engine.export_obj((dir / "all.obj").string()), 2u);
  std::ifstream params(dir / "boxes" / "bbox_params.json");
  std::stringstream text;
  text << params.rdbuf();
  EXPECT_NE(text.str().find("\"source\": \"kubox._quarn.NativeKuboxEngine\""), std::string::npos);
  std::filesystem::remove_all(dir);
}

TEST(NativeEngineTest, FirstExpansionFollowsTheSeededGeneratorAndBoundedDraw) {
  // With no prior or value weights the root's untried action is drawn
  // uniformly: a 64-bit Mersenne Twister seeded with the seed, outputs at or
  // above n * floor((2^64 - 1) / n) drawn again, the index the output
  // divided by that floor (its high bits, not output % n).  One episode of
  // one step expands exactly one root action and records it.
  const SmallMesh mesh;
  const kq::DoubleRows bounds = {{0.5, 0.5, 0.5, 1.5, 1.5, 1.5}};
  for (const std::uint64_t seed :
       {std::uint64_t{0}, std::uint64_t{1}, std::uint64_t{7777}, std::uint64_t{123456789},
        std::numeric_limits<std::uint64_t>::max()}) {
    // No tetrahedra: recentering is off and the root offers the 12 axis
    // actions, every one of which can be made.
    Engine engine(mesh.vertices, mesh.faces, {}, mesh.volumes, {}, bounds, {kIdentity}, "", 2,
                  0.05, 0.0, 0.0, true, 64, "mesh");
    std::mt19937_64 rng(seed);
    const std::uint64_t n = 12;
    const std::uint64_t scaling = std::numeric_limits<std::uint64_t>::max() / n;
    std::uint64_t draw = rng();
    while (draw >= n * scaling) draw = rng();
    kq::NativeMctsSettings settings;
    settings.cover_penalty = 1.0;
    settings.seed = seed;
    const kq::NativeMctsResult result = engine.run_mcts(1, 1, settings);
    EXPECT_EQ(result.node_count, 2u) << seed;
    ASSERT_EQ(result.actions.size(), 1u) << seed;
    EXPECT_EQ(result.actions[0], draw / scaling) << seed;
  }
}

TEST(NativeEngineTest, JoinPathRules) {
  EXPECT_EQ(Engine::join_path("", "a.obj"), "a.obj");
  EXPECT_EQ(Engine::join_path("out/", "a.obj"), "out/a.obj");
  EXPECT_EQ(Engine::join_path("out\\", "a.obj"), "out\\a.obj");
  EXPECT_EQ(Engine::join_path("out", "a.obj"), "out/a.obj");
}
