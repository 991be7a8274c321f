// NativeKuboxEngine box fitting: principal-axis frames, axis-aligned and
// oriented fits of point sets, and the recenter candidate of a box (the
// box's extents moved onto the principal axes of the mesh points that it
// covers).
#include <algorithm>
#include <array>
#include <cmath>
#include <limits>
#include <utility>

#include "quarn/module/engine/native_engine.h"

namespace kubox_quarn {

namespace {

using Rows3 = std::array<std::array<double, 3>, 3>;

// The row-major identity. It is the axis-aligned frame and the fallback whenever a principal-axis
// frame cannot be built.
const std::vector<double> kIdentityRotation = {1.0, 0.0, 0.0, 0.0, 1.0, 0.0, 0.0, 0.0, 1.0};

// Row-major flattening: row k lands at [3k, 3k + 3), the layout read elsewhere as rotation.data()
// + 3 * k.
std::vector<double> flatten_rotation_rows(const Rows3& rows) {
  std::vector<double> flat;
  flat.reserve(9);
  for (const auto& row : rows) {
    flat.insert(flat.end(), row.begin(), row.end());
  }
  return flat;
}

// The negated comparisons give zero for flat, inverted or NaN bounds. They also give zero for the
// infinite reversed bounds of an empty point set.
double fit_volume(const std::vector<double>& bounds) {
  const double ex = bounds[3] - bounds[0];
  const double ey = bounds[4] - bounds[1];
  const double ez = bounds[5] - bounds[2];
  if (!(bounds[0] < bounds[3]) || !(bounds[1] < bounds[4]) || !(bounds[2] < bounds[5])) {
    return 0.0;
  }
  return ex * ey * ez;
}

// Per-axis minimum and maximum of R.p over the points.
std::vector<double> oriented_bounds(const NativeKuboxEngine::PointList& points,
                                    const std::vector<double>& rotation) {
  // Minimums start at +inf and maximums at -inf, so the first point sets both. With no points they
  // stay reversed.
  std::vector<double> bounds = {
      std::numeric_limits<double>::infinity(),  std::numeric_limits<double>::infinity(),
      std::numeric_limits<double>::infinity(),  -std::numeric_limits<double>::infinity(),
      -std::numeric_limits<double>::infinity(), -std::numeric_limits<double>::infinity()};
  for (const auto& p : points) {
    for (int k = 0; k < 3; ++k) {
      // Row k of the rotation dotted with the point gives its coordinate along box axis k.
      const double local = NativeKuboxEngine::dot3_array(rotation.data() + 3 * k, p.data());
      bounds[k] = std::min(bounds[k], local);
      bounds[k + 3] = std::max(bounds[k + 3], local);
    }
  }
  return bounds;
}

}  // namespace

double NativeKuboxEngine::dot3_array(const double* left, const double* right) {
  return left[0] * right[0] + left[1] * right[1] + left[2] * right[2];
}

// All three components are computed before any is written, so out may be the same array as left or
// right.
void NativeKuboxEngine::cross3_array(const double* left, const double* right, double* out) {
  const double x = left[1] * right[2] - left[2] * right[1];
  const double y = left[2] * right[0] - left[0] * right[2];
  const double z = left[0] * right[1] - left[1] * right[0];
  out[0] = x;
  out[1] = y;
  out[2] = z;
}

// On failure the vector is left unchanged. The negated test also rejects a NaN norm.
bool NativeKuboxEngine::normalize3_array(double* value) {
  const double norm = std::sqrt(dot3_array(value, value));
  if (!std::isfinite(norm) || !(norm > 1e-12)) {
    return false;
  }
  value[0] /= norm;
  value[1] /= norm;
  value[2] /= norm;
  return true;
}

// Makes the largest-magnitude component positive, with ties keeping the earlier index. For
// example, (0.6, -0.8, 0) becomes (-0.6, 0.8, 0).
void NativeKuboxEngine::canonicalize_axis_sign(double* axis) {
  int largest = 0;
  for (int k = 1; k < 3; ++k) {
    if (std::fabs(axis[k]) > std::fabs(axis[largest])) {
      largest = k;
    }
  }
  if (axis[largest] < 0.0) {
    axis[0] = -axis[0];
    axis[1] = -axis[1];
    axis[2] = -axis[2];
  }
}

// Needs more than three points spread wider than 1e-9 on at least two world axes. Points along a
// diagonal line count as wide on all three.
bool NativeKuboxEngine::recenter_points_have_area(const PointList& points) {
  if (points.size() <= 3) {
    return false;
  }
  double lo[3] = {std::numeric_limits<double>::infinity(), std::numeric_limits<double>::infinity(),
                  std::numeric_limits<double>::infinity()};
  double hi[3] = {-std::numeric_limits<double>::infinity(),
                  -std::numeric_limits<double>::infinity(),
                  -std::numeric_limits<double>::infinity()};
  for (const auto& p : points) {
    for (int k = 0; k < 3; ++k) {
      lo[k] = std::min(lo[k], p[k]);
      hi[k] = std::max(hi[k], p[k]);
    }
  }
  int wide = 0;
  for (int k = 0; k < 3; ++k) {
    if (hi[k] - lo[k] > 1e-9) {
      ++wide;
    }
  }
  return wide >= 2;
}

// Builds the population covariance and diagonalizes it with Jacobi rotations. Rows are the
// eigenvectors, largest variance first, made orthonormal and sign-canonical. The fallback covers
// only missing area; later failures return identity.
std::vector<double> NativeKuboxEngine::pca_rotation_rows(
    const PointList& points, const std::vector<double>& fallback_rotation) {
  const std::vector<double>& fallback =
      fallback_rotation.size() == 9 ? fallback_rotation : kIdentityRotation;
  if (!recenter_points_have_area(points)) {
    return fallback;
  }
  const double inv_n = 1.0 / static_cast<double>(points.size());
  double mean[3] = {0.0, 0.0, 0.0};
  for (int i = 0; i < 3; ++i) {
    double sum = 0.0;
    for (const auto& p : points) {
      sum += p[i];
    }
    mean[i] = sum * inv_n;
  }
  double a[3][3] = {};
  for (int i = 0; i < 3; ++i) {
    for (int j = 0; j < 3; ++j) {
      double sum = 0.0;
      for (const auto& p : points) {
        const double term = (p[i] - mean[i]) * (p[j] - mean[j]) * inv_n;
        sum += term;
      }
      a[i][j] = sum;
    }
  }

  // The rotations are accumulated into v, whose columns end up as the eigenvectors.
  double v[3][3] = {{1.0, 0.0, 0.0}, {0.0, 1.0, 0.0}, {0.0, 0.0, 1.0}};
  static constexpr int kPairs[3][2] = {{0, 1}, {0, 2}, {1, 2}};
  // At most 32 rotations, stopping early once every off-diagonal entry is below 1e-12.
  for (int rotation = 0; rotation < 32; ++rotation) {
    int p = 0;
    int q = 1;
    double largest = std::fabs(a[0][1]);
    for (int pair = 1; pair < 3; ++pair) {
      const double magnitude = std::fabs(a[kPairs[pair][0]][kPairs[pair][1]]);
      if (magnitude > largest) {
        largest = magnitude;
        p = kPairs[pair][0];
        q = kPairs[pair][1];
      }
    }
    if (largest < 1e-12) {
      break;
    }
    // This angle makes the new a[p][q] zero: cos2φ·a_pq + ½sin2φ·(a_pp − a_qq) = 0. Rows and
    // columns are both rotated, giving R·A·Rᵀ.
    const double phi = 0.5 * std::atan2(2.0 * a[p][q], a[q][q] - a[p][p]);
    const double c = std::cos(phi);
    const double s = std::sin(phi);
    for (int k = 0; k < 3; ++k) {
      const double apk = a[p][k];
      const double aqk = a[q][k];
      a[p][k] = c * apk - s * aqk;
      a[q][k] = s * apk + c * aqk;
    }
    for (int k = 0; k < 3; ++k) {
      const double akp = a[k][p];
      const double akq = a[k][q];
      a[k][p] = c * akp - s * akq;
      a[k][q] = s * akp + c * akq;
    }
    for (int k = 0; k < 3; ++k) {
      const double vkp = v[k][p];
      const double vkq = v[k][q];
      v[k][p] = c * vkp - s * vkq;
      v[k][q] = s * vkp + c * vkq;
    }
  }

  // Eigenvector indices by eigenvalue, largest first; ties keep index order.
  // (An insertion sort: a later index moves ahead only past a strictly
  // smaller eigenvalue.)
  std::array<int, 3> order = {0, 1, 2};
  for (int i = 1; i < 3; ++i) {
    for (int j = i; j > 0 && a[order[j]][order[j]] > a[order[j - 1]][order[j - 1]]; --j) {
      std::swap(order[j], order[j - 1]);
    }
  }
  auto column = [&](int k) { return std::array<double, 3>{v[0][k], v[1][k], v[2][k]}; };
  Rows3 rows = {column(order[0]), column(order[1]), column(order[2])};
  // The third eigenvector is only checked for normalizability. Row 2 is rebuilt as row0 × row1 so
  // the frame is orthogonal.
  std::array<double, 3> third = rows[2];
  if (!normalize3_array(rows[0].data())) {
    return kIdentityRotation;
  }
  canonicalize_axis_sign(rows[0].data());
  if (!normalize3_array(rows[1].data())) {
    return kIdentityRotation;
  }
  canonicalize_axis_sign(rows[1].data());
  if (!normalize3_array(third.data())) {
    return kIdentityRotation;
  }
  cross3_array(rows[0].data(), rows[1].data(), rows[2].data());
  if (!normalize3_array(rows[2].data())) {
    return kIdentityRotation;
  }
  std::array<double, 3> row1{};
  // Row 1 is rebuilt from rows 2 and 0, which removes any drift left by the Jacobi iterations.
  // When this cross product is too small to normalize, it is used as computed.
  cross3_array(rows[2].data(), rows[0].data(), row1.data());
  const double norm = std::sqrt(dot3_array(row1.data(), row1.data()));
  if (std::isfinite(norm) && norm > 1e-12) {
    normalize3_array(row1.data());
  }
  rows[1] = row1;
  // The final sign pass makes the frame independent of the sign choices made by the eigen solver.
  for (auto& row : rows) {
    canonicalize_axis_sign(row.data());
  }
  return flatten_rotation_rows(rows);
}

// An empty point list returns a default-constructed fit. Otherwise the fit is valid only when the
// points spread on all three world axes.
NativeKuboxEngine::NativeBoxFit NativeKuboxEngine::axis_fit_from_points(const PointList& points) {
  NativeBoxFit fit;
  if (points.empty()) {
    return fit;
  }
  fit.rotation = kIdentityRotation;
  fit.bounds = oriented_bounds(points, fit.rotation);
  fit.volume = fit_volume(fit.bounds);
  fit.valid = fit.volume > 0.0;
  return fit;
}

NativeKuboxEngine::NativeBoxFit NativeKuboxEngine::box_fit_from_points(const PointList& points,
                                                                       bool tilted) {
  // Points that are planar in their own principal frame have zero thickness and zero volume. They
  // fall back to the axis-aligned fit, which has positive volume when the plane is tilted.
  if (tilted && recenter_points_have_area(points)) {
    NativeBoxFit fit;
    fit.rotation = pca_rotation_rows(points, kIdentityRotation);
    fit.bounds = oriented_bounds(points, fit.rotation);
    fit.volume = fit_volume(fit.bounds);
    fit.valid = fit.volume > 0.0;
    if (fit.valid) {
      return fit;
    }
  }
  return axis_fit_from_points(points);
}

bool NativeKuboxEngine::finite_point3(const std::vector<double>& point) {
  return point.size() == 3 && std::isfinite(point[0]) && std::isfinite(point[1]) &&
         std::isfinite(point[2]);
}

// The check is inclusive at both bounds, and a NaN coordinate counts as outside. It expects 3, 6
// and 9 values.
bool NativeKuboxEngine::point_in_oriented_bounds_quarn(const std::vector<double>& point,
                                                       const std::vector<double>& bounds,
                                                       const std::vector<double>& rotation) {
  for (int k = 0; k < 3; ++k) {
    const double local = dot3_array(rotation.data() + 3 * k, point.data());
    if (!std::isfinite(local) || local < bounds[k] || local > bounds[k + 3]) {
      return false;
    }
  }
  return true;
}

// Collects the vertices of each tet whose centroid lies in the box. A vertex shared by several
// tets is pushed once per tet, which weights the covariance. Mismatched shapes give an empty list.
NativeKuboxEngine::PointList NativeKuboxEngine::recenter_points_from_tets(
    const DoubleRows& vertices, const SizeRows& voxels, const DoubleRows& centroids,
    const std::vector<double>& bounds, const std::vector<double>& rotation) {
  PointList points;
  if (bounds.size() != 6 || rotation.size() != 9 || centroids.size() != voxels.size()) {
    return points;
  }
  points.reserve(4 * voxels.size());
  for (std::size_t t = 0; t < voxels.size(); ++t) {
    if (!finite_point3(centroids[t]) ||
        !point_in_oriented_bounds_quarn(centroids[t], bounds, rotation)) {
      continue;
    }
    for (std::size_t index : voxels[t]) {
      if (index < vertices.size() && finite_point3(vertices[index])) {
        const std::vector<double>& v = vertices[index];
        points.push_back({v[0], v[1], v[2]});
      }
    }
  }
  return points;
}

// Keeps the box's widths and moves each axis center onto the midpoint of the points' spread in the
// new frame. For example, bounds [0, 2] and spread [3, 4] shift by 2.5, giving [2.5, 4.5].
NativeKuboxEngine::RecenterCandidate NativeKuboxEngine::recenter_candidate_from_points(
    std::size_t bbox_idx, const std::vector<double>& bounds, const std::vector<double>& rotation,
    const PointList& points) {
  RecenterCandidate candidate;
  candidate.bbox_idx = bbox_idx;
  if (bounds.size() != 6 || rotation.size() != 9 || !recenter_points_have_area(points)) {
    return candidate;
  }
  std::vector<double> frame = pca_rotation_rows(points, rotation);
  const std::vector<double> spread = oriented_bounds(points, frame);
  std::vector<double> shifted(6);
  for (int k = 0; k < 3; ++k) {
    const double center = (spread[k] + spread[k + 3]) * 0.5;
    const double current_center = (bounds[k] + bounds[k + 3]) * 0.5;
    const double shift = center - current_center;
    shifted[k] = bounds[k] + shift;
    shifted[k + 3] = bounds[k + 3] + shift;
    // One non-finite or near-zero axis leaves the candidate invalid, carrying only bbox_idx.
    if (!std::isfinite(shifted[k]) || !std::isfinite(shifted[k + 3]) ||
        !(shifted[k + 3] - shifted[k] > 1e-9)) {
      return candidate;
    }
  }
  candidate.valid = true;
  candidate.bounds = std::move(shifted);
  candidate.rotation = std::move(frame);
  return candidate;
}

NativeKuboxEngine::RecenterCandidate NativeKuboxEngine::recenter_candidate_for_bbox(
    std::size_t bbox_idx) const {
  RecenterCandidate candidate;
  candidate.bbox_idx = bbox_idx;
  // When recentering is off or the index is out of range, the candidate is invalid and carries
  // only its index.
  if (!native_recenter_enabled_ || bbox_idx >= state_->num_boxes()) {
    return candidate;
  }
  const auto [bounds, rotation] = state_->bbox_params(bbox_idx);
  const PointList points =
      recenter_points_from_tets(vertices_, voxels_, centroids_, bounds, rotation);
  return recenter_candidate_from_points(bbox_idx, bounds, rotation, points);
}

}  // namespace kubox_quarn
