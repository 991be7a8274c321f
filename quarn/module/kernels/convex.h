// Convex polyhedra in double precision, without the solid library: pieces
// described by bounding half-spaces plus an axis-aligned bounding box, their
// volumes, the volume of the intersection of several pieces and the volume
// of the union of many pieces by inclusion-exclusion.  Every decision about
// equal points, points on a plane or points inside a piece uses the fixed
// tolerances documented beside each function.
#pragma once

#include <array>
#include <cstddef>
#include <unordered_map>
#include <utility>
#include <vector>

namespace kubox_quarn {

using Vec3 = std::array<double, 3>;
// a x + b y + c z + d <= 0; (a, b, c) is the outward normal.
using Plane4 = std::array<double, 4>;

struct ConvexInfoQuarn {
    std::vector<Plane4> planes;
    Vec3 aabb_min{0.0, 0.0, 0.0};
    Vec3 aabb_max{0.0, 0.0, 0.0};
    // A flat point set (fewer than 4 hull planes, or a hull of zero volume)
    // encloses nothing.  Its planes would otherwise describe an unbounded
    // half-space or slab, so such a piece is marked empty and measures 0 in
    // every intersection.
    bool empty = false;
};

// Maps a piece index to the precomputed volume of that one piece
// (intersected with the base piece when one is used).
using SingleVolumeCache = std::unordered_map<std::size_t, double>;

// Small vector helpers.
Vec3 cross3_quarn(const Vec3& a, const Vec3& b);
double dot3_quarn(const Vec3& a, const Vec3& b);
Vec3 sub3_quarn(const Vec3& a, const Vec3& b);
double norm3_quarn(const Vec3& a);
Vec3 normalize3_quarn(const Vec3& a);
// Cofactor expansion along the first row.
double determinant3_quarn(const std::array<Vec3, 3>& m);
// Cramer's rule; false when |det| <= 1e-12.
bool solve_3x3_quarn(const std::array<Vec3, 3>& m, const Vec3& rhs, Vec3& out);
Vec3 centroid3_quarn(const std::vector<Vec3>& points);
double tet_volume_quarn(const Vec3& p0, const Vec3& p1, const Vec3& p2, const Vec3& p3);
// Product of max(max - min, 0) over the three axes of a bounds row of 6.
double bbox_volume_quarn(const std::vector<double>& row);
// R transposed times the point (rows of R are the box axes).
Vec3 transform_local_point_quarn(const Vec3& point, const std::array<double, 9>& rot);

// Values with magnitude < 5e-9 are compared as 0.
double clean_key_float_quarn(double value);
bool points_close_quarn(const Vec3& a, const Vec3& b, double tol);
bool planes_close_quarn(const Plane4& a, const Plane4& b);
bool aabb_overlap_quarn(const ConvexInfoQuarn& a, const ConvexInfoQuarn& b);
bool all_aabb_overlap_quarn(const std::vector<const ConvexInfoQuarn*>& infos);

void dedupe_points_quarn(std::vector<Vec3>& points, double tol);
void push_unique_plane_quarn(std::vector<Plane4>& planes, const Plane4& candidate);

std::vector<Plane4> convex_hull_planes_quarn(const std::vector<Vec3>& points);
std::vector<Vec3> halfspace_vertices_quarn(const std::vector<Plane4>& planes, double tol = 1e-9);
double convex_volume_from_planes_and_points_quarn(const std::vector<Plane4>& planes,
                                                  const std::vector<Vec3>& points);
double convex_volume_from_planes_quarn(const std::vector<Plane4>& planes);
double convex_hull_volume_quarn(const std::vector<Vec3>& points);

ConvexInfoQuarn convex_info_from_points_quarn(const std::vector<Vec3>& points);
std::array<Vec3, 8> oriented_box_vertices_quarn(const std::array<double, 6>& bounds,
                                                const std::array<double, 9>& rot);
ConvexInfoQuarn convex_info_from_oriented_box_quarn(const std::vector<double>& bounds,
                                                    const std::vector<double>& rotation);
std::pair<std::vector<ConvexInfoQuarn>, std::vector<double>> tet_infos_and_volumes_quarn(
    const std::vector<Vec3>& vertices, const std::vector<std::array<std::size_t, 4>>& voxels);

double intersection_volume_infos_quarn(const std::vector<const ConvexInfoQuarn*>& infos);
std::vector<std::vector<std::size_t>> overlap_components_quarn(
    const std::vector<ConvexInfoQuarn>& infos, const std::vector<std::size_t>& indices);
double union_volume_indices_inclusion_quarn(const std::vector<ConvexInfoQuarn>& box_infos,
                                            const std::vector<std::size_t>& indices,
                                            const ConvexInfoQuarn* base_info,
                                            const SingleVolumeCache* single_cache);
double union_volume_indices_quarn(const std::vector<ConvexInfoQuarn>& box_infos,
                                  const std::vector<std::size_t>& indices,
                                  const ConvexInfoQuarn* base_info,
                                  const SingleVolumeCache* single_cache);

}  // namespace kubox_quarn
