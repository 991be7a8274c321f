/*
 * Convex-polyhedron geometry for overlap and union volumes. ConvexInfoQuarn bundles a polyhedron's
 * planes, which hold n·p + d ≤ 0 for inside points, its axis-aligned bounds and an empty flag.
 * Hull planes are found by testing every point triple, vertices of a plane set by solving every
 * plane triple, and volume by fanning each face into tetrahedra. Intersection merges the plane
 * lists of its pieces. Union volume first splits pieces into groups whose bounds chain-overlap,
 * then runs inclusion-exclusion within each group. Costs grow cubically in point or plane count
 * per call, and every tolerance is a fixed constant.
 */
#include "quarn/module/kernels/convex.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <stdexcept>

namespace kubox_quarn {

namespace {

// kCleanEps zeroes tiny coordinates before points are compared. kPointTol merges near-equal
// points, and kPlaneTol merges near-equal planes. kNormalEps rejects degenerate normals and axes,
// kInsideTol is the on-plane or inside slack, and kDetEps rejects singular plane triples.
// kAabbSlack loosens bounds tests, and kMaxInclusionPieces caps one inclusion-exclusion run.
constexpr double kCleanEps = 5e-9;
constexpr double kPointTol = 1e-10;
constexpr double kPlaneTol = 1e-6;
constexpr double kNormalEps = 1e-12;
constexpr double kInsideTol = 1e-9;
constexpr double kDetEps = 1e-12;
constexpr double kAabbSlack = 1e-12;
constexpr std::size_t kMaxInclusionPieces = 63;

// Running intersection of bounding boxes.
struct AabbRange {
    Vec3 lo;
    Vec3 hi;
};

AabbRange aabb_of(const ConvexInfoQuarn& info) { return {info.aabb_min, info.aabb_max}; }

// Narrows range a by one more piece's bounds. Each axis tightens independently.
AabbRange aabb_intersect(const AabbRange& a, const ConvexInfoQuarn& b) {
    AabbRange out = a;
    for (int i = 0; i < 3; ++i) {
        out.lo[i] = std::max(out.lo[i], b.aabb_min[i]);
        out.hi[i] = std::min(out.hi[i], b.aabb_max[i]);
    }
    return out;
}

// The same test as the intersection's early exit: empty when on some axis
// the largest minimum exceeds the smallest maximum by more than the slack.
bool aabb_range_empty(const AabbRange& r) {
    for (int i = 0; i < 3; ++i) {
        if (r.lo[i] - r.hi[i] > kAabbSlack) return true;
    }
    return false;
}

// Inclusion-exclusion over the subsets of a list of pieces.  The walk adds
// positions in decreasing order (each subset is extended only by positions
// below its smallest one, in increasing order); this pre-order meets the
// subsets in increasing bit-pattern order (bit p for position p), so the
// sum is accumulated in exactly the order of a plain walk over every bit
// pattern.  Subsets whose bounding boxes already miss each other measure
// exactly 0, and so do all their supersets: they are not visited, which
// keeps the cost at the number of subsets that can intersect.
struct InclusionWalk {
    // selected holds positions into indices, not box indices; list is scratch space reused across
    // calls.
    const std::vector<ConvexInfoQuarn>& box_infos;
    const std::vector<std::size_t>& indices;
    const ConvexInfoQuarn* base_info;
    const SingleVolumeCache* single_cache;
    std::vector<std::size_t> selected;  // positions, in decreasing order
    std::vector<const ConvexInfoQuarn*> list;
    double sum = 0.0;

    // A cached single volume is keyed by box index and returned as it stands, without base_info.
    // Every other term is the volume of base_info intersected with the selected pieces. The final
    // sum is therefore the volume of base ∩ union only if the cached values were already
    // intersected with base_info.
    double subset_volume() {
        if (selected.size() == 1 && single_cache != nullptr) {
            const auto found = single_cache->find(indices[selected.front()]);
            if (found != single_cache->end()) return found->second;
        }
        // base_info first, then the selected pieces in position order.
        list.clear();
        if (base_info != nullptr) list.push_back(base_info);
        for (auto it = selected.rbegin(); it != selected.rend(); ++it) {
            list.push_back(&box_infos[indices[*it]]);
        }
        return intersection_volume_infos_quarn(list);
    }

    // The sign follows subset size: odd sizes add, even sizes subtract. For two overlapping pieces
    // at positions 0 and 1, the top level visits {1} and adds |B|, descends to {1,0} and subtracts
    // |A∩B|, then visits {0} and adds |A|.
    void visit(const AabbRange& range) {
        const double volume = subset_volume();
        if (selected.size() % 2 == 1) {
            sum += volume;
        } else {
            sum -= volume;
        }
        // Positions are pushed in decreasing order, so back() is the smallest. Extending only
        // below it generates each subset exactly once.
        const std::size_t smallest = selected.back();
        for (std::size_t q = 0; q < smallest; ++q) {
            const ConvexInfoQuarn& piece = box_infos[indices[q]];
            // An empty piece, or one whose bounds miss the running range, would make the subset
            // and every superset measure 0, so that whole branch is skipped.
            if (piece.empty) continue;
            const AabbRange next = aabb_intersect(range, piece);
            if (aabb_range_empty(next)) continue;
            selected.push_back(q);
            visit(next);
            selected.pop_back();
        }
    }
};

}  // namespace

// Standard cross product.
Vec3 cross3_quarn(const Vec3& a, const Vec3& b) {
    return {a[1] * b[2] - a[2] * b[1], a[2] * b[0] - a[0] * b[2], a[0] * b[1] - a[1] * b[0]};
}

double dot3_quarn(const Vec3& a, const Vec3& b) { return a[0] * b[0] + a[1] * b[1] + a[2] * b[2]; }

Vec3 sub3_quarn(const Vec3& a, const Vec3& b) { return {a[0] - b[0], a[1] - b[1], a[2] - b[2]}; }

// Euclidean length.
double norm3_quarn(const Vec3& a) { return std::sqrt(dot3_quarn(a, a)); }

Vec3 normalize3_quarn(const Vec3& a) {
    // A zero-length input divides by zero; callers check against kNormalEps before normalizing.
    const double n = norm3_quarn(a);
    return {a[0] / n, a[1] / n, a[2] / n};
}

double determinant3_quarn(const std::array<Vec3, 3>& m) {
    return m[0][0] * (m[1][1] * m[2][2] - m[1][2] * m[2][1]) -
           m[0][1] * (m[1][0] * m[2][2] - m[1][2] * m[2][0]) +
           m[0][2] * (m[1][0] * m[2][1] - m[1][1] * m[2][0]);
}

// Cramer's rule: each unknown is the determinant with that column replaced by rhs, divided by det.
// The !(… > …) form also rejects a NaN determinant.
bool solve_3x3_quarn(const std::array<Vec3, 3>& m, const Vec3& rhs, Vec3& out) {
    const double det = determinant3_quarn(m);
    if (!(std::fabs(det) > kDetEps)) return false;
    for (int col = 0; col < 3; ++col) {
        std::array<Vec3, 3> replaced = m;
        for (int row = 0; row < 3; ++row) replaced[row][col] = rhs[row];
        out[col] = determinant3_quarn(replaced) / det;
    }
    return true;
}

// The arithmetic mean of the points.
Vec3 centroid3_quarn(const std::vector<Vec3>& points) {
    Vec3 sum{0.0, 0.0, 0.0};
    for (const Vec3& p : points) {
        sum[0] += p[0];
        sum[1] += p[1];
        sum[2] += p[2];
    }
    const double inv = 1.0 / static_cast<double>(points.size());
    return {sum[0] * inv, sum[1] * inv, sum[2] * inv};
}

// |a · (b × c)| / 6. For example, (0,0,0), (1,0,0), (0,1,0), (0,0,1) give 1/6.
double tet_volume_quarn(const Vec3& p0, const Vec3& p1, const Vec3& p2, const Vec3& p3) {
    const Vec3 a = sub3_quarn(p1, p0);
    const Vec3 b = sub3_quarn(p2, p0);
    const Vec3 c = sub3_quarn(p3, p0);
    return std::fabs(dot3_quarn(a, cross3_quarn(b, c))) / 6.0;
}

// Negative extents are clamped to 0 per axis. For example, [0,0,0, 2,3,-1] gives 2 * 3 * 0 = 0.
// The row must hold at least six values.
double bbox_volume_quarn(const std::vector<double>& row) {
    double volume = 1.0;
    for (int i = 0; i < 3; ++i) volume *= std::max(row[i + 3] - row[i], 0.0);
    return volume;
}

// Sums point[axis] times rotation row axis, mapping box-frame coordinates to world coordinates
// with the rows as axes. This matches the box mesh builder.
Vec3 transform_local_point_quarn(const Vec3& point, const std::array<double, 9>& rot) {
    Vec3 out{0.0, 0.0, 0.0};
    for (int axis = 0; axis < 3; ++axis) {
        for (int k = 0; k < 3; ++k) out[k] += point[axis] * rot[axis * 3 + k];
    }
    return out;
}

// Values with magnitude below 5e-9 become exactly 0.
double clean_key_float_quarn(double value) { return std::fabs(value) < kCleanEps ? 0.0 : value; }

// Compares after cleaning each coordinate. A NaN component fails the test, so NaN points are never
// merged.
bool points_close_quarn(const Vec3& a, const Vec3& b, double tol) {
    for (int i = 0; i < 3; ++i) {
        if (!(std::fabs(clean_key_float_quarn(a[i]) - clean_key_float_quarn(b[i])) <= tol)) {
            return false;
        }
    }
    return true;
}

// Compares all four components raw, with no normalization. The same plane with its orientation
// reversed counts as different.
bool planes_close_quarn(const Plane4& a, const Plane4& b) {
    for (int i = 0; i < 4; ++i) {
        if (!(std::fabs(a[i] - b[i]) <= kPlaneTol)) return false;
    }
    return true;
}

bool aabb_overlap_quarn(const ConvexInfoQuarn& a, const ConvexInfoQuarn& b) {
    for (int i = 0; i < 3; ++i) {
        // Bounds that touch within kAabbSlack count as overlapping.
        if (!(a.aabb_min[i] <= b.aabb_max[i] + kAabbSlack)) return false;
        if (!(b.aabb_min[i] <= a.aabb_max[i] + kAabbSlack)) return false;
    }
    return true;
}

// An empty list counts as overlapping. Otherwise it intersects all the bounds and applies the same
// emptiness test as the inclusion walk.
bool all_aabb_overlap_quarn(const std::vector<const ConvexInfoQuarn*>& infos) {
    if (infos.empty()) return true;
    AabbRange range = aabb_of(*infos.front());
    for (std::size_t i = 1; i < infos.size(); ++i) range = aabb_intersect(range, *infos[i]);
    return !aabb_range_empty(range);
}

// Keeps the first of each near-duplicate group and preserves order, at quadratic cost. The
// closeness test is not transitive, so a chain of points each within tol of the next can keep more
// than one.
void dedupe_points_quarn(std::vector<Vec3>& points, double tol) {
    std::vector<Vec3> kept;
    kept.reserve(points.size());
    for (const Vec3& p : points) {
        bool duplicate = false;
        for (const Vec3& q : kept) {
            if (points_close_quarn(p, q, tol)) {
                duplicate = true;
                break;
            }
        }
        if (!duplicate) kept.push_back(p);
    }
    points.swap(kept);
}

// Linear search; the first near-equal plane wins and the candidate is dropped.
void push_unique_plane_quarn(std::vector<Plane4>& planes, const Plane4& candidate) {
    for (const Plane4& plane : planes) {
        if (planes_close_quarn(plane, candidate)) return;
    }
    planes.push_back(candidate);
}

// Every non-degenerate point triple spans a candidate plane. If all points lie on one side within
// kInsideTol, the plane is kept with its normal pointing away from them. A unit cube's 8 points
// yield exactly 6 planes after merging, since many triples lie on each face.
std::vector<Plane4> convex_hull_planes_quarn(const std::vector<Vec3>& points) {
    std::vector<Plane4> planes;
    const std::size_t n = points.size();
    for (std::size_t i = 0; i < n; ++i) {
        for (std::size_t j = i + 1; j < n; ++j) {
            for (std::size_t k = j + 1; k < n; ++k) {
                Vec3 normal = cross3_quarn(sub3_quarn(points[j], points[i]),
                                           sub3_quarn(points[k], points[i]));
                if (!(norm3_quarn(normal) > kNormalEps)) continue;
                normal = normalize3_quarn(normal);
                const double offset = dot3_quarn(normal, points[i]);
                double largest = -std::numeric_limits<double>::infinity();
                double smallest = std::numeric_limits<double>::infinity();
                for (const Vec3& p : points) {
                    const double distance = dot3_quarn(normal, p) - offset;
                    largest = std::max(largest, distance);
                    smallest = std::min(smallest, distance);
                }
                // If all points lie on the plane, this first branch takes it, so that triple adds
                // only one orientation.
                if (largest <= kInsideTol) {
                    push_unique_plane_quarn(planes, {normal[0], normal[1], normal[2], -offset});
                } else if (smallest >= -kInsideTol) {
                    push_unique_plane_quarn(planes, {-normal[0], -normal[1], -normal[2], offset});
                }
            }
        }
    }
    return planes;
}

namespace {

// Signed plane value: ≤ 0 inside, and equal to the distance when the normal has unit length.
double plane_eval(const Plane4& plane, const Vec3& p) {
    return plane[0] * p[0] + plane[1] * p[1] + plane[2] * p[2] + plane[3];
}

}  // namespace

// Each plane triple with a non-singular system gives one candidate corner, which is kept only if
// it satisfies every plane within tol. Merging is needed because more than three planes can meet
// at one corner, such as a pyramid's apex.
std::vector<Vec3> halfspace_vertices_quarn(const std::vector<Plane4>& planes, double tol) {
    std::vector<Vec3> vertices;
    const std::size_t n = planes.size();
    for (std::size_t i = 0; i < n; ++i) {
        for (std::size_t j = i + 1; j < n; ++j) {
            for (std::size_t k = j + 1; k < n; ++k) {
                const std::array<Vec3, 3> m{Vec3{planes[i][0], planes[i][1], planes[i][2]},
                                            Vec3{planes[j][0], planes[j][1], planes[j][2]},
                                            Vec3{planes[k][0], planes[k][1], planes[k][2]}};
                const Vec3 rhs{-planes[i][3], -planes[j][3], -planes[k][3]};
                Vec3 point{};
                if (!solve_3x3_quarn(m, rhs, point)) continue;
                bool inside = true;
                for (const Plane4& plane : planes) {
                    if (!(plane_eval(plane, point) <= tol)) {
                        inside = false;
                        break;
                    }
                }
                if (inside) vertices.push_back(point);
            }
        }
    }
    dedupe_points_quarn(vertices, kPointTol);
    return vertices;
}

// For each plane, the points within kInsideTol form its face. They are sorted by angle around the
// face centroid in the (u, w) frame, then fanned from the first point. Each triangle adds p0 · (x
// × y) / 6, with x and y swapped if needed so the winding agrees with the outward normal. The
// total is the enclosed volume by the divergence theorem; for a unit cube the six faces sum to 1.
double convex_volume_from_planes_and_points_quarn(const std::vector<Plane4>& planes,
                                                  const std::vector<Vec3>& points) {
    if (planes.empty()) return 0.0;
    double total = 0.0;
    for (const Plane4& plane : planes) {
        const Vec3 normal{plane[0], plane[1], plane[2]};
        std::vector<Vec3> face;
        for (const Vec3& p : points) {
            if (std::fabs(plane_eval(plane, p)) <= kInsideTol) face.push_back(p);
        }
        dedupe_points_quarn(face, kPointTol);
        // Fewer than three points on a plane means it only touches an edge or a vertex, so it
        // bounds no area.
        if (face.size() < 3) continue;
        const Vec3 c = centroid3_quarn(face);
        bool has_axis = false;
        Vec3 u{};
        for (const Vec3& p : face) {
            const Vec3 d = sub3_quarn(p, c);
            const double len = norm3_quarn(d);
            if (len > kNormalEps) {
                u = {d[0] / len, d[1] / len, d[2] / len};
                has_axis = true;
                break;
            }
        }
        if (!has_axis) continue;
        const Vec3 w = cross3_quarn(normal, u);
        std::vector<std::pair<double, Vec3>> sorted;
        sorted.reserve(face.size());
        for (const Vec3& p : face) {
            const Vec3 d = sub3_quarn(p, c);
            sorted.emplace_back(std::atan2(dot3_quarn(d, w), dot3_quarn(d, u)), p);
        }
        std::sort(sorted.begin(), sorted.end(),
                  [](const auto& a, const auto& b) { return a.first < b.first; });
        const Vec3& p0 = sorted.front().second;
        for (std::size_t i = 1; i + 1 < sorted.size(); ++i) {
            Vec3 x = sorted[i].second;
            Vec3 y = sorted[i + 1].second;
            const double orient =
                dot3_quarn(cross3_quarn(sub3_quarn(x, p0), sub3_quarn(y, p0)), normal);
            if (orient < 0.0) std::swap(x, y);
            total += dot3_quarn(p0, cross3_quarn(x, y)) / 6.0;
        }
    }
    // The absolute value makes the result independent of the overall sign of the face sums.
    return std::fabs(total);
}

double convex_volume_from_planes_quarn(const std::vector<Plane4>& planes) {
    // Fewer than four corners means the half-spaces enclose nothing, or only a flat set.
    const std::vector<Vec3> vertices = halfspace_vertices_quarn(planes, kInsideTol);
    if (vertices.size() < 4) return 0.0;
    return convex_volume_from_planes_and_points_quarn(planes, vertices);
}

double convex_hull_volume_quarn(const std::vector<Vec3>& points) {
    if (points.size() < 4) return 0.0;
    // A flat point set has at most its supporting plane (in one or both
    // orientations): it encloses nothing.
    const std::vector<Plane4> planes = convex_hull_planes_quarn(points);
    if (planes.size() < 4) return 0.0;
    return convex_volume_from_planes_and_points_quarn(planes, points);
}

// Throws for fewer than 4 points, or when no point triple gives a hull plane, as with collinear
// points. Bounds come from the raw points. Flat inputs, with under 4 planes or no positive volume,
// are flagged empty instead of throwing.
ConvexInfoQuarn convex_info_from_points_quarn(const std::vector<Vec3>& points) {
    if (points.size() < 4) throw std::runtime_error("convex polyhedron needs at least 4 points");
    ConvexInfoQuarn info;
    info.planes = convex_hull_planes_quarn(points);
    if (info.planes.empty()) throw std::runtime_error("convex polyhedron has no hull planes");
    info.aabb_min = points.front();
    info.aabb_max = points.front();
    for (const Vec3& p : points) {
        for (int i = 0; i < 3; ++i) {
            info.aabb_min[i] = std::min(info.aabb_min[i], p[i]);
            info.aabb_max[i] = std::max(info.aabb_max[i], p[i]);
        }
    }
    if (info.planes.size() < 4 ||
        !(convex_volume_from_planes_and_points_quarn(info.planes, points) > 0.0)) {
        info.empty = true;
    }
    return info;
}

// Corner c takes the maximum bound on an axis when its bit is set: bit 2 for the first axis, bit 1
// for the second, bit 0 for the third. This is the same order the box mesh uses.
std::array<Vec3, 8> oriented_box_vertices_quarn(const std::array<double, 6>& bounds,
                                                const std::array<double, 9>& rot) {
    std::array<Vec3, 8> corners{};
    for (int c = 0; c < 8; ++c) {
        const Vec3 local{(c & 4) ? bounds[3] : bounds[0], (c & 2) ? bounds[4] : bounds[1],
                         (c & 1) ? bounds[5] : bounds[2]};
        corners[c] = transform_local_point_quarn(local, rot);
    }
    return corners;
}

// Each rotation row is normalized into a face normal, and the bounds along that axis become the
// two plane offsets, max on the + side and min on the − side. The empty flag is not set here, and
// the bounds come from the eight transformed corners.
ConvexInfoQuarn convex_info_from_oriented_box_quarn(const std::vector<double>& bounds,
                                                    const std::vector<double>& rotation) {
    if (bounds.size() != 6) throw std::runtime_error("bounds must have six values");
    if (rotation.size() != 9) {
        throw std::runtime_error("rotation must be a flattened 3x3 row-major matrix");
    }
    std::array<double, 6> b{};
    std::copy(bounds.begin(), bounds.end(), b.begin());
    std::array<double, 9> r{};
    std::copy(rotation.begin(), rotation.end(), r.begin());
    const std::array<Vec3, 8> corners = oriented_box_vertices_quarn(b, r);
    ConvexInfoQuarn info;
    info.aabb_min = corners[0];
    info.aabb_max = corners[0];
    for (const Vec3& p : corners) {
        for (int i = 0; i < 3; ++i) {
            info.aabb_min[i] = std::min(info.aabb_min[i], p[i]);
            info.aabb_max[i] = std::max(info.aabb_max[i], p[i]);
        }
    }
    for (int axis = 0; axis < 3; ++axis) {
        const Vec3 row{r[axis * 3], r[axis * 3 + 1], r[axis * 3 + 2]};
        const double len = norm3_quarn(row);
        if (!(len > kNormalEps)) throw std::runtime_error("rotation axis has near-zero length");
        const Vec3 n{row[0] / len, row[1] / len, row[2] / len};
        push_unique_plane_quarn(info.planes, {n[0], n[1], n[2], -b[axis + 3]});
        push_unique_plane_quarn(info.planes, {-n[0], -n[1], -n[2], b[axis]});
    }
    return info;
}

// Vertex indices are used without range checks. Each tetrahedron gets both its plane info and its
// exact volume, in voxel order.
std::pair<std::vector<ConvexInfoQuarn>, std::vector<double>> tet_infos_and_volumes_quarn(
    const std::vector<Vec3>& vertices, const std::vector<std::array<std::size_t, 4>>& voxels) {
    std::pair<std::vector<ConvexInfoQuarn>, std::vector<double>> out;
    out.first.reserve(voxels.size());
    out.second.reserve(voxels.size());
    for (const auto& voxel : voxels) {
        const std::vector<Vec3> points{vertices[voxel[0]], vertices[voxel[1]], vertices[voxel[2]],
                                       vertices[voxel[3]]};
        out.first.push_back(convex_info_from_points_quarn(points));
        out.second.push_back(tet_volume_quarn(points[0], points[1], points[2], points[3]));
    }
    return out;
}

// Returns 0 early for an empty list, any empty piece, or bounds that miss. Otherwise the merged,
// de-duplicated plane lists describe the intersection directly, and their volume is measured.
double intersection_volume_infos_quarn(const std::vector<const ConvexInfoQuarn*>& infos) {
    if (infos.empty()) return 0.0;
    for (const ConvexInfoQuarn* info : infos) {
        if (info->empty) return 0.0;
    }
    if (!all_aabb_overlap_quarn(infos)) return 0.0;
    std::vector<Plane4> planes;
    for (const ConvexInfoQuarn* info : infos) {
        for (const Plane4& plane : info->planes) push_unique_plane_quarn(planes, plane);
    }
    return convex_volume_from_planes_quarn(planes);
}

// Flood fill over the graph of bounds overlaps, using positions internally. Components hold box
// indices in discovery order, and pieces whose bounds overlap only through a chain of others land
// in the same component.
std::vector<std::vector<std::size_t>> overlap_components_quarn(
    const std::vector<ConvexInfoQuarn>& infos, const std::vector<std::size_t>& indices) {
    std::vector<std::vector<std::size_t>> components;
    std::vector<bool> placed(indices.size(), false);
    for (std::size_t start = 0; start < indices.size(); ++start) {
        if (placed[start]) continue;
        placed[start] = true;
        std::vector<std::size_t> component;
        std::vector<std::size_t> stack{start};
        while (!stack.empty()) {
            const std::size_t top = stack.back();
            stack.pop_back();
            component.push_back(indices[top]);
            for (std::size_t other = 0; other < indices.size(); ++other) {
                if (placed[other]) continue;
                if (aabb_overlap_quarn(infos[indices[top]], infos[indices[other]])) {
                    placed[other] = true;
                    stack.push_back(other);
                }
            }
        }
        components.push_back(std::move(component));
    }
    return components;
}

double union_volume_indices_inclusion_quarn(const std::vector<ConvexInfoQuarn>& box_infos,
                                            const std::vector<std::size_t>& indices,
                                            const ConvexInfoQuarn* base_info,
                                            const SingleVolumeCache* single_cache) {
    // The cap is checked before the empty case, and it applies to this one call's index list.
    if (indices.size() > kMaxInclusionPieces) {
        throw std::runtime_error("too many boxes for inclusion-exclusion");
    }
    if (indices.empty()) return 0.0;
    InclusionWalk walk{box_infos, indices, base_info, single_cache, {}, {}, 0.0};
    // When base_info is empty, every piece is prunable, so only cached single volumes contribute
    // to the sum.
    const bool base_empty = base_info != nullptr && base_info->empty;
    for (std::size_t t = 0; t < indices.size(); ++t) {
        const ConvexInfoQuarn& piece = box_infos[indices[t]];
        AabbRange range = aabb_of(piece);
        if (base_info != nullptr) range = aabb_intersect(range, *base_info);
        const bool prunable = piece.empty || base_empty || aabb_range_empty(range);
        if (prunable) {
            // Every subset holding this piece as its largest position
            // measures 0, except a single piece whose volume the caller
            // supplied.
            if (single_cache != nullptr) {
                const auto found = single_cache->find(indices[t]);
                if (found != single_cache->end()) walk.sum += found->second;
            }
            continue;
        }
        // Each t starts the subsets whose largest position is t, and visit extends them only below
        // t.
        walk.selected.assign(1, t);
        walk.visit(range);
    }
    const double sum = walk.sum;
    // Negative totals, which can only come from rounding in the alternating sum, are clamped to 0.
    return sum > 0.0 ? sum : 0.0;
}

double union_volume_indices_quarn(const std::vector<ConvexInfoQuarn>& box_infos,
                                  const std::vector<std::size_t>& indices,
                                  const ConvexInfoQuarn* base_info,
                                  const SingleVolumeCache* single_cache) {
    // Components whose bounds never overlap share no intersection volume, so their unions add. The
    // 63-piece cap then applies to each component separately rather than to the whole list.
    std::vector<std::vector<std::size_t>> components;
    if (indices.size() >= 2) {
        components = overlap_components_quarn(box_infos, indices);
    } else {
        components.push_back(indices);
    }
    // A single component goes through with the original index list, keeping its order.
    if (components.size() == 1) {
        return union_volume_indices_inclusion_quarn(box_infos, indices, base_info, single_cache);
    }
    double sum = 0.0;
    for (const auto& component : components) {
        sum += union_volume_indices_inclusion_quarn(box_infos, component, base_info, single_cache);
    }
    return sum > 0.0 ? sum : 0.0;
}

}  // namespace kubox_quarn
