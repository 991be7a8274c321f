// Differential tests of the volume kernel: large seeded tables of generated
// boxes, box sets and shapes, each answer checked against an independent
// reference (analytic volumes, an exact-orientation hull of the corners,
// the mesh's own signed volume) or against another route of the kernel
// that answers the same question.  A fault that shows once in thousands of
// boxes shows here; each table reports how many checks failed and the
// first failing cases with their inputs at full precision.
#include <gtest/gtest.h>

#include <cmath>
#include <exception>
#include <functional>
#include <limits>
#include <map>
#include <string>
#include <vector>

#include "quarn/volume/kernel.h"
#include "tests/volume/differential_cases.h"
#include "tests/volume/fixtures.h"

namespace {

using differential_cases::BoxCase;
using differential_cases::describe;
using differential_cases::FailureLog;
using differential_cases::format;
using differential_cases::Rng;
using differential_cases::Rotation;
using kubox_volume::ConvexBox;

// The sanitizer build is about 40 times slower than the release build: it
// runs the first twelfth of every table (same seeds, so the same first
// cases), about 9,000 boxes in some 25 seconds; the release build, which
// `make test` also runs, takes them all, over 100,000 boxes in about 10
// seconds.
#if defined(__SANITIZE_ADDRESS__)
constexpr int kScale = 1;
#else
constexpr int kScale = 12;
#endif

// Snap distance of the kernel relative to a shape's or a hull's size: a
// plane may sit this far from where exact arithmetic puts it.
constexpr double kKernelSnap = 1e-12;

std::string g(double v) { return format("%.17g", v); }

// ---- Shapes ----------------------------------------------------------------

struct CubeShape {
  std::array<double, 3> lo, hi;
  std::shared_ptr<const kubox_volume::Shape> shape;
  double volume = 0.0;
  double diameter = 0.0;
};

// An axis-aligned box mesh; lo and hi must be floats exactly.
CubeShape cube_shape(std::array<double, 3> lo, std::array<double, 3> hi) {
  CubeShape c{lo, hi, volume_fixtures::build(volume_fixtures::box_mesh(lo, hi)), 0.0, 0.0};
  c.volume = ((hi[0] - lo[0]) * (hi[1] - lo[1])) * (hi[2] - lo[2]);
  c.diameter = std::sqrt((hi[0] - lo[0]) * (hi[0] - lo[0]) + (hi[1] - lo[1]) * (hi[1] - lo[1]) +
                         (hi[2] - lo[2]) * (hi[2] - lo[2]));
  return c;
}

// Signed volume of a float mesh by the divergence theorem in long double,
// taken about the first vertex so that a mesh far from the origin keeps
// its digits (differences of floats are exact).
long double mesh_volume(const volume_fixtures::Mesh& m) {
  long double sum = 0;
  for (std::size_t f = 0; f < m.n_faces(); ++f) {
    long double p[3][3];
    for (int k = 0; k < 3; ++k) {
      for (int j = 0; j < 3; ++j) {
        p[k][j] = static_cast<long double>(m.vertices[3 * m.faces[3 * f + k] + j]) - m.vertices[j];
      }
    }
    sum += (p[0][0] * (p[1][1] * p[2][2] - p[1][2] * p[2][1]) -
            p[0][1] * (p[1][0] * p[2][2] - p[1][2] * p[2][0]) +
            p[0][2] * (p[1][0] * p[2][1] - p[1][1] * p[2][0])) /
           6;
  }
  return sum;
}

// The mesh of a box given by float corners, with the box tables' winding.
volume_fixtures::Mesh corner_mesh(const std::array<float, 24>& corners) {
  volume_fixtures::Mesh m;
  for (int c = 0; c < 8; ++c) m.add(corners[3 * c], corners[3 * c + 1], corners[3 * c + 2]);
  static constexpr std::uint32_t kFaces[12][3] = {{1, 3, 0}, {1, 5, 7}, {4, 6, 7}, {0, 2, 6},
                                                  {2, 3, 7}, {0, 5, 1}, {3, 2, 0}, {1, 7, 3},
                                                  {4, 7, 5}, {0, 6, 4}, {2, 7, 6}, {0, 4, 5}};
  for (const auto& f : kFaces) m.tri(f[0], f[1], f[2]);
  return m;
}

// Runs one case; an exception is a failure of the table, reported with the case.
void guarded(FailureLog& log, const std::function<std::string()>& what, const std::function<void()>& body) {
  try {
    body();
  } catch (const std::exception& e) {
    log.fail(what() + " threw \"" + e.what() + "\"");
  }
}

// ---- Rotation families ------------------------------------------------------

enum class Family { uniform, near_zero_entry, near_quarter_turn, quarter_turn };

const char* family_name(Family f) {
  switch (f) {
    case Family::uniform: return "uniform";
    case Family::near_zero_entry: return "near-zero entry";
    case Family::near_quarter_turn: return "near quarter turn";
    case Family::quarter_turn: return "quarter turn";
  }
  return "?";
}

constexpr Family kFamilies[] = {Family::uniform, Family::near_zero_entry, Family::near_quarter_turn,
                                Family::quarter_turn};

// Near-degenerate families draw how close to zero from 1e-9 to 1e-3
// (log-uniform); a quarter of the frames are mirrored.
Rotation draw_rotation(Rng& rng, Family f) {
  switch (f) {
    case Family::uniform: {
      Rotation r = differential_cases::uniform_rotation(rng);
      if (rng.index(4) == 0) {
        for (int k = 6; k < 9; ++k) r[k] = -r[k];
      }
      return r;
    }
    case Family::near_zero_entry:
      return differential_cases::near_zero_entry(rng, rng.log_uniform(1e-9, 1e-3), rng.index(4) == 0);
    case Family::near_quarter_turn:
      return differential_cases::near_quarter_turn(rng, rng.log_uniform(1e-9, 1e-3));
    case Family::quarter_turn: return differential_cases::signed_permutation(rng);
  }
  return differential_cases::identity_rotation();
}

// ---- Single boxes ------------------------------------------------------------

// The checks every single box goes through, in a cube shape that contains it.
struct SingleBoxLogs {
  FailureLog bounds_path{"bounds path against the analytic volume"};
  FailureLog corner_path{"corner path against the analytic volume"};
  FailureLog corner_vs_bounds{"corner path against the bounds path"};
  FailureLog corner_vs_hull{"corner path against the exact hull of the float corners"};
  FailureLog reference{"exact hull of the float corners against the analytic volume (reference check)"};
  std::vector<const FailureLog*> all() const {
    return {&bounds_path, &corner_path, &corner_vs_bounds, &corner_vs_hull, &reference};
  }
};

void expect_clean(const std::vector<const FailureLog*>& logs) {
  for (const FailureLog* log : logs) {
    EXPECT_EQ(log->failures(), 0) << log->report();
    EXPECT_GT(log->cases(), 0) << log->report();
  }
}

// Largest magnitude of a box's bounds and of the cube's coordinates: the
// scale of the rounding in the box's double corners and in the clipping.
double magnitude(const CubeShape& cube, const BoxCase& b) {
  double m = 0.0;
  for (double v : b.bounds) m = std::max(m, std::fabs(v));
  for (int j = 0; j < 3; ++j) m = std::max({m, std::fabs(cube.lo[j]), std::fabs(cube.hi[j])});
  return m;
}

// The intersection with the cube and the cube's residual, both reported.
struct Measured {
  double in = 0.0, out = 0.0;
};

Measured measure(const CubeShape& cube, const ConvexBox& box) {
  return {kubox_volume::intersection_volume(*cube.shape, box),
          cube.volume - kubox_volume::residual_volume(*cube.shape, std::vector<ConvexBox>{box})};
}

bool near(const Measured& m, double want, double tol, double residual_tol) {
  return std::fabs(m.in - want) <= tol && std::fabs(m.out - want) <= tol + residual_tol;
}

std::string show(const Measured& m) { return "intersection " + g(m.in) + " shape minus residual " + g(m.out); }

// A box wholly inside the cube.  The corner path is measured by
// intersection and by residual (shape volume minus residual).  The bounds path builds the box in double:
// exact up to rounding at the coordinates' magnitude and the kernel's snap
// distance.  The corner path rounds the corners to float, which moves each
// face by up to the rounding distance: the volume may change by area ×
// distance, against the analytic volume and the bounds path.  It must also
// be the exact hull of its float corners, up to the kernel's snap distance.
void check_single_box(const CubeShape& cube, const BoxCase& b, const std::string& label,
                      SingleBoxLogs& logs) {
  const double vol = differential_cases::box_volume(b);
  const double area = differential_cases::box_area(b);
  const double rounding = 16.0 * area * magnitude(cube, b) * 0x1.0p-53;
  const double snap = 8.0 * kKernelSnap * cube.diameter * area;
  const double tol_bounds = 1e-10 * vol + rounding + snap;
  // The residual is a sum over the shape's pieces: a few ulps of the
  // shape's volume per piece.
  const double residual_tol = 1e-13 * cube.volume;
  const auto what = [&] { return label + ": " + describe(b); };
  // The bounds path by intersection only: its residual route is what the
  // box-set tables measure.
  double bounds_path = 0.0;
  bool have_bounds = false;
  guarded(logs.bounds_path, what, [&] {
    bounds_path = kubox_volume::intersection_volume(
        *cube.shape, kubox_volume::box_from_bounds(b.bounds.data(), b.rotation.data()));
    have_bounds = true;
    logs.bounds_path.check(std::fabs(bounds_path - vol) <= tol_bounds, [&] {
      return what() + " intersection " + g(bounds_path) + " expected " + g(vol) + " tolerance " + g(tol_bounds);
    });
  });
  const std::array<float, 24> corners = differential_cases::float_corners(b);
  const double moved = differential_cases::float_rounding_distance(corners);
  const double tol_corner = 2.0 * area * moved + tol_bounds;
  const differential_cases::HullMeasure ref = differential_cases::hull_of_corners(corners.data());
  const double ref_volume = static_cast<double>(ref.volume);
  logs.reference.check(std::fabs(ref_volume - vol) <= 2.0 * area * moved + 1e-15 * vol, [&] {
    return what() + " " + describe(corners.data()) + " exact hull " + g(ref_volume) + " expected " + g(vol);
  });
  guarded(logs.corner_path, what, [&] {
    const Measured corner_path = measure(cube, kubox_volume::box_from_corners(corners.data()));
    const auto with_corners = [&] { return what() + " " + describe(corners.data()) + " " + show(corner_path); };
    logs.corner_path.check(near(corner_path, vol, tol_corner, residual_tol), [&] {
      return with_corners() + " expected " + g(vol) + " tolerance " + g(tol_corner);
    });
    if (have_bounds) {
      logs.corner_vs_bounds.check(near(corner_path, bounds_path, tol_corner, residual_tol), [&] {
        return with_corners() + " bounds path " + g(bounds_path) + " tolerance " + g(tol_corner);
      });
    }
    const double tol_hull = 1e-9 * ref_volume +
                            8.0 * kKernelSnap * (ref.diameter + cube.diameter) * static_cast<double>(ref.area) +
                            rounding;
    logs.corner_vs_hull.check(near(corner_path, ref_volume, tol_hull, residual_tol), [&] {
      return with_corners() + " exact hull " + g(ref_volume) + " tolerance " + g(tol_hull);
    });
  });
}

// Half extents log-uniform in [lo, hi] on each axis.
void draw_half(Rng& rng, double lo, double hi, double* half) {
  for (int k = 0; k < 3; ++k) half[k] = rng.log_uniform(lo, hi);
}

// Boxes in the unit cube, per rotation family.
TEST(VolumeDifferential, SingleRotatedBoxesInTheUnitCube) {
  constexpr int kPerFamily = 1000 * kScale;
  const CubeShape cube = cube_shape({0, 0, 0}, {1, 1, 1});
  ASSERT_TRUE(cube.shape);
  for (Family f : kFamilies) {
    Rng rng(1000 + static_cast<int>(f));
    SingleBoxLogs logs;
    for (int n = 0; n < kPerFamily; ++n) {
      double half[3];
      draw_half(rng, 0.01, 0.28, half);
      const BoxCase b = differential_cases::box_inside(rng, draw_rotation(rng, f), half, 0, 1, 1e-3);
      check_single_box(cube, b, std::string(family_name(f)) + " #" + std::to_string(n), logs);
    }
    SCOPED_TRACE(family_name(f));
    expect_clean(logs.all());
  }
}

// Boxes whose corner path went wrong: one callers met (the hull lost
// volume), a tiny one whose float corners left the hull open on one side.
TEST(VolumeDifferential, SingleBoxRegressionCases) {
  const CubeShape cube = cube_shape({0, 0, 0}, {1, 1, 1});
  ASSERT_TRUE(cube.shape);
  const BoxCase cases[] = {
      {{0.1573229730875016, -0.35405130590204464, 0.4316967714680707, 0.2883633256119791,
        -0.008936839895269666, 0.8317221240327985},
       {0.8799742731921977, -0.14095435268128645, 0.45362666255420103, 0.43930997605006794,
        -0.12178145572214305, -0.8900427079556827, 0.18069870907882046, 0.9824974033056757,
        -0.045241894686811834}},
      {{0.24886654398115932, -0.77934114673200416, 0.43115406666478973, 0.24886806052961347,
        -0.77934040975416408, 0.43115457682042091},
       {0.28149619197163778, -0.099189699109557605, 0.95442197035484366, -0.1867794281050919,
        -0.98128208201573219, -0.046892651360359486, 0.94120844617024202, -0.16506628700441789,
        -0.29475376461102809}},
  };
  SingleBoxLogs logs;
  for (const BoxCase& b : cases) check_single_box(cube, b, "case " + std::to_string(&b - cases), logs);
  expect_clean(logs.all());
}

// Tiny and large boxes, a shape far from the origin, extreme aspect ratios.
TEST(VolumeDifferential, SingleBoxesAtExtremeScales) {
  constexpr int kPerScale = 300 * kScale;
  struct Scale {
    const char* name;
    std::array<double, 3> lo, hi;  // the cube shape (float-exact)
    double half_lo, half_hi;       // half extents, log-uniform per axis
    double margin;
  };
  const Scale scales[] = {
      {"tiny boxes", {0, 0, 0}, {1, 1, 1}, 2e-7, 2e-6, 1e-3},
      {"large boxes", {0, 0, 0}, {8192, 8192, 8192}, 200, 2000, 1},
      {"far from the origin", {10000, 10000, 10000}, {10001, 10001, 10001}, 0.01, 0.28, 1e-3},
      {"extreme aspect", {0, 0, 0}, {1, 1, 1}, 2e-8, 0.28, 1e-3},
  };
  for (const Scale& s : scales) {
    const CubeShape cube = cube_shape(s.lo, s.hi);
    ASSERT_TRUE(cube.shape) << s.name;
    Rng rng(2000 + (&s - scales));
    SingleBoxLogs logs;
    for (int n = 0; n < kPerScale; ++n) {
      const Family f = kFamilies[n % 4];
      double half[3];
      draw_half(rng, s.half_lo, s.half_hi, half);
      const BoxCase b =
          differential_cases::box_inside(rng, draw_rotation(rng, f), half, s.lo[0], s.hi[0], s.margin);
      check_single_box(cube, b, std::string(s.name) + " " + family_name(f) + " #" + std::to_string(n),
                       logs);
    }
    SCOPED_TRACE(s.name);
    expect_clean(logs.all());
  }
}

// ---- Shapes ----------------------------------------------------------------

// Long and flat box meshes (1 × 1 × L): the shape's volume, and a box
// inside it turned by a small angle.
TEST(VolumeDifferential, ElongatedBoxMeshes) {
  const double lengths[] = {1e-4, 1e-2, 1, 1e2, 1e4, 1e6, 1e7};
  FailureLog build_log("elongated shape builds with its analytic volume");
  FailureLog box_log("box inside an elongated shape against the analytic residual");
  Rng rng(3000);
  for (double length : lengths) {
    const std::array<double, 3> hi{1, 1, static_cast<float>(length)};
    const double volume = hi[2];
    const auto what = [&] { return "shape 1 x 1 x " + g(hi[2]); };
    std::shared_ptr<const kubox_volume::Shape> shape;
    guarded(build_log, what, [&] {
      shape = volume_fixtures::build(volume_fixtures::box_mesh({0, 0, 0}, hi));
      const double got = shape ? kubox_volume::shape_volume(*shape) : std::nan("");
      build_log.check(shape && std::fabs(got - volume) <= 1e-14 * volume,
                      [&] { return what() + (shape ? " volume " + g(got) : " refused"); });
    });
    if (!shape) continue;
    for (int n = 0; n < 40; ++n) {
      // Half extents up to 0.3 of each side; the turn keeps the box inside.
      const double half[3] = {rng.uniform(0.05, 0.3), rng.uniform(0.05, 0.3), hi[2] * rng.uniform(0.05, 0.3)};
      const double angle = rng.log_uniform(1e-12, 0.05 * std::min(1.0, hi[2]) / std::max(1.0, hi[2]));
      const Rotation r = differential_cases::small_rotation(rng, angle);
      const auto e = differential_cases::world_half_extent(r, half);
      double centre[3];
      for (int j = 0; j < 3; ++j) centre[j] = rng.uniform(e[j] * 1.01, hi[j] - e[j] * 1.01);
      const BoxCase b = differential_cases::centred_box(r, centre, half);
      const double vol = differential_cases::box_volume(b);
      guarded(box_log, [&] { return what() + " " + describe(b); }, [&] {
        const ConvexBox box = kubox_volume::box_from_bounds(b.bounds.data(), b.rotation.data());
        const double res = kubox_volume::residual_volume(*shape, std::vector<ConvexBox>{box});
        const double in = kubox_volume::intersection_volume(*shape, box);
        box_log.check(std::fabs(res - (volume - vol)) <= 1e-12 * volume && std::fabs(in - vol) <= 1e-12 * volume,
                      [&] {
                        return what() + " " + describe(b) + " residual " + g(res) + " intersection " + g(in) +
                               " expected " + g(volume - vol) + " / " + g(vol);
                      });
      });
    }
  }
  EXPECT_EQ(build_log.failures(), 0) << build_log.report();
  EXPECT_EQ(box_log.failures(), 0) << box_log.report();
}

// Rotated box meshes with float vertices: the shape's volume against the
// mesh's own signed volume and the analytic one; the box it was made from
// (bounds path), the hull of its own vertices (corner path) and a box
// strictly inside it against the analytic residual.
TEST(VolumeDifferential, RotatedFloatBoxMeshes) {
  constexpr int kPerFamily = 25 * kScale;
  FailureLog volume_log("rotated mesh volume against its signed volume and the analytic one");
  FailureLog own_box_log("rotated mesh minus its own box");
  FailureLog own_hull_log("rotated mesh minus the hull of its own vertices");
  FailureLog inner_log("rotated mesh minus a box inside it");
  for (Family f : kFamilies) {
    Rng rng(4000 + static_cast<int>(f));
    for (int n = 0; n < kPerFamily; ++n) {
      const bool far = n % 2 == 1;  // half of them 1e4 away from the origin
      const double offset = far ? 1e4 : 0.0;
      const Rotation r = draw_rotation(rng, f);
      double half[3];
      draw_half(rng, 0.05, 1.0, half);
      const double centre[3] = {offset + rng.uniform(-1, 1), offset + rng.uniform(-1, 1),
                                offset + rng.uniform(-1, 1)};
      const BoxCase b = differential_cases::centred_box(r, centre, half);
      const double vol = differential_cases::box_volume(b);
      const double area = differential_cases::box_area(b);
      const std::array<float, 24> corners = differential_cases::float_corners(b);
      const double moved = differential_cases::float_rounding_distance(corners);
      const volume_fixtures::Mesh mesh = corner_mesh(corners);
      const double signed_volume = std::fabs(static_cast<double>(mesh_volume(mesh)));
      const std::string label = std::string(family_name(f)) + " #" + std::to_string(n);
      const auto what = [&] { return label + " mesh of " + describe(b); };
      // Rounding of double corners at the mesh's distance from the origin,
      // and the kernel's snap distance on the box's faces.
      double mag = 0.0;
      for (double v : b.bounds) mag = std::max(mag, std::fabs(v));
      const double rounding = 16.0 * area * mag * 0x1.0p-53;
      const double snap = 8.0 * kKernelSnap * 2.0 * (half[0] + half[1] + half[2]) * area;
      guarded(volume_log, what, [&] {
        const auto shape = volume_fixtures::build(mesh);
        if (!shape) {
          volume_log.fail(what() + " refused");
          return;
        }
        const double got = kubox_volume::shape_volume(*shape);
        volume_log.check(std::fabs(got - signed_volume) <= 1e-12 * signed_volume + rounding &&
                             std::fabs(got - vol) <= 2.0 * area * moved,
                         [&] {
                           return what() + " volume " + g(got) + " signed " + g(signed_volume) +
                                  " analytic " + g(vol);
                         });
        const ConvexBox own = kubox_volume::box_from_bounds(b.bounds.data(), b.rotation.data());
        const double res_own = kubox_volume::residual_volume(*shape, std::vector<ConvexBox>{own});
        own_box_log.check(res_own >= 0.0 && res_own <= 2.0 * area * moved + rounding + snap, [&] {
          return what() + " residual " + g(res_own) + " tolerance " + g(2.0 * area * moved + rounding + snap);
        });
        // The hull of the mesh's vertices contains the mesh.
        const ConvexBox hull = kubox_volume::box_from_corners(corners.data());
        const double res_hull = kubox_volume::residual_volume(*shape, std::vector<ConvexBox>{hull});
        own_hull_log.check(res_hull >= 0.0 && res_hull <= rounding + snap, [&] {
          return what() + " " + describe(corners.data()) + " residual " + g(res_hull) + " tolerance " +
                 g(rounding + snap);
        });
        // A box 10 % smaller on every side, turned with the mesh: it keeps
        // clear of the float-rounded faces.
        double inner_half[3];
        for (int k = 0; k < 3; ++k) inner_half[k] = 0.9 * half[k];
        const BoxCase inner = differential_cases::centred_box(r, centre, inner_half);
        const double vin = differential_cases::box_volume(inner);
        const ConvexBox ib = kubox_volume::box_from_bounds(inner.bounds.data(), inner.rotation.data());
        const double res = kubox_volume::residual_volume(*shape, std::vector<ConvexBox>{ib});
        const double tol = 1e-12 * got + rounding + snap;
        inner_log.check(std::fabs(res - (got - vin)) <= tol, [&] {
          return what() + " inner " + describe(inner) + " residual " + g(res) + " expected " + g(got - vin);
        });
      });
    }
  }
  EXPECT_EQ(volume_log.failures(), 0) << volume_log.report();
  EXPECT_EQ(own_box_log.failures(), 0) << own_box_log.report();
  EXPECT_EQ(own_hull_log.failures(), 0) << own_hull_log.report();
  EXPECT_EQ(inner_log.failures(), 0) << inner_log.report();
}

// ---- Box sets ----------------------------------------------------------------

struct NamedShape {
  const char* name;
  volume_fixtures::Mesh mesh;
  double lo, hi;  // boxes are placed around [lo, hi]³
};

std::vector<NamedShape> set_shapes() {
  Rng rng(5000);
  const BoxCase turned = differential_cases::centred_box(differential_cases::uniform_rotation(rng),
                                                         std::array<double, 3>{0.5, 0.5, 0.5}.data(),
                                                         std::array<double, 3>{0.45, 0.3, 0.35}.data());
  return {{"unit cube", volume_fixtures::box_mesh({0, 0, 0}, {1, 1, 1}), 0, 1},
          {"icosphere", volume_fixtures::icosphere(2, 0.5), -0.5, 0.5},
          {"torus", volume_fixtures::torus(16, 8, 0.5, 0.2), -0.7, 0.7},
          {"turned float box", corner_mesh(differential_cases::float_corners(turned)), 0, 1},
          {"cube 1e4 away", volume_fixtures::box_mesh({1e4, 1e4, 1e4}, {1e4 + 1, 1e4 + 1, 1e4 + 1}), 1e4,
           1e4 + 1}};
}

// A set of 2 to 7 boxes around [lo, hi]³: rotations of every family, some
// axis-aligned boxes flush with the region's faces, pairs of slabs that
// share a face (one box cut in two along a local plane), an occasional
// box with invalid bounds (it keeps its frame and covers nothing).
std::vector<BoxCase> draw_set(Rng& rng, double lo, double hi) {
  const double span = hi - lo;
  std::vector<BoxCase> set;
  const int n = 2 + rng.index(6);
  while (static_cast<int>(set.size()) < n) {
    const int kind = rng.index(8);
    if (kind == 0) {
      // Flush with the region on one or more faces.
      BoxCase b{{}, differential_cases::identity_rotation()};
      for (int a = 0; a < 3; ++a) {
        const int side = rng.index(3);
        const double w = span * rng.uniform(0.1, 0.6);
        b.bounds[a] = side == 0 ? lo : side == 1 ? hi - w : lo + span * rng.uniform(0, 0.4);
        b.bounds[a + 3] = side == 0 ? lo + w : side == 1 ? hi : b.bounds[a] + w;
      }
      set.push_back(b);
      continue;
    }
    double half[3];
    draw_half(rng, 0.05 * span, 0.4 * span, half);
    double centre[3];
    for (double& c : centre) c = lo + span * rng.uniform(0.0, 1.0);
    const BoxCase b = differential_cases::centred_box(draw_rotation(rng, kFamilies[rng.index(4)]), centre, half);
    if (kind == 1) {
      // Two slabs sharing the face at local coordinate t on one axis.
      const int a = rng.index(3);
      const double t = rng.uniform(b.bounds[a], b.bounds[a + 3]);
      BoxCase first = b, second = b;
      first.bounds[a + 3] = t;
      second.bounds[a] = t;
      set.push_back(first);
      set.push_back(second);
      continue;
    }
    if (kind == 2 && rng.index(3) == 0) {
      BoxCase invalid = b;
      invalid.bounds[3 + rng.index(3)] = invalid.bounds[rng.index(3)];
      set.push_back(invalid);
      continue;
    }
    set.push_back(b);
  }
  return set;
}

std::string describe_set(const std::vector<BoxCase>& set) {
  std::string s;
  for (std::size_t i = 0; i < set.size(); ++i) s += "\n    box " + std::to_string(i) + ": " + describe(set[i]);
  return s;
}

// Rounding of the boxes' double corners at their coordinates' magnitude
// (far from the origin it exceeds 1e-12 of a unit shape): 16 ulps over
// the boxes' surface.
double corner_rounding(const std::vector<BoxCase>& boxes, double shape_magnitude) {
  double area = 0.0, mag = shape_magnitude;
  for (const BoxCase& b : boxes) {
    const bool valid = b.bounds[3] > b.bounds[0] && b.bounds[4] > b.bounds[1] && b.bounds[5] > b.bounds[2];
    if (valid) area += differential_cases::box_area(b);
    for (double v : b.bounds) mag = std::max(mag, std::fabs(v));
  }
  return 16.0 * area * mag * 0x1.0p-53;
}

std::vector<ConvexBox> convex_boxes(const std::vector<BoxCase>& set) {
  std::vector<ConvexBox> boxes;
  for (const BoxCase& b : set) boxes.push_back(kubox_volume::box_from_bounds(b.bounds.data(), b.rotation.data()));
  return boxes;
}

// The four routes to a residual answer the same question: the sequential
// residual, the arrangement's uncovered volume, a replacement of one box
// and a move of one face, each against the sequential residual of the
// changed set (1e-12 of the shape's volume).
TEST(VolumeDifferential, BoxSetRoutesAgree) {
  constexpr int kSetsPerShape = 12 * kScale;
  int boxes_seen = 0;
  const std::vector<NamedShape> shapes = set_shapes();
  for (const NamedShape& named : shapes) {
    const std::string in_shape = std::string(" (") + named.name + ")";
    FailureLog uncovered_log("arrangement uncovered volume against the sequential residual" + in_shape);
    FailureLog replacement_log("replacement residual against the sequential residual" + in_shape);
    FailureLog face_log("face move residual against the sequential residual" + in_shape);
    const auto shape = volume_fixtures::build(named.mesh);
    ASSERT_TRUE(shape) << named.name;
    const double volume = kubox_volume::shape_volume(*shape);
    const double shape_magnitude = std::max(std::fabs(named.lo), std::fabs(named.hi));
    Rng rng(6000 + (&named - shapes.data()));
    for (int n = 0; n < kSetsPerShape; ++n) {
      const std::vector<BoxCase> set = draw_set(rng, named.lo, named.hi);
      boxes_seen += static_cast<int>(set.size());
      const std::string label = std::string(named.name) + " set #" + std::to_string(n);
      const auto what = [&] { return label + describe_set(set); };
      const double tol = 1e-12 * volume + corner_rounding(set, shape_magnitude);
      guarded(uncovered_log, what, [&] {
        const std::vector<ConvexBox> boxes = convex_boxes(set);
        const double seq = kubox_volume::residual_volume(*shape, boxes);
        const auto arr = kubox_volume::arrange(*shape, boxes);
        const double un = kubox_volume::uncovered_volume(*arr);
        uncovered_log.check(std::fabs(un - seq) <= tol, [&] {
          return what() + "\n    uncovered " + g(un) + " sequential " + g(seq);
        });
        for (std::size_t i = 0; i < set.size(); ++i) {
          // A fresh candidate from another family, then none at all.
          std::vector<ConvexBox> replaced = boxes;
          const BoxCase cand = draw_set(rng, named.lo, named.hi)[0];
          replaced[i] = kubox_volume::box_from_bounds(cand.bounds.data(), cand.rotation.data());
          const double want = kubox_volume::residual_volume(*shape, replaced);
          const double got = kubox_volume::replacement_residual(*arr, i, replaced[i]);
          const double tol_cand = tol + corner_rounding({cand}, shape_magnitude);
          replacement_log.check(std::fabs(got - want) <= tol_cand, [&] {
            return what() + "\n    box " + std::to_string(i) + " replaced by " + describe(cand) +
                   ": replacement " + g(got) + " sequential " + g(want);
          });
          replaced[i] = ConvexBox{};
          const double want_none = kubox_volume::residual_volume(*shape, replaced);
          const double got_none = kubox_volume::replacement_residual(*arr, i, ConvexBox{});
          replacement_log.check(std::fabs(got_none - want_none) <= tol, [&] {
            return what() + "\n    box " + std::to_string(i) + " removed: replacement " + g(got_none) +
                   " sequential " + g(want_none);
          });
          // A move of one face: inside the box, outwards, onto the other
          // face, past it, or onto the region's border.
          const int bound = rng.index(6);
          const int axis = bound % 3;
          const double lo_b = set[i].bounds[axis], hi_b = set[i].bounds[axis + 3];
          const double ext = std::max(hi_b - lo_b, 0.05 * (named.hi - named.lo));
          double value = 0.0;
          switch (rng.index(5)) {
            case 0: value = rng.uniform(lo_b, hi_b); break;
            case 1: value = set[i].bounds[bound] + (bound < 3 ? -1 : 1) * rng.uniform(0, ext); break;
            case 2: value = bound < 3 ? hi_b : lo_b; break;
            case 3: value = bound < 3 ? hi_b + 0.1 * ext : lo_b - 0.1 * ext; break;
            default: value = rng.index(2) ? named.lo : named.hi; break;
          }
          BoxCase moved = set[i];
          moved.bounds[bound] = value;
          replaced[i] = kubox_volume::box_from_bounds(moved.bounds.data(), moved.rotation.data());
          const double want_move = kubox_volume::residual_volume(*shape, replaced);
          const double got_move = kubox_volume::face_move_residual(*arr, i, bound, value);
          const double tol_move = tol + corner_rounding({moved}, shape_magnitude);
          face_log.check(std::fabs(got_move - want_move) <= tol_move, [&] {
            return what() + "\n    box " + std::to_string(i) + " bound " + std::to_string(bound) + " to " +
                   g(value) + ": face move " + g(got_move) + " sequential " + g(want_move);
          });
        }
      });
    }
    EXPECT_EQ(uncovered_log.failures(), 0) << uncovered_log.report();
    EXPECT_EQ(replacement_log.failures(), 0) << replacement_log.report();
    EXPECT_EQ(face_log.failures(), 0) << face_log.report();
  }
  EXPECT_GT(boxes_seen, 200 * kScale);
}

// A turned box cut into slabs that share their faces, plus two
// axis-aligned boxes flush with the cube's faces and with each other, in a
// unit cube at the origin and 1e4 away: the residual is the cube minus the
// whole box and the two flush ones.
TEST(VolumeDifferential, FaceSharingBoxesAgainstTheAnalyticResidual) {
  constexpr int kSetsPerCube = 100 * kScale;
  for (const double o : {0.0, 1e4}) {
    FailureLog log("face-sharing boxes in the cube at " + g(o) + " against the analytic residual");
    const CubeShape cube = cube_shape({o, o, o}, {o + 1, o + 1, o + 1});
    ASSERT_TRUE(cube.shape);
    Rng rng(6100 + static_cast<int>(o));
    for (int n = 0; n < kSetsPerCube; ++n) {
      double half[3];
      draw_half(rng, 0.03, 0.12, half);
      const Rotation r = draw_rotation(rng, kFamilies[n % 4]);
      const std::array<double, 3> e = differential_cases::world_half_extent(r, half);
      // The turned box lives in x < 0.5; the flush boxes in x > 0.6.
      const double centre[3] = {o + rng.uniform(e[0] + 1e-3, 0.5 - e[0]),
                                o + rng.uniform(e[1] + 1e-3, 1 - e[1] - 1e-3),
                                o + rng.uniform(e[2] + 1e-3, 1 - e[2] - 1e-3)};
      const BoxCase whole = differential_cases::centred_box(r, centre, half);
      std::vector<BoxCase> set;
      const int axis = rng.index(3), cuts = 1 + rng.index(4);
      double at = whole.bounds[axis];
      for (int k = 0; k <= cuts; ++k) {
        BoxCase slab = whole;
        slab.bounds[axis] = at;
        at = k == cuts ? whole.bounds[axis + 3] : at + (whole.bounds[axis + 3] - at) * rng.uniform(0.2, 0.8);
        slab.bounds[axis + 3] = at;
        set.push_back(slab);
      }
      double expected = cube.volume - differential_cases::box_volume(whole);
      double area = differential_cases::box_area(whole) * (cuts + 1);
      const double y0 = o + rng.uniform(0.0, 0.5), z1 = o + rng.uniform(0.5, 1.0);
      const BoxCase flush[2] = {{{o + 0.6, o, o, o + 1, y0, z1}, differential_cases::identity_rotation()},
                                {{o + 0.6, y0, o, o + 1, o + 1, z1}, differential_cases::identity_rotation()}};
      for (const BoxCase& b : flush) {
        set.push_back(b);
        expected -= differential_cases::box_volume(b);
        area += differential_cases::box_area(b);
      }
      const double tol = 1e-12 + 16.0 * area * (o + 1) * 0x1.0p-53 + 8.0 * kKernelSnap * cube.diameter * area;
      const auto what = [&] { return "set #" + std::to_string(n) + describe_set(set); };
      guarded(log, what, [&] {
        const std::vector<ConvexBox> boxes = convex_boxes(set);
        const double seq = kubox_volume::residual_volume(*cube.shape, boxes);
        const double un = kubox_volume::uncovered_volume(*kubox_volume::arrange(*cube.shape, boxes));
        log.check(std::fabs(seq - expected) <= tol && std::fabs(un - expected) <= tol, [&] {
          return what() + "\n    sequential " + g(seq) + " uncovered " + g(un) + " expected " + g(expected) +
                 " tolerance " + g(tol);
        });
      });
    }
    EXPECT_EQ(log.failures(), 0) << log.report();
  }
}

// Two slabs of one turned box, sharing a face, in a unit cube 1e4 away
// from the origin: the second slab must cover its own volume too.
TEST(VolumeDifferential, SlabsSharingAFaceFarFromTheOrigin) {
  const Rotation r = {-0.6465784610031069,  -0.43443613601706288, -0.62705784221985306,
                      0.54891364554873689,  0.30586292020231332,  -0.77790853175402908,
                      -0.52974531946705261, 0.84717950740553061,  -0.040703546956905035};
  const std::vector<BoxCase> set = {
      {{-17081.481829550892, 768.67491157170366, 2767.5439366666096, -17081.304053603726, 768.80052896253551,
        2767.6175221646226},
       r},
      {{-17081.481829550892, 768.67491157170366, 2767.6175221646226, -17081.304053603726, 768.80052896253551,
        2767.6559302333562},
       r}};
  const CubeShape cube = cube_shape({1e4, 1e4, 1e4}, {1e4 + 1, 1e4 + 1, 1e4 + 1});
  ASSERT_TRUE(cube.shape);
  const std::vector<ConvexBox> boxes = convex_boxes(set);
  // Both slabs lie inside the cube: each meets it in its whole volume.
  double expected = cube.volume;
  for (std::size_t i = 0; i < set.size(); ++i) {
    const double vol = differential_cases::box_volume(set[i]);
    EXPECT_NEAR(kubox_volume::intersection_volume(*cube.shape, boxes[i]), vol, 1e-10) << describe(set[i]);
    expected -= vol;
  }
  EXPECT_NEAR(kubox_volume::residual_volume(*cube.shape, boxes), expected, 1e-10) << describe_set(set);
  EXPECT_NEAR(kubox_volume::uncovered_volume(*kubox_volume::arrange(*cube.shape, boxes)), expected, 1e-10)
      << describe_set(set);
}

// ---- Degenerate and far-flung corner sets -------------------------------------

// Corner sets no box produces: coincident, coplanar and collinear points,
// boxes with a zero extent or their corners listed in another order, and
// sets spread over many orders of magnitude.  The kernel gives the exact
// hull (up to its snap distance), or nothing when the hull is flat; it
// never throws and never answers NaN.
constexpr const char* kCornerSetKinds[] = {
    "coincident points",        "collinear points",          "coplanar points",
    "flat or inverted box",     "box corners in another order", "small values with far-flung ones",
    "values over 18 decades"};

std::array<float, 24> draw_corner_set(Rng& rng, int kind) {
  std::array<float, 24> c{};
  auto put = [&](int k, double x, double y, double z) {
    c[3 * k] = static_cast<float>(x);
    c[3 * k + 1] = static_cast<float>(y);
    c[3 * k + 2] = static_cast<float>(z);
  };
  switch (kind) {
    case 0: {  // all at one point, or two points
      const double p[3] = {rng.uniform(-2, 2), rng.uniform(-2, 2), rng.uniform(-2, 2)};
      const double q[3] = {rng.uniform(-2, 2), rng.uniform(-2, 2), rng.uniform(-2, 2)};
      const bool two = rng.index(2);
      for (int k = 0; k < 8; ++k) {
        const double* s = two && (k & 1) ? q : p;
        put(k, s[0], s[1], s[2]);
      }
      break;
    }
    case 1: {  // on one line
      for (int k = 0; k < 8; ++k) {
        const double t = rng.uniform(-1, 1);
        put(k, 0.25 + 0.5 * t, 0.5 - 0.25 * t, 2.0 * t);
      }
      break;
    }
    case 2: {  // in one plane: exactly (an axis plane) or up to float rounding (a turned one)
      const Rotation r = rng.index(2) ? differential_cases::signed_permutation(rng)
                                      : differential_cases::uniform_rotation(rng);
      for (int k = 0; k < 8; ++k) {
        const double u = rng.uniform(-1, 1), v = rng.uniform(-1, 1);
        put(k, r[0] * u + r[3] * v, r[1] * u + r[4] * v, r[2] * u + r[5] * v);
      }
      break;
    }
    case 3: {  // a box with one zero extent, or inverted on one axis
      double half[3];
      draw_half(rng, 0.05, 0.5, half);
      const double centre[3] = {0, 0, 0};
      BoxCase b = differential_cases::centred_box(draw_rotation(rng, kFamilies[rng.index(4)]), centre, half);
      const int a = rng.index(3);
      if (rng.index(2)) {
        b.bounds[a + 3] = b.bounds[a];
      } else {
        std::swap(b.bounds[a], b.bounds[a + 3]);
      }
      c = differential_cases::float_corners(b);
      break;
    }
    case 4: {  // a box's corners in another order: the same hull
      double half[3];
      draw_half(rng, 0.05, 0.5, half);
      const double centre[3] = {0, 0, 0};
      const BoxCase b =
          differential_cases::centred_box(draw_rotation(rng, kFamilies[rng.index(4)]), centre, half);
      const std::array<float, 24> src = differential_cases::float_corners(b);
      int order[8] = {0, 1, 2, 3, 4, 5, 6, 7};
      for (int k = 7; k > 0; --k) std::swap(order[k], order[rng.index(k + 1)]);
      for (int k = 0; k < 8; ++k) {
        for (int j = 0; j < 3; ++j) c[3 * k + j] = src[3 * order[k] + j];
      }
      break;
    }
    case 5: {  // small integers and quarters with a few far-flung coordinates
      for (int k = 0; k < 24; ++k) c[k] = static_cast<float>(rng.index(120) * 0.25);
      const int far = 1 + rng.index(3);
      for (int f = 0; f < far; ++f) {
        c[rng.index(24)] = static_cast<float>(rng.sign() * std::pow(10.0, rng.uniform(6, 15)));
      }
      if (rng.index(2)) {
        for (int k = 0; k < 3; ++k) c[3 * 7 + k] = c[3 * 6 + k];  // a repeated corner
      }
      break;
    }
    default: {  // random points over many orders of magnitude
      for (int k = 0; k < 24; ++k) c[k] = static_cast<float>(rng.sign() * std::pow(2.0, rng.uniform(-20, 40)));
      break;
    }
  }
  return c;
}

// A float-exact cube around the points, [-2^k, 2^k]³; built once per k.
const CubeShape& cube_around(const std::array<float, 24>& c, std::map<int, CubeShape>& built) {
  double m = 1.0;
  for (float v : c) m = std::max(m, static_cast<double>(std::fabs(v)));
  const int k = static_cast<int>(std::ceil(std::log2(m))) + 1;
  auto it = built.find(k);
  if (it == built.end()) {
    const double side = std::exp2(k);
    it = built.emplace(k, cube_shape({-side, -side, -side}, {side, side, side})).first;
  }
  return it->second;
}

TEST(VolumeDifferential, DegenerateAndFarFlungCornerSets) {
  constexpr int kPerKind = 250 * kScale;
  std::vector<FailureLog> logs;
  for (const char* name : kCornerSetKinds) logs.emplace_back(std::string(name) + " against the exact hull");
  FailureLog regression_log("corner sets met in practice against the exact hull");
  std::map<int, CubeShape> cubes;
  auto run = [&](FailureLog& log, const std::array<float, 24>& c, const std::string& label) {
    const auto what = [&] { return label + ": " + describe(c.data()); };
    guarded(log, what, [&] {
      const CubeShape& cube = cube_around(c, cubes);
      const ConvexBox box = kubox_volume::box_from_corners(c.data());
      const Measured m = measure(cube, box);
      const differential_cases::HullMeasure ref = differential_cases::hull_of_corners(c.data());
      const double ref_volume = static_cast<double>(ref.volume);
      const double slack = 8.0 * kKernelSnap * (ref.diameter + cube.diameter) * static_cast<double>(ref.area);
      const double tol = 1e-9 * ref_volume + slack;
      // A hull flat within the float rounding of its corners (a sliver or
      // a needle) may be taken as empty; its planes, held in double, may
      // also cut it short.  It never measures more than the hull (up to
      // twice a hull thinner than float resolution).
      const double flat = 2.0 * static_cast<double>(ref.area) * differential_cases::float_rounding_distance(c);
      const double residual_tol = 1e-12 * cube.volume;
      const bool thin_ok = ref_volume <= flat && m.in >= 0.0 && m.in <= 2.0 * ref_volume + tol &&
                           m.out >= -residual_tol && m.out <= 2.0 * ref_volume + tol + residual_tol;
      log.check(std::isfinite(m.in) && std::isfinite(m.out) && (thin_ok || near(m, ref_volume, tol, residual_tol)),
                [&] {
        return what() + " " + show(m) + " exact hull " + g(ref_volume) + " tolerance " + g(tol) +
               (box.empty ? " (empty box)" : "");
      });
    });
  };
  // Met in practice: a sliver reaching out to 1e15.  Met in larger seeded
  // runs: two spikes.
  run(regression_log,
      {1, 28.75f, 28.75f, 23.75f, 29, 28, 26.25f, 27.5f, 25.5f, 0, 1e15f, 1, 0, 1, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0},
      "sliver");
  // Spikes reaching 2e11 and 7e11 out: the first measured thousands of
  // times its volume (cone sums cancelling), the second lost its far
  // corner to planes tilted by a cross product rounded term by term.
  run(regression_log,
      {1.75f, 3.5f, 0, 0.25f, 28.25f, 19.25f, 26.25f, 14.75f, 23.75f, 13.25f, 29, 8, 21.5f, 20.25f, 20.75f,
       -1.15415663e+11f, -1.72072075e+11f, -6.62268232e+10f, 16, 2.75f, 29.25f, 2.25f, 10.75f, 27.75f},
      "spike 2e11 out");
  run(regression_log,
      {29.5f, 14.25f, 2, 21.75f, 17.25f, 16.25f, 20, 20.75f, 5.5f, -3.54541076e+11f, 5.40021129e+11f,
       -5.21569927e+11f, 11.75f, 1, 10, 19, 20.25f, 21.5f, 9, 18.25f, 12.75f, 19.25f, 17.75f, 16},
      "spike 7e11 out");
  Rng rng(7000);
  const int kinds = static_cast<int>(logs.size());
  for (int n = 0; n < kPerKind * kinds; ++n) {
    const int kind = n % kinds;
    run(logs[kind], draw_corner_set(rng, kind), std::string(kCornerSetKinds[kind]) + " #" + std::to_string(n));
  }
  EXPECT_EQ(regression_log.failures(), 0) << regression_log.report();
  for (const FailureLog& log : logs) EXPECT_EQ(log.failures(), 0) << log.report();
}

}  // namespace
