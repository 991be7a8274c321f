// Box fitting: axis-aligned and principal-axis boxes around point lists,
// and the mesh-wide volume and centroids.
#include <algorithm>
#include <array>
#include <cmath>
#include <limits>
#include <stdexcept>
#include <vector>

#include "quarn/kubox_native_core.h"
#include "quarn/engine/internal.h"

namespace kubox_native {

double dot3(const Point3& left, const Point3& right) {
    return left.x * right.x + left.y * right.y + left.z * right.z;
}

Point3 cross3(const Point3& left, const Point3& right) {
    return {left.y * right.z - left.z * right.y, left.z * right.x - left.x * right.z,
            left.x * right.y - left.y * right.x};
}

// Returns false and leaves value unchanged when the length is not finite or is at most 1e-12.
bool normalize3(Point3& value) {
    const double norm = std::sqrt(dot3(value, value));
    if (!std::isfinite(norm) || norm <= 1e-12) return false;
    value.x /= norm;
    value.y /= norm;
    value.z /= norm;
    return true;
}

// Flips the axis so its largest-magnitude component is positive. On a tie in magnitude, the
// earlier component wins. Example: (0.3, -0.9, 0.1) becomes (-0.3, 0.9, -0.1).
void canonicalize_axis_sign(Point3& axis) {
    const double components[3] = {axis.x, axis.y, axis.z};
    int largest = 0;
    for (int k = 1; k < 3; ++k) {
        if (std::fabs(components[k]) > std::fabs(components[largest])) largest = k;
    }
    if (components[largest] < 0.0) {
        axis.x = -axis.x;
        axis.y = -axis.y;
        axis.z = -axis.z;
    }
}

// Needs more than three points and an extent above 1e-9 on at least two axes. Example: any number
// of points on a line along x gives one axis, so the result is false.
bool points_have_area(const std::vector<Point3>& points) {
    if (points.size() <= 3) return false;
    Point3 lo = points.front();
    Point3 hi = points.front();
    for (const Point3& p : points) {
        lo.x = std::min(lo.x, p.x);
        lo.y = std::min(lo.y, p.y);
        lo.z = std::min(lo.z, p.z);
        hi.x = std::max(hi.x, p.x);
        hi.y = std::max(hi.y, p.y);
        hi.z = std::max(hi.z, p.z);
    }
    int axes = 0;
    if (hi.x - lo.x > 1e-9) ++axes;
    if (hi.y - lo.y > 1e-9) ++axes;
    if (hi.z - lo.z > 1e-9) ++axes;
    return axes >= 2;
}

namespace {

RotationRows identity_rows() { return {Point3{1, 0, 0}, Point3{0, 1, 0}, Point3{0, 0, 1}}; }

}  // namespace

// Computes the mean and the population covariance (divided by n). Jacobi rotations then
// diagonalise the covariance, and the rotation rows are ordered by decreasing variance. Flat or
// too-small point sets get the identity.
RotationRows pca_rotation_rows(const std::vector<Point3>& points) {
    if (!points_have_area(points)) return identity_rows();
    const double inv_n = 1.0 / static_cast<double>(points.size());
    double sum[3] = {0.0, 0.0, 0.0};
    for (const Point3& p : points) {
        sum[0] += p.x;
        sum[1] += p.y;
        sum[2] += p.z;
    }
    const double mean[3] = {sum[0] * inv_n, sum[1] * inv_n, sum[2] * inv_n};
    double a[3][3] = {{0, 0, 0}, {0, 0, 0}, {0, 0, 0}};
    for (const Point3& p : points) {
        const double d[3] = {p.x - mean[0], p.y - mean[1], p.z - mean[2]};
        a[0][0] += d[0] * d[0] * inv_n;
        a[0][1] += d[0] * d[1] * inv_n;
        a[0][2] += d[0] * d[2] * inv_n;
        a[1][1] += d[1] * d[1] * inv_n;
        a[1][2] += d[1] * d[2] * inv_n;
        a[2][2] += d[2] * d[2] * inv_n;
    }
    a[1][0] = a[0][1];
    a[2][0] = a[0][2];
    a[2][1] = a[1][2];

    double v[3][3] = {{1, 0, 0}, {0, 1, 0}, {0, 0, 1}};
    // At most 32 Jacobi rotations, each aimed at the largest off-diagonal entry. The loop stops
    // early once every off-diagonal entry is below 1e-12.
    for (int rotation = 0; rotation < 32; ++rotation) {
        int p = 0;
        int q = 1;
        double max_offdiag = std::fabs(a[0][1]);
        if (std::fabs(a[0][2]) > max_offdiag) {
            p = 0;
            q = 2;
            max_offdiag = std::fabs(a[0][2]);
        }
        if (std::fabs(a[1][2]) > max_offdiag) {
            p = 1;
            q = 2;
            max_offdiag = std::fabs(a[1][2]);
        }
        if (max_offdiag < 1e-12) break;
        // This angle makes the rotated a[p][q] exactly zero: cs(app - aqq) + (c² - s²)apq vanishes
        // when tan 2φ = 2apq / (aqq - app).
        const double phi = 0.5 * std::atan2(2.0 * a[p][q], a[q][q] - a[p][p]);
        const double c = std::cos(phi);
        const double s = std::sin(phi);
        for (int k = 0; k < 3; ++k) {
            const double apk = a[p][k];
            const double aqk = a[q][k];
            a[p][k] = c * apk - s * aqk;
            a[q][k] = s * apk + c * aqk;
        }
        // The row update followed by this column update forms R A Rᵀ, keeping a symmetric.
        for (int k = 0; k < 3; ++k) {
            const double akp = a[k][p];
            const double akq = a[k][q];
            a[k][p] = c * akp - s * akq;
            a[k][q] = s * akp + c * akq;
        }
        // v accumulates the rotations, so its columns become the eigenvectors matching a's
        // diagonal.
        for (int k = 0; k < 3; ++k) {
            const double vkp = v[k][p];
            const double vkq = v[k][q];
            v[k][p] = c * vkp - s * vkq;
            v[k][q] = s * vkp + c * vkq;
        }
    }
    std::array<int, 3> order = {0, 1, 2};
    // Sorts by the diagonal (the variances), largest first. Equal variances keep their axis order.
    std::stable_sort(order.begin(), order.end(),
                     [&](int left, int right) { return a[left][left] > a[right][right]; });
    RotationRows rows;
    for (int r = 0; r < 3; ++r) {
        // Column order[r] of v becomes row r.
        rows[r] = {v[0][order[r]], v[1][order[r]], v[2][order[r]]};
    }
    for (int r = 0; r < 3; ++r) {
        if (!normalize3(rows[r])) return identity_rows();
        canonicalize_axis_sign(rows[r]);
    }
    // Rebuilds row 2 as row0 × row1 and row 1 as row2 × row0. This makes the rows orthonormal even
    // after the earlier independent sign flips.
    rows[2] = cross3(rows[0], rows[1]);
    if (!normalize3(rows[2])) return identity_rows();
    rows[1] = cross3(rows[2], rows[0]);
    normalize3(rows[1]);
    canonicalize_axis_sign(rows[0]);
    canonicalize_axis_sign(rows[1]);
    canonicalize_axis_sign(rows[2]);
    return rows;
}

std::vector<double> flatten_rotation_rows(const RotationRows& rows) {
    return {rows[0].x, rows[0].y, rows[0].z, rows[1].x, rows[1].y,
            rows[1].z, rows[2].x, rows[2].y, rows[2].z};
}

// Volume is the product of the extents. It is 0 unless there are exactly six bounds and every max
// exceeds its min; a NaN bound also fails the < test.
double bbox_volume_row(const std::vector<double>& bounds) {
    if (bounds.size() != 6) return 0.0;
    for (int k = 0; k < 3; ++k) {
        if (!(bounds[k] < bounds[k + 3])) return 0.0;
    }
    return ((bounds[3] - bounds[0]) * (bounds[4] - bounds[1])) * (bounds[5] - bounds[2]);
}

// An empty list returns the default fit: empty bounds and rotation, volume 0, invalid. A flat
// point set gets real bounds but stays invalid because its volume is 0.
BoxFit axis_fit_from_points(const std::vector<Point3>& points) {
    BoxFit fit;
    if (points.empty()) return fit;
    Point3 lo = points.front();
    Point3 hi = points.front();
    for (const Point3& p : points) {
        lo.x = std::min(lo.x, p.x);
        lo.y = std::min(lo.y, p.y);
        lo.z = std::min(lo.z, p.z);
        hi.x = std::max(hi.x, p.x);
        hi.y = std::max(hi.y, p.y);
        hi.z = std::max(hi.z, p.z);
    }
    fit.bounds = {lo.x, lo.y, lo.z, hi.x, hi.y, hi.z};
    fit.rotation = {1, 0, 0, 0, 1, 0, 0, 0, 1};
    fit.volume = bbox_volume_row(fit.bounds);
    fit.valid = fit.volume > 0.0;
    return fit;
}

BoxFit box_fit_from_points(const std::vector<Point3>& points, bool tilted) {
    // Unless the tilted fit is asked for and the points span at least two axes, the box stays
    // axis-aligned.
    if (!tilted || !points_have_area(points)) return axis_fit_from_points(points);
    const RotationRows rows = pca_rotation_rows(points);
    const double inf = std::numeric_limits<double>::infinity();
    double lo[3] = {inf, inf, inf};
    double hi[3] = {-inf, -inf, -inf};
    for (const Point3& p : points) {
        for (int k = 0; k < 3; ++k) {
            // Bounds are taken in the rotated frame (row · p), not in world coordinates.
            const double local = dot3(rows[k], p);
            lo[k] = std::min(lo[k], local);
            hi[k] = std::max(hi[k], local);
        }
    }
    BoxFit fit;
    fit.bounds = {lo[0], lo[1], lo[2], hi[0], hi[1], hi[2]};
    fit.rotation = flatten_rotation_rows(rows);
    fit.volume = bbox_volume_row(fit.bounds);
    fit.valid = fit.volume > 0.0;
    if (fit.valid) return fit;
    // A tilted box with zero volume falls back to the axis-aligned fit.
    return axis_fit_from_points(points);
}

// Sums the tetrahedron volumes. Returns 1.0 when there are no tetrahedra or the total is not
// positive, so the result is always positive. Throws when the native volume call fails, for
// example on an out-of-range vertex index.
double tetra_volume_sum(const GmshMesh& mesh) {
    const std::size_t n_voxels = mesh.voxels.size() / 4;
    if (n_voxels == 0) return 1.0;
    std::vector<double> volumes(n_voxels, 0.0);
    if (kubox_native_tetra_volumes(mesh.vertices.data(), mesh.vertices.size() / 3,
                                   mesh.voxels.data(), n_voxels, volumes.data()) == 0) {
        throw std::runtime_error("failed to compute tetra volumes");
    }
    double total = 0.0;
    for (const double volume : volumes) total += volume;
    return total > 0.0 ? total : 1.0;
}

std::vector<double> tetra_centroids(const GmshMesh& mesh) {
    const std::size_t n_voxels = mesh.voxels.size() / 4;
    std::vector<double> centroids(3 * n_voxels, 0.0);
    // No tetrahedra returns an empty vector without calling the native routine.
    if (n_voxels == 0) return centroids;
    if (kubox_native_tetra_centroids(mesh.vertices.data(), mesh.vertices.size() / 3,
                                     mesh.voxels.data(), n_voxels, centroids.data()) == 0) {
        throw std::runtime_error("failed to compute tetra centroids");
    }
    return centroids;
}

}  // namespace kubox_native
