// Action ids, scale factors and plain box arithmetic over flat bound rows.
#include "quarn/kubox_native_core.h"

#include <cmath>
#include <cstring>

namespace kubox_native_core {

// Scales come in mirrored negative and positive halves, so the count must be a positive even
// number.
bool valid_action_scale_count(size_t num_action_scale) {
  return num_action_scale != 0 && num_action_scale % 2 == 0;
}

// Index s maps to a signed power of two. For 4 scales, half is 2, so index 0 gives -2^1 = -2,
// index 1 gives -1, index 2 gives +1 and index 3 gives +2. The table is symmetric, so index s and
// index count-1-s have opposite signs.
double action_scale_at(size_t scale_idx, size_t num_action_scale) {
  const size_t half = num_action_scale / 2;
  if (scale_idx < half) {
    return -std::exp2(static_cast<double>(half - 1 - scale_idx));
  }
  return std::exp2(static_cast<double>(scale_idx - half));
}

// Each box is a row of six doubles, min x,y,z then max x,y,z. A box is valid only if every max is
// strictly above its min; a NaN fails every comparison and so makes the box invalid.
bool bbox_valid_at(const double* bounds, size_t idx) {
  const double* row = bounds + 6 * idx;
  return row[3] > row[0] && row[4] > row[1] && row[5] > row[2];
}

double bbox_volume_at(const double* bounds, size_t idx) {
  const double* row = bounds + 6 * idx;
  double extent[3];
  for (int axis = 0; axis < 3; ++axis) {
    const double d = row[3 + axis] - row[axis];
    extent[axis] = d > 0.0 ? d : 0.0;  // negative or NaN extents count as 0
  }
  return (extent[0] * extent[1]) * extent[2];
}

// rotation is a row-major 3x3 matrix. Each row projects the point onto one local axis, and that
// coordinate must lie inside [min, max] for the axis, bounds included.
bool point_in_oriented_bounds(const double* point, const double* bounds, const double* rotation) {
  for (int axis = 0; axis < 3; ++axis) {
    const double* r = rotation + 3 * axis;
    const double local = (r[0] * point[0] + r[1] * point[1]) + r[2] * point[2];
    if (!(bounds[axis] <= local && local <= bounds[3 + axis])) return false;
  }
  return true;
}

}  // namespace kubox_native_core

namespace {

using kubox_native_core::action_scale_at;
using kubox_native_core::bbox_valid_at;
using kubox_native_core::bbox_volume_at;
using kubox_native_core::valid_action_scale_count;

// Each box owns 6S+1 action ids, slot coord*S + s for the axis moves and the last slot for
// recenter. The opposite keeps the box and the coordinate but mirrors s to S-1-s, which has the
// same size and the opposite sign. With S=4, per_box is 25; action 27 is box 1, local 2 (coord 0,
// s 2, +1), and its opposite is 25 + 0 + 1 = 26 (-1). A recenter action is its own opposite.
size_t opposite_action(size_t action, size_t num_action_scale) {
  const size_t per_box = 6 * num_action_scale + 1;
  const size_t local = action % per_box;
  if (local == 6 * num_action_scale) return action;
  return (action / per_box) * per_box + (local / num_action_scale) * num_action_scale +
         (num_action_scale - 1 - local % num_action_scale);
}

}  // namespace

extern "C" {

// Six coordinates times S scales, plus one recenter action, for each box.
size_t kubox_native_action_count(size_t num_bbox, size_t num_action_scale) {
  return num_bbox * (6 * num_action_scale + 1);
}

int kubox_native_action_scales(size_t num_action_scale, double* out_scales) {
  if (!valid_action_scale_count(num_action_scale) || out_scales == nullptr) return 0;
  for (size_t s = 0; s < num_action_scale; ++s) {
    out_scales[s] = action_scale_at(s, num_action_scale);
  }
  return 1;
}

// out_triplets must hold 3 * action_count entries (box, coordinate, scale). The recenter action is
// written as coordinate 6 with scale 0.
int kubox_native_action_indices(size_t num_bbox, size_t num_action_scale, size_t* out_triplets) {
  if (!valid_action_scale_count(num_action_scale) || out_triplets == nullptr) return 0;
  size_t* out = out_triplets;
  for (size_t b = 0; b < num_bbox; ++b) {
    for (size_t c = 0; c < 6; ++c) {
      for (size_t s = 0; s < num_action_scale; ++s) {
        *out++ = b;
        *out++ = c;
        *out++ = s;
      }
    }
    *out++ = b;
    *out++ = 6;
    *out++ = 0;
  }
  return 1;
}

// out_actions must hold action_count(num_bbox, S) entries.
int kubox_native_opposite_actions(size_t num_bbox, size_t num_action_scale, size_t* out_actions) {
  if (out_actions == nullptr || !valid_action_scale_count(num_action_scale)) return 0;
  const size_t count = kubox_native_action_count(num_bbox, num_action_scale);
  for (size_t a = 0; a < count; ++a) {
    out_actions[a] = opposite_action(a, num_action_scale);
  }
  return 1;
}

// memmove tolerates out_mask and parent_mask being the same buffer. A null parent starts from an
// all-zero mask, and the child then sets the opposite of the taken action.
int kubox_native_child_action_mask(size_t num_actions, size_t action, size_t num_action_scale,
                                   const uint8_t* parent_mask, uint8_t* out_mask) {
  if (out_mask == nullptr || !valid_action_scale_count(num_action_scale) ||
      action >= num_actions) {
    return 0;
  }
  if (parent_mask != nullptr) {
    std::memmove(out_mask, parent_mask, num_actions);
  } else {
    std::memset(out_mask, 0, num_actions);
  }
  const size_t opposite = opposite_action(action, num_action_scale);
  // By this point the mask has already been copied, so a return of 0 here still leaves out_mask
  // filled.
  if (opposite >= num_actions) return 0;
  out_mask[opposite] = 1;
  return 1;
}

int kubox_native_bbox_volumes(const double* bounds, size_t n_boxes, double* out_volumes) {
  if (bounds == nullptr || out_volumes == nullptr) return 0;
  for (size_t i = 0; i < n_boxes; ++i) out_volumes[i] = bbox_volume_at(bounds, i);
  return 1;
}

int kubox_native_bbox_valid_mask(const double* bounds, size_t n_boxes, uint8_t* out_mask) {
  if (bounds == nullptr || out_mask == nullptr) return 0;
  for (size_t i = 0; i < n_boxes; ++i) out_mask[i] = bbox_valid_at(bounds, i) ? 1 : 0;
  return 1;
}

int kubox_native_total_bbox_volume(const double* bounds, size_t n_boxes, double* out_total_volume) {
  if (bounds == nullptr || out_total_volume == nullptr) return 0;
  double total = 0.0;
  for (size_t i = 0; i < n_boxes; ++i) total += bbox_volume_at(bounds, i);
  *out_total_volume = total;
  return 1;
}

// Invalid rows are not skipped: every row's mins and maxes take part in the hull.
int kubox_native_bbox_union_bounds(const double* bounds, size_t n_boxes, double* out_bounds) {
  if (out_bounds == nullptr || n_boxes == 0 || bounds == nullptr) return 0;
  double hull[6];
  std::memcpy(hull, bounds, sizeof hull);
  for (size_t i = 1; i < n_boxes; ++i) {
    const double* row = bounds + 6 * i;
    for (int axis = 0; axis < 3; ++axis) {
      if (row[axis] < hull[axis]) hull[axis] = row[axis];
      if (row[3 + axis] > hull[3 + axis]) hull[3 + axis] = row[3 + axis];
    }
  }
  std::memcpy(out_bounds, hull, sizeof hull);
  return 1;
}

int kubox_native_bbox_union_volume(const double* bounds, size_t n_boxes, double* out_volume) {
  if (out_volume == nullptr) return 0;
  double hull[6];
  if (!kubox_native_bbox_union_bounds(bounds, n_boxes, hull)) return 0;
  double extent[3];
  for (int axis = 0; axis < 3; ++axis) {
    const double d = hull[3 + axis] - hull[axis];
    // fmax returns the other argument when d is NaN, so a NaN extent counts as 0, as in
    // bbox_volume_at.
    extent[axis] = std::fmax(d, 0.0);
  }
  *out_volume = (extent[0] * extent[1]) * extent[2];
  return 1;
}

// This test is axis-aligned, unlike point_in_oriented_bounds, and both faces are inclusive.
// n_points may be 0 with a null points pointer.
int kubox_native_coverage_mask(const double* points, size_t n_points, const double* bounds,
                               uint8_t* out_mask) {
  if ((points == nullptr && n_points > 0) || bounds == nullptr || out_mask == nullptr) return 0;
  for (size_t i = 0; i < n_points; ++i) {
    const double* p = points + 3 * i;
    bool inside = true;
    for (int axis = 0; axis < 3 && inside; ++axis) {
      inside = bounds[axis] <= p[axis] && p[axis] <= bounds[3 + axis];
    }
    out_mask[i] = inside ? 1 : 0;
  }
  return 1;
}

int kubox_native_apply_axis_action(const double* bounds, size_t n_boxes, size_t action,
                                   size_t num_action_scale, double action_unit,
                                   double* out_bounds) {
  if (bounds == nullptr || out_bounds == nullptr || !valid_action_scale_count(num_action_scale)) {
    return 0;
  }
  const size_t per_box = 6 * num_action_scale + 1;
  const size_t box = action / per_box;
  if (box >= n_boxes) return 0;
  // All boxes are copied first, so out_bounds may alias bounds, and only one coordinate of one box
  // is changed afterwards.
  std::memmove(out_bounds, bounds, 6 * n_boxes * sizeof(double));
  const size_t local = action % per_box;
  if (local == 6 * num_action_scale) return 1;  // recenter: bounds unchanged
  const size_t coord = local / num_action_scale;
  const size_t scale = local % num_action_scale;
  double& value = out_bounds[6 * box + coord];
  // The coordinate moves by scale times unit, e.g. with S=4 and a unit of 0.5, scale index 0 moves
  // it by -2 * 0.5 = -1. The result is not checked against the opposite face.
  value = (action_scale_at(scale, num_action_scale) * action_unit) + value;
  return 1;
}

}  // extern "C"
