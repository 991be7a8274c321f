/*
 * Connects box sets to a solid shape held behind the bridge's opaque handle. Double rows from the
 * caller are narrowed to single-precision vertex arrays and 32-bit face indices, and boxes are
 * expanded into eight world-space corners. Each query passes these arrays with the handle to one
 * bridge call and checks the result. KuboxQuarnManifoldBridgeMesh owns the handle for its
 * lifetime, and its searches build on one another: best_axis_action runs the masked batch search,
 * and greedy_axis_refine_segment repeats best_axis_action. The two free functions pass the mesh
 * arrays straight to a single bridge call instead of a handle and report a rejected mesh as NaN.
 */
#include "quarn/module/state/bridge_mesh.h"

#include <cmath>
#include <limits>
#include <stdexcept>

#include "quarn/bridge/manifold_bridge.h"
#include "quarn/module/kernels/action_functions.h"
#include "quarn/module/kernels/box_functions.h"
#include "quarn/module/state/manifold_state.h"

namespace kubox_quarn {

namespace {

// Messages shared by the corner-list, box-parameter and coverage queries, so each bridge entry
// point fails with the same text whichever route reached it.
constexpr const char* kResidualFailed = "Manifold bridge residual volume evaluation failed";
constexpr const char* kPropertiesResidualFailed =
    "Manifold bridge properties residual volume evaluation failed";
constexpr const char* kPairFailed = "Manifold bridge residual volume pair evaluation failed";

// The stateless searches divide by the shape volume; a zero or negative
// one would turn every reward into noise.  NaN passes, as everywhere else.
void require_positive_volume_sum(double volume_sum) {
  if (volume_sum <= 0.0) {
    throw std::runtime_error("volume_sum must be positive");
  }
}

// Mesh rows checked and narrowed for the bridge.  False when a face names
// a vertex that does not exist, which the bridge would refuse.
bool bridge_mesh_arrays(const DoubleRows& vertices, const SizeRows& faces,
                        std::vector<float>& vertex_floats,
                        std::vector<std::uint32_t>& face_indices) {
  // Vertices are narrowed first. A face row of the wrong width then throws, while an out-of-range
  // index only returns false, so each caller chooses between throwing and returning NaN.
  vertex_floats = flatten_vertices_float(vertices);
  check_row_width(faces, 3, "faces");
  if (!face_indices_in_range(faces, vertices.size())) {
    return false;
  }
  face_indices = flatten_faces_uint32(faces);
  return true;
}

}  // namespace

std::vector<float> flatten_bridge_box_vertices(const std::vector<DoubleRows>& box_vertices) {
  std::vector<float> flat;
  // Eight corners of three floats give 24 floats per box.
  flat.reserve(box_vertices.size() * 24);
  for (const DoubleRows& box : box_vertices) {
    // Any malformed box throws, so no partial corner array ever reaches the bridge.
    if (box.size() != 8) {
      throw std::runtime_error("each bridge box must contain exactly 8 vertices");
    }
    for (const auto& corner : box) {
      if (corner.size() != 3) {
        throw std::runtime_error("bridge box vertices must be [x, y, z] rows");
      }
      for (double value : corner) {
        flat.push_back(static_cast<float>(value));
      }
    }
  }
  return flat;
}

std::vector<float> flatten_bridge_oriented_box_vertices(const DoubleRows& bounds,
                                                        const DoubleRows& rotations) {
  // Lengths are compared before widths are checked, and widths before any row is indexed, so
  // lo_hi[5] and r[8] are in range below.
  if (bounds.size() != rotations.size()) {
    throw std::runtime_error("bounds and rotations must have the same length");
  }
  check_row_width(bounds, 6, "bounds");
  check_row_width(rotations, 9, "rotations");
  std::vector<float> flat;
  flat.reserve(bounds.size() * 24);
  for (std::size_t b = 0; b < bounds.size(); ++b) {
    const std::vector<double>& lo_hi = bounds[b];
    const std::vector<double>& r = rotations[b];
    const double dx = lo_hi[3] - lo_hi[0];
    const double dy = lo_hi[4] - lo_hi[1];
    const double dz = lo_hi[5] - lo_hi[2];
    // The loop order makes the corner index 4i + 2j + k, where i picks the maximum x, j the
    // maximum y and k the maximum z in the box frame.
    for (int i = 0; i < 2; ++i) {
      for (int j = 0; j < 2; ++j) {
        for (int k = 0; k < 2; ++k) {
          const double lx = lo_hi[0] + i * dx;
          const double ly = lo_hi[1] + j * dy;
          const double lz = lo_hi[2] + k * dz;
          // world = R^T * local; the rows of R are the box axes.
          for (int a = 0; a < 3; ++a) {
            // Component a sums column a of R against the local point. With the identity rotation
            // and bounds [0, 0, 0, 2, 3, 4], corner i = 1, j = 0, k = 1 lands at (2, 0, 4).
            const double world = r[a] * lx + r[3 + a] * ly + r[6 + a] * lz;
            flat.push_back(static_cast<float>(world));
          }
        }
      }
    }
  }
  return flat;
}

KuboxQuarnManifoldBridgeMesh::KuboxQuarnManifoldBridgeMesh(const DoubleRows& vertices,
                                                           const SizeRows& faces) {
  constexpr const char* kConstructionFailed = "Manifold bridge mesh construction failed";
  std::vector<float> vertex_floats;
  std::vector<std::uint32_t> face_indices;
  // Out-of-range face indices are reported with the same message as a refusal by the bridge.
  if (!bridge_mesh_arrays(vertices, faces, vertex_floats, face_indices)) {
    throw std::runtime_error(kConstructionFailed);
  }
  ptr_ = kubox_manifold_mesh_new(data_or_null(vertex_floats), vertices.size(),
                                 data_or_null(face_indices), faces.size());
  // Throwing here means every constructed object holds a non-null handle; because the constructor
  // did not finish, the destructor does not run.
  if (ptr_ == nullptr) {
    throw std::runtime_error(kConstructionFailed);
  }
}

// Copying is deleted and the user-declared destructor suppresses implicit moves, so exactly one
// object releases each handle.
KuboxQuarnManifoldBridgeMesh::~KuboxQuarnManifoldBridgeMesh() {
  kubox_manifold_delete(ptr_);
}

double KuboxQuarnManifoldBridgeMesh::volume() const {
  // The raw result goes through finite_or_throw with its own message, as do the other single-value
  // queries below.
  return finite_or_throw(kubox_manifold_handle_volume(ptr_),
                         "Manifold bridge mesh volume failed");
}

double KuboxQuarnManifoldBridgeMesh::volume_properties() const {
  return finite_or_throw(kubox_manifold_handle_volume_properties(ptr_),
                         "Manifold bridge properties volume failed");
}

double KuboxQuarnManifoldBridgeMesh::residual_volume_for_boxes(
    const std::vector<DoubleRows>& box_vertices) const {
  const std::vector<float> flat = flatten_bridge_box_vertices(box_vertices);
  return finite_or_throw(
      kubox_manifold_residual_volume_for_boxes(ptr_, data_or_null(flat), box_vertices.size()),
      kResidualFailed);
}

double KuboxQuarnManifoldBridgeMesh::residual_volume_for_boxes_properties(
    const std::vector<DoubleRows>& box_vertices) const {
  const std::vector<float> flat = flatten_bridge_box_vertices(box_vertices);
  return finite_or_throw(kubox_manifold_residual_volume_for_boxes_properties(
                             ptr_, data_or_null(flat), box_vertices.size()),
                         kPropertiesResidualFailed);
}

std::pair<double, double> KuboxQuarnManifoldBridgeMesh::residual_volume_for_boxes_pair(
    const std::vector<DoubleRows>& box_vertices) const {
  const std::vector<float> flat = flatten_bridge_box_vertices(box_vertices);
  // Both outputs start at zero and are written by the bridge through the pointers, and
  // require_status checks the returned status.
  double mesh_volume = 0.0;
  double properties_volume = 0.0;
  require_status(kubox_manifold_residual_volume_for_boxes_pair(
                     ptr_, data_or_null(flat), box_vertices.size(), &mesh_volume,
                     &properties_volume),
                 kPairFailed);
  // The first value is the plain residual and the second the properties residual, matching the
  // output pointers passed above.
  return {mesh_volume, properties_volume};
}

double KuboxQuarnManifoldBridgeMesh::residual_volume_for_box_params(
    const DoubleRows& bounds, const DoubleRows& rotations) const {
  // Uses the same bridge entry point as residual_volume_for_boxes, but the corners are built from
  // bounds and rotation rows instead of being passed in.
  const std::vector<float> flat = flatten_bridge_oriented_box_vertices(bounds, rotations);
  return finite_or_throw(
      kubox_manifold_residual_volume_for_boxes(ptr_, data_or_null(flat), bounds.size()),
      kResidualFailed);
}

double KuboxQuarnManifoldBridgeMesh::residual_volume_for_box_params_properties(
    const DoubleRows& bounds, const DoubleRows& rotations) const {
  const std::vector<float> flat = flatten_bridge_oriented_box_vertices(bounds, rotations);
  return finite_or_throw(kubox_manifold_residual_volume_for_boxes_properties(
                             ptr_, data_or_null(flat), bounds.size()),
                         kPropertiesResidualFailed);
}

std::pair<double, double> KuboxQuarnManifoldBridgeMesh::residual_volume_for_box_params_pair(
    const DoubleRows& bounds, const DoubleRows& rotations) const {
  const std::vector<float> flat = flatten_bridge_oriented_box_vertices(bounds, rotations);
  double mesh_volume = 0.0;
  double properties_volume = 0.0;
  require_status(kubox_manifold_residual_volume_for_boxes_pair(
                     ptr_, data_or_null(flat), bounds.size(), &mesh_volume, &properties_volume),
                 kPairFailed);
  return {mesh_volume, properties_volume};
}

double KuboxQuarnManifoldBridgeMesh::covered_for_bounds(const DoubleRows& bounds,
                                                        const DoubleRows& rotations,
                                                        double volume_sum,
                                                        const std::string& volume_method) const {
  require_positive_volume_sum(volume_sum);
  const int method = volume_method_code(volume_method);
  DoubleRows kept_bounds;
  DoubleRows kept_rotations;
  // Rows are validated and filtered in one pass, and rotation rows beyond bounds.size() are
  // ignored.
  for (std::size_t b = 0; b < bounds.size(); ++b) {
    // Every bounds row needs a rotation row at the same index.
    if (bounds[b].size() != 6 || b >= rotations.size() || rotations[b].size() != 9) {
      throw std::runtime_error("invalid bridge bbox params");
    }
    const std::vector<double>& row = bounds[b];
    // Only boxes with positive extent on all three axes are kept. A row [0, 0, 0, 1, 0, 1] has
    // zero y extent and is dropped, and a NaN coordinate also fails the test.
    if (row[3] > row[0] && row[4] > row[1] && row[5] > row[2]) {
      kept_bounds.push_back(row);
      kept_rotations.push_back(rotations[b]);
    }
  }
  if (kept_bounds.empty()) {
    // With no box left, coverage is zero and the bridge is never called.
    return 0.0;
  }
  const std::vector<float> flat = flatten_bridge_oriented_box_vertices(kept_bounds, kept_rotations);
  // Method code 0 selects the plain residual, and any other code selects the properties residual.
  const double residual =
      method == 0
          ? finite_or_throw(
                kubox_manifold_residual_volume_for_boxes(ptr_, flat.data(), kept_bounds.size()),
                kResidualFailed)
          : finite_or_throw(kubox_manifold_residual_volume_for_boxes_properties(
                                ptr_, flat.data(), kept_bounds.size()),
                            kPropertiesResidualFailed);
  // Coverage is one minus the residual's share of the shape volume: a residual of 2 with
  // volume_sum 8 gives 0.75.
  return 1.0 - residual / volume_sum;
}

std::pair<std::vector<std::int64_t>, std::vector<double>>
KuboxQuarnManifoldBridgeMesh::best_axis_actions_for_mask(
    const DoubleRows& bounds, const DoubleRows& rotations, const std::vector<bool>& bbox_mask,
    std::size_t num_action_scale, double action_unit, double volume_sum, double last_bbox_score,
    double cover_penalty, double pen_rate, double initial_best,
    const std::string& volume_method) const {
  require_positive_volume_sum(volume_sum);
  // The three per-box inputs must be parallel; row widths are then checked while flattening.
  if (bounds.size() != rotations.size() || bounds.size() != bbox_mask.size()) {
    throw std::runtime_error("bounds, rotations, and bbox_mask must have the same length");
  }
  const std::vector<double> flat_bounds = flatten_double_rows(bounds, 6, "bounds");
  const std::vector<double> flat_rotations = flatten_double_rows(rotations, 9, "rotations");
  const std::vector<std::uint8_t> mask = bool_mask_to_u8(bbox_mask);
  // The scale values are computed here from num_action_scale and passed to the bridge as an array.
  const std::vector<double> scales = native_action_scales_py(num_action_scale);
  // The output arrays are sized per box and preset to action -1 and reward initial_best before the
  // bridge writes into them.
  std::vector<std::int64_t> actions(bounds.size(), -1);
  std::vector<double> rewards(bounds.size(), initial_best);
  const int method = volume_method_code(volume_method);
  require_status(kubox_manifold_best_axis_actions_for_mask(
                     ptr_, data_or_null(flat_bounds), data_or_null(flat_rotations),
                     data_or_null(mask), bounds.size(), num_action_scale, action_unit,
                     volume_sum, last_bbox_score, cover_penalty, pen_rate, initial_best,
                     scales.data(), data_or_null(actions), data_or_null(rewards), method),
                 "Manifold bridge batch action scoring failed");
  return {std::move(actions), std::move(rewards)};
}

std::pair<std::int64_t, double> KuboxQuarnManifoldBridgeMesh::best_axis_action(
    const DoubleRows& bounds, const DoubleRows& rotations, std::int64_t bbox_idx,
    std::size_t num_action_scale, double action_unit, double volume_sum, double last_bbox_score,
    double cover_penalty, double pen_rate, double initial_best,
    const std::string& volume_method) const {
  // A negative bbox_idx masks every box in; otherwise the mask starts all false and only the named
  // box is switched on.
  std::vector<bool> mask(bounds.size(), bbox_idx < 0);
  if (bbox_idx >= 0) {
    if (static_cast<std::size_t>(bbox_idx) >= bounds.size()) {
      throw std::runtime_error("bbox_idx is out of range");
    }
    mask[static_cast<std::size_t>(bbox_idx)] = true;
  }
  const auto [actions, rewards] =
      best_axis_actions_for_mask(bounds, rotations, mask, num_action_scale, action_unit,
                                 volume_sum, last_bbox_score, cover_penalty, pen_rate,
                                 initial_best, volume_method);
  std::int64_t best_action = -1;
  double best_reward = initial_best;
  // The strict comparison keeps the earliest box on ties and returns (-1, initial_best) when no
  // box beats the baseline, so rewards [0.1, 0.3, 0.3] pick box 1's action.
  for (std::size_t i = 0; i < actions.size(); ++i) {
    if (rewards[i] > best_reward) {
      best_action = actions[i];
      best_reward = rewards[i];
    }
  }
  return {best_action, best_reward};
}

KuboxQuarnManifoldBridgeMesh::RefineSegmentTuple
KuboxQuarnManifoldBridgeMesh::greedy_axis_refine_segment(
    DoubleRows bounds, const DoubleRows& rotations, std::size_t num_action_scale,
    double action_unit, double volume_sum, double last_bbox_score, double cover_penalty,
    double pen_rate, std::size_t max_steps) const {
  // bounds is taken by value and rewritten step by step, and the final boxes are returned
  // alongside the unchanged rotations.
  require_positive_volume_sum(volume_sum);
  std::vector<double> rewards;
  std::vector<std::size_t> actions;
  for (std::size_t step = 0; step < max_steps; ++step) {
    const double total = native_total_bbox_volume_py(bounds);
    // Each step's baseline is minus the distance of the box-volume ratio from 1, less the running
    // score: a total of 6 with volume_sum 8 gives -0.25 - last_bbox_score.
    const double initial_best = -std::fabs(total / volume_sum - 1.0) - last_bbox_score;
    const auto [action, reward] =
        best_axis_action(bounds, rotations, -1, num_action_scale, action_unit, volume_sum,
                         last_bbox_score, cover_penalty, pen_rate, initial_best, "mesh");
    // Stops when no box beats the baseline or the best reward is not positive; the negated test
    // also stops on NaN.
    if (action < 0 || !(reward > 0.0)) {
      break;
    }
    bounds = native_apply_axis_action_py(bounds, static_cast<std::size_t>(action),
                                         num_action_scale, action_unit);
    // The running score grows by each accepted reward, which lowers the next step's baseline.
    last_bbox_score += reward;
    rewards.push_back(reward);
    actions.push_back(static_cast<std::size_t>(action));
  }
  // With max_steps 0 the inputs come back unchanged, with empty reward and action lists.
  return {std::move(bounds), rotations, std::move(rewards), std::move(actions), last_bbox_score};
}

double manifold_mesh_volume_py(const DoubleRows& vertices, const SizeRows& faces) {
  std::vector<float> vertex_floats;
  std::vector<std::uint32_t> face_indices;
  if (!bridge_mesh_arrays(vertices, faces, vertex_floats, face_indices)) {
    // A bad face index gives NaN instead of throwing, but a face row of the wrong width still
    // throws.
    return std::numeric_limits<double>::quiet_NaN();
  }
  return static_cast<double>(kubox_manifold_mesh_volume(
      data_or_null(vertex_floats), vertices.size(), data_or_null(face_indices), faces.size()));
}

double manifold_axis_box_intersection_volume_py(const DoubleRows& vertices,
                                                const SizeRows& faces,
                                                const std::vector<double>& bounds) {
  // The box is checked before the mesh, so a malformed box throws even when the mesh would give
  // NaN.
  if (bounds.size() != 6) {
    throw std::runtime_error("bounds must have length 6");
  }
  std::vector<float> vertex_floats;
  std::vector<std::uint32_t> face_indices;
  if (!bridge_mesh_arrays(vertices, faces, vertex_floats, face_indices)) {
    return std::numeric_limits<double>::quiet_NaN();
  }
  // Both the mesh and the box bounds are narrowed to single precision for the bridge.
  return static_cast<double>(kubox_manifold_axis_box_intersection_volume(
      data_or_null(vertex_floats), vertices.size(), data_or_null(face_indices), faces.size(),
      static_cast<float>(bounds[0]), static_cast<float>(bounds[1]), static_cast<float>(bounds[2]),
      static_cast<float>(bounds[3]), static_cast<float>(bounds[4]),
      static_cast<float>(bounds[5])));
}

}  // namespace kubox_quarn
