/*
 * Measures how much of a tetrahedral mesh lies inside a set of convex boxes and derives coverage
 * and overlap ratios from it. TetClippingStateQuarn converts and measures the mesh once in its
 * constructor. Each query turns boxes, given as bounds plus a rotation or as corner point lists,
 * into ConvexInfoQuarn pieces and passes them with the stored tetrahedra to the precomputed
 * functions. Those clip every tetrahedron against the boxes whose bounding boxes touch it and sum
 * the covered volume; for metrics they also take the union volume of all boxes and each box's
 * total overlap with the mesh.
 */
#include "quarn/module/kernels/tet_clipping.h"

#include <algorithm>
#include <numeric>
#include <stdexcept>
#include <utility>

namespace kubox_quarn {

namespace {

// Boxes whose summed overlap with the mesh is at most this are left out of MOV, which divides by
// that overlap. A box of volume 1 overlapping by 1e-12 would otherwise contribute about 1e12.
constexpr double kMovMinIntersection = 1e-10;

void require_positive_surface_volume(double surface_volume) {
    if (surface_volume <= 0.0) throw std::runtime_error("surface_volume must be positive");
}

// The part of tetrahedron t inside the union of the boxes, with each
// box-tetrahedron intersection reported to `on_piece` (box index, volume).
// A piece of the tetrahedron never measures more than the tetrahedron.
template <class OnPiece>
double clip_tetrahedron(const ConvexInfoQuarn& tet_info, double tet_volume,
                        const std::vector<ConvexInfoQuarn>& box_infos, OnPiece&& on_piece) {
    // Only boxes whose axis-aligned bounds overlap the tetrahedron's are measured; if none does,
    // the tetrahedron contributes 0 and on_piece is never called.
    std::vector<std::size_t> candidates;
    for (std::size_t b = 0; b < box_infos.size(); ++b) {
        if (aabb_overlap_quarn(tet_info, box_infos[b])) candidates.push_back(b);
    }
    if (candidates.empty()) return 0.0;
    SingleVolumeCache cache;
    for (std::size_t b : candidates) {
        // Each pairwise volume is clamped to the tetrahedron's volume and cached under the box
        // index. The union below then reuses it as that box's single term instead of measuring the
        // same intersection again.
        const double x = std::min(tet_volume,
                                  intersection_volume_infos_quarn({&tet_info, &box_infos[b]}));
        cache[b] = x;
        on_piece(b, x);
    }
    // The union of the candidate boxes is taken inside the tetrahedron, which is passed as the
    // base piece, so space shared by overlapping boxes counts once.
    const double covered = union_volume_indices_quarn(box_infos, candidates, &tet_info, &cache);
    return std::min(tet_volume, covered);
}

}  // namespace

std::vector<Vec3> vertices_to_vec3_quarn(const std::vector<std::vector<double>>& vertices) {
    std::vector<Vec3> points;
    points.reserve(vertices.size());
    for (const auto& row : vertices) {
        // Rows are copied in order, so point i matches input row i.
        if (row.size() != 3) throw std::runtime_error("vertices rows must have width 3");
        points.push_back({row[0], row[1], row[2]});
    }
    return points;
}

std::vector<std::array<std::size_t, 4>> voxels_to_array4_quarn(
    const std::vector<std::vector<std::uint64_t>>& voxels, std::size_t vertex_count) {
    std::vector<std::array<std::size_t, 4>> out;
    out.reserve(voxels.size());
    for (const auto& row : voxels) {
        if (row.size() != 4) throw std::runtime_error("voxels must be tetrahedron index rows");
        std::array<std::size_t, 4> quad{};
        for (int i = 0; i < 4; ++i) {
            // Each index is checked against the vertex count before the cast, so no tetrahedron
            // refers past the point list.
            if (row[i] >= vertex_count) throw std::runtime_error("voxel index is out of range");
            quad[i] = static_cast<std::size_t>(row[i]);
        }
        out.push_back(quad);
    }
    return out;
}

ClippingMetrics tet_clipping_metrics_from_precomputed_quarn(
    const std::vector<ConvexInfoQuarn>& tet_infos, const std::vector<double>& tet_volumes,
    const std::vector<ConvexInfoQuarn>& box_infos, const std::vector<double>& box_volumes,
    double surface_volume) {
    // Tetrahedra are paired with volumes by position.
    if (tet_infos.size() != tet_volumes.size()) {
        throw std::runtime_error("tet info and volume counts differ");
    }
    const std::size_t n = box_infos.size();
    std::vector<std::size_t> all(n);
    std::iota(all.begin(), all.end(), std::size_t{0});
    // The union over every box, with no base piece and no cache, gives u, the box union volume
    // used by TOV and vIoU.
    const double u = union_volume_indices_quarn(box_infos, all, nullptr, nullptr);

    double tet_volume_sum = 0.0;
    double intersection = 0.0;
    std::vector<double> box_intersections(n, 0.0);
    for (std::size_t t = 0; t < tet_infos.size(); ++t) {
        tet_volume_sum += tet_volumes[t];
        // The callback adds each tetrahedron's overlap with box b into that box's total, so
        // box_intersections[b] ends as the overlap of box b with the whole mesh.
        intersection += clip_tetrahedron(tet_infos[t], tet_volumes[t], box_infos,
                                         [&](std::size_t b, double x) { box_intersections[b] += x; });
    }

    double mov = 0.0;
    for (std::size_t b = 0; b < n; ++b) {
        const double x = box_intersections[b];
        if (x > kMovMinIntersection) {
            // MOV is the largest ratio of a box's volume outside the mesh to its volume inside: a
            // box of volume 2 overlapping by 0.5 gives (2 - 0.5) / 0.5 = 3. The outside part is
            // floored at 0 when the measured overlap exceeds the stated volume.
            mov = std::max(mov, std::max(box_volumes[b] - x, 0.0) / x);
        }
    }
    double box_volume_sum = 0.0;
    for (double v : box_volumes) box_volume_sum += v;

    const double s = surface_volume;
    const double covered = intersection / s;
    // With s = 10 and u = 12, an intersection of 9.95 gives covered 0.995 and tov (12 - 10) / 10 =
    // 0.2. An intersection of 8 gives covered 0.8 and tov (12 - 8) / 10 = 0.4. The first branch is
    // not floored, so a union smaller than s gives a negative value.
    const double tov = covered >= 0.99 ? (u - s) / s : std::max(u - intersection, 0.0) / s;
    const double iou_denominator = s + u - intersection;
    // With the same s and u and an intersection of 8, vIoU is 8 / (10 + 12 - 8), about 0.571; a
    // non-positive denominator gives 0 instead of a division.
    const double viou = iou_denominator <= 0.0 ? 0.0 : intersection / iou_denominator;

    return ClippingMetrics{
        {"num_box", static_cast<double>(n)},
        {"BVS", box_volume_sum / s},
        {"MOV", mov},
        {"Covered", covered},
        {"TOV", tov},
        {"vIoU", viou},
        {"tet_volume_sum", tet_volume_sum},
        {"surface_volume", s},
        {"box_union_volume", u},
        {"shape_box_union_intersection", intersection},
    };
}

double tet_clipping_covered_from_precomputed_quarn(const std::vector<ConvexInfoQuarn>& tet_infos,
                                                   const std::vector<double>& tet_volumes,
                                                   const std::vector<ConvexInfoQuarn>& box_infos,
                                                   double surface_volume) {
    require_positive_surface_volume(surface_volume);
    // The surface volume is validated even when there is nothing to clip; with no boxes or no
    // tetrahedra nothing is covered.
    if (box_infos.empty() || tet_infos.empty()) return 0.0;
    double intersection = 0.0;
    for (std::size_t t = 0; t < tet_infos.size(); ++t) {
        intersection += clip_tetrahedron(tet_infos[t], tet_volumes[t], box_infos,
                                         [](std::size_t, double) {});
    }
    return intersection / surface_volume;
}

void check_box_vertex_list_quarn(std::size_t box_count, std::size_t max_boxes) {
    if (box_count == 0) throw std::runtime_error("box_vertices must not be empty");
    if (box_count > max_boxes) throw std::runtime_error("box count exceeds max_boxes");
}

TetClippingStateQuarn::TetClippingStateQuarn(const std::vector<std::vector<double>>& vertices,
                                             const std::vector<std::vector<std::uint64_t>>& voxels,
                                             double surface_volume)
    : surface_volume_(surface_volume) {
    // The surface volume is checked before the mesh is converted, so a bad value fails first.
    // Conversion then rejects vertex rows that are not of width 3 and voxel rows that are not four
    // in-range indices.
    require_positive_surface_volume(surface_volume);
    const std::vector<Vec3> points = vertices_to_vec3_quarn(vertices);
    const auto quads = voxels_to_array4_quarn(voxels, points.size());
    // Infos and volumes come from one call, so tet_infos_[t] and tet_volumes_[t] describe the same
    // tetrahedron.
    auto measured = tet_infos_and_volumes_quarn(points, quads);
    tet_infos_ = std::move(measured.first);
    tet_volumes_ = std::move(measured.second);
}

namespace {

void check_box_rows(const std::vector<std::vector<double>>& bounds,
                    const std::vector<std::vector<double>>& rotations, std::size_t max_boxes) {
    // Only the count limit and the pairing of bounds with rotations are checked here; the contents
    // of each row are left to the callers and the box constructors.
    if (bounds.size() > max_boxes) throw std::runtime_error("box count exceeds max_boxes");
    if (bounds.size() != rotations.size()) {
        throw std::runtime_error("rotations length must match bounds length");
    }
}

}  // namespace

double TetClippingStateQuarn::covered_for_boxes(const std::vector<std::vector<double>>& bounds,
                                                const std::vector<std::vector<double>>& rotations,
                                                std::size_t max_boxes) const {
    // An empty list returns 0 before the row checks, so rotations are not compared with it;
    // metrics_for_boxes rejects an empty list instead.
    if (bounds.empty()) return 0.0;
    check_box_rows(bounds, rotations, max_boxes);
    std::vector<ConvexInfoQuarn> box_infos;
    box_infos.reserve(bounds.size());
    for (std::size_t b = 0; b < bounds.size(); ++b) {
        box_infos.push_back(convex_info_from_oriented_box_quarn(bounds[b], rotations[b]));
    }
    return tet_clipping_covered_from_precomputed_quarn(tet_infos_, tet_volumes_, box_infos,
                                                       surface_volume_);
}

ClippingMetrics TetClippingStateQuarn::metrics_for_boxes(
    const std::vector<std::vector<double>>& bounds,
    const std::vector<std::vector<double>>& rotations, std::size_t max_boxes) const {
    if (bounds.empty()) throw std::runtime_error("bounds must not be empty");
    check_box_rows(bounds, rotations, max_boxes);
    std::vector<ConvexInfoQuarn> box_infos;
    std::vector<double> box_volumes;
    box_infos.reserve(bounds.size());
    box_volumes.reserve(bounds.size());
    for (std::size_t b = 0; b < bounds.size(); ++b) {
        if (bounds[b].size() != 6) throw std::runtime_error("bbox bounds must have six values");
        // The box volume comes from the unrotated bounds as the product of the three clamped
        // extents, since a rotation does not change volume; extents 2, 1 and 3 give 6.
        box_volumes.push_back(bbox_volume_quarn(bounds[b]));
        box_infos.push_back(convex_info_from_oriented_box_quarn(bounds[b], rotations[b]));
    }
    return tet_clipping_metrics_from_precomputed_quarn(tet_infos_, tet_volumes_, box_infos,
                                                       box_volumes, surface_volume_);
}

ClippingMetrics TetClippingStateQuarn::metrics(
    const std::vector<std::vector<std::vector<double>>>& box_vertices, std::size_t max_boxes,
    const std::optional<std::vector<double>>& box_volumes) const {
    check_box_vertex_list_quarn(box_vertices.size(), max_boxes);
    // Supplied volumes must match the boxes one to one; when they are absent, each box's volume is
    // the convex hull volume of its corners.
    if (box_volumes && box_volumes->size() != box_vertices.size()) {
        throw std::runtime_error("box_volumes length does not match box count");
    }
    std::vector<ConvexInfoQuarn> box_infos;
    std::vector<double> volumes;
    box_infos.reserve(box_vertices.size());
    volumes.reserve(box_vertices.size());
    for (std::size_t b = 0; b < box_vertices.size(); ++b) {
        const std::vector<Vec3> points = vertices_to_vec3_quarn(box_vertices[b]);
        volumes.push_back(box_volumes ? (*box_volumes)[b] : convex_hull_volume_quarn(points));
        // The piece is built from the same corner points whose hull gave the volume; a flat point
        // set is marked empty and measures 0 against every tetrahedron.
        box_infos.push_back(convex_info_from_points_quarn(points));
    }
    return tet_clipping_metrics_from_precomputed_quarn(tet_infos_, tet_volumes_, box_infos,
                                                       volumes, surface_volume_);
}

}  // namespace kubox_quarn
