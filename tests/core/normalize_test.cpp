/*
 * Checks kubox_native_normalize_vertices, which takes n xyz vertices, a size mode, a centre mode
 * and a target size. On success it writes centred, scaled vertices to out and returns 1; otherwise
 * it returns 0 and leaves out alone. Its 34-slot stats array holds a 15-slot block of input
 * statistics, the centre at 15..17, the scale at 18, and a 15-slot block for the output at 19..33.
 * Buffers are prefilled with kUnset so any slot the call skips stays visible.
 */
#include "quarn/kubox_native_core.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();
// Sentinel fill; a slot still holding it afterwards was not written by the call.
constexpr double kUnset = -12345.0;

// One statistics block is count, min xyz, max xyz, extents xyz, diagonal, bbox centre xyz, and the
// largest distance from that centre.
std::vector<double> stats_block(const std::vector<double>& stats, size_t first) {
  return std::vector<double>(stats.begin() + first, stats.begin() + first + 15);
}

TEST(NormalizeVertices, ModesScaleAndCentre) {
  const std::vector<double> two = {0, 0, 0, 2, 4, 4};
  struct Case {
    const char* name;
    int mode, center_mode;
    double scale;
    std::vector<double> centre;
  };
  // For (0,0,0) and (2,4,4) the extents (2,4,4) give diagonal 6, largest extent 4 and distance 3
  // from centre (1,2,2), so modes 0, 1, 2 scale by 1/6, 1/4, 1/3; the mean is also (1,2,2).
  const Case cases[] = {
      {"bbox diagonal", 0, 0, 1.0 / 6.0, {1, 2, 2}},
      {"unit bbox", 1, 0, 1.0 / 4.0, {1, 2, 2}},
      {"unit sphere", 2, 0, 1.0 / 3.0, {1, 2, 2}},
      {"mean centre", 0, 1, 1.0 / 6.0, {1, 2, 2}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<double> out(6, kUnset), stats(34, kUnset);
    ASSERT_EQ(kubox_native_normalize_vertices(two.data(), 2, c.mode, c.center_mode, 1.0,
                                              out.data(), stats.data()),
              1);
    EXPECT_EQ(stats_block(stats, 0), (std::vector<double>{2, 0, 0, 0, 2, 4, 4, 2, 4, 4, 6, 1, 2,
                                                          2, 3}));
    EXPECT_EQ(std::vector<double>(stats.begin() + 15, stats.begin() + 18), c.centre);
    EXPECT_EQ(stats[18], c.scale);
    for (int i = 0; i < 6; ++i) {
      EXPECT_EQ(out[i], (two[i] - c.centre[i % 3]) * c.scale) << i;
    }
    EXPECT_EQ(stats[19], 2.0);
    // Only mode 0 maps the diagonal to the target, so the output diagonal at 19 + 10 is 1 up to
    // rounding.
    if (c.mode == 0) {
      EXPECT_NEAR(stats[19 + 10], 1.0, 1e-15);
    }
    EXPECT_EQ(stats_block(stats, 19)[1], out[0]);  // output bbox min x
  }
}

// Mode 2 measures the radius from the chosen centre: the farthest vertex is 4/3 from the mean 2/3,
// giving scale 3/4. stats[14] still reports 1, measured from the bbox centre.
TEST(NormalizeVertices, MeanCentreDrivesSphereButNotStatsRadius) {
  // Three vertices: bbox centre (1, 0, 0), mean (2/3, 0, 0).
  const std::vector<double> v = {0, 0, 0, 0, 0, 0, 2, 0, 0};
  std::vector<double> out(9), stats(34);
  ASSERT_EQ(kubox_native_normalize_vertices(v.data(), 3, 2, 1, 1.0, out.data(), stats.data()), 1);
  EXPECT_EQ(stats[14], 1.0);              // distance from the bbox centre
  EXPECT_DOUBLE_EQ(stats[15], 2.0 / 3.0);  // mean
  EXPECT_DOUBLE_EQ(stats[18], 1.0 / (2.0 - 2.0 / 3.0));
}

// Every z is 1, so the z extent is 0; each mode must still succeed with target 2, and give
// identical output and stats when out aliases the input.
TEST(NormalizeVertices, FlatShapeAndInPlace) {
  std::vector<double> flat = {0, 0, 1, 3, 0, 1, 0, 4, 1};
  for (int mode : {0, 1, 2}) {
    std::vector<double> separate(9), stats(34), stats_in_place(34);
    ASSERT_EQ(kubox_native_normalize_vertices(flat.data(), 3, mode, 0, 2.0, separate.data(),
                                              stats.data()),
              1)
        << mode;
    EXPECT_EQ(stats[9], 0.0);
    std::vector<double> in_place = flat;
    ASSERT_EQ(kubox_native_normalize_vertices(in_place.data(), 3, mode, 0, 2.0, in_place.data(),
                                              stats_in_place.data()),
              1);
    EXPECT_EQ(in_place, separate);
    EXPECT_EQ(stats_in_place, stats);
  }
}

// Each refusal returns 0 with out and stats[15..33] untouched, yet stats[0] holds the count, so
// input statistics are written before the failing checks.
TEST(NormalizeVertices, FailuresKeepOutputsUntouched) {
  const std::vector<double> good = {0, 0, 0, 2, 4, 4};
  const std::vector<double> single = {1, 2, 3};
  const std::vector<double> with_nan = {0, 0, 0, kNaN, 1, 1, 2, 2, 2};
  const std::vector<double> with_inf = {0, 0, 0, 1, kInf, 1};
  // The diagonal is about 1.7e-300, so target 1e10 divided by it exceeds the double range.
  const std::vector<double> tiny = {0, 0, 0, 1e-300, 1e-300, 1e-300};
  const std::vector<double> huge = {1e308, 0, 0, 1.5e308, 1, 1};  // max + min overflows
  struct Case {
    const char* name;
    const std::vector<double>* v;
    int mode, center_mode;
    bool input_stats_written;
    double target = 1.0;
  };
  // The invalid modes here are size mode 3 and centre modes 2 and -1; a single vertex fails in
  // every mode.
  const Case cases[] = {
      {"single vertex, mode 0", &single, 0, 0, true},
      {"single vertex, mode 1", &single, 1, 0, true},
      {"single vertex, mode 2 mean", &single, 2, 1, true},
      {"centre mode 2", &good, 0, 2, true},
      {"size mode 3", &good, 3, 0, true},
      {"negative centre mode", &good, 0, -1, true},
      {"NaN coordinate", &with_nan, 0, 0, true},
      {"infinite coordinate", &with_inf, 1, 1, true},
      // Output coordinates that would not be finite.
      {"NaN target", &good, 0, 0, true, kNaN},
      {"infinite target", &good, 1, 0, true, kInf},
      {"negative infinite target", &good, 2, 1, true, -kInf},
      {"scale overflows", &tiny, 0, 0, true, 1e10},
      {"bbox centre overflows", &huge, 1, 0, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const size_t n = c.v->size() / 3;
    std::vector<double> out(c.v->size(), kUnset), stats(34, kUnset);
    EXPECT_EQ(kubox_native_normalize_vertices(c.v->data(), n, c.mode, c.center_mode, c.target,
                                              out.data(), stats.data()),
              0);
    EXPECT_EQ(out, std::vector<double>(c.v->size(), kUnset));
    EXPECT_EQ(stats[0], static_cast<double>(n));
    for (size_t i = 15; i < 34; ++i) EXPECT_EQ(stats[i], kUnset) << i;
  }
  // The single vertex's statistics: min = max = centre = the vertex.
  std::vector<double> out(3), stats(34);
  EXPECT_EQ(kubox_native_normalize_vertices(single.data(), 1, 0, 0, 1.0, out.data(), stats.data()),
            0);
  EXPECT_EQ(stats_block(stats, 0),
            (std::vector<double>{1, 1, 2, 3, 1, 2, 3, 0, 0, 0, 0, 1, 2, 3, 0}));

  // Null vertices, a zero count or a null out are refused before any statistics are written; a
  // null stats pointer is refused as well.
  std::vector<double> untouched(34, kUnset);
  EXPECT_EQ(kubox_native_normalize_vertices(nullptr, 1, 0, 0, 1, out.data(), untouched.data()), 0);
  EXPECT_EQ(kubox_native_normalize_vertices(good.data(), 0, 0, 0, 1, out.data(), untouched.data()),
            0);
  EXPECT_EQ(kubox_native_normalize_vertices(good.data(), 2, 0, 0, 1, nullptr, untouched.data()),
            0);
  EXPECT_EQ(untouched, std::vector<double>(34, kUnset));
  EXPECT_EQ(kubox_native_normalize_vertices(good.data(), 2, 0, 0, 1, out.data(), nullptr), 0);
}

// target is used as given. 0 collapses every output to zero, whose sign fabs ignores; -4 with mode
// 1 gives scale -4/4 = -1, mirroring each vertex through centre (1,2,2).
TEST(NormalizeVertices, TargetIsNotChecked) {
  const std::vector<double> v = {0, 0, 0, 2, 4, 4};
  std::vector<double> out(6), stats(34);
  ASSERT_EQ(kubox_native_normalize_vertices(v.data(), 2, 1, 0, 0.0, out.data(), stats.data()), 1);
  for (double x : out) EXPECT_EQ(std::fabs(x), 0.0);
  ASSERT_EQ(kubox_native_normalize_vertices(v.data(), 2, 1, 0, -4.0, out.data(), stats.data()), 1);
  EXPECT_EQ(out, (std::vector<double>{1, 2, 2, -1, -2, -2}));
}

}  // namespace
