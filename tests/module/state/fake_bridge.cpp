// A stand-in for the volume bridge's state functions, for the cases the
// real bridge cannot be driven into: its greedy step reports that applying
// its best action came back NaN (the state unchanged).  Everything else is
// as small as the tests need.
#include <cmath>
#include <cstring>
#include <limits>
#include <vector>

#include "quarn/bridge/manifold_bridge.h"

namespace {

// Per-handle state: bounds at six values per box, rotations at nine per box, and the score given
// at creation.
struct FakeState {
  std::vector<double> bounds;
  std::vector<double> rotations;
  double last = 0.0;
};

// The handle must come from kubox_manifold_state_new.
FakeState& fake(void* handle) { return *static_cast<FakeState*>(handle); }

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

}  // namespace

extern "C" {

// The mesh, weights and flags are ignored; the caller owns the returned pointer and frees it with
// kubox_manifold_state_delete.
void* kubox_manifold_state_new(const float*, std::size_t, const std::uint32_t*, std::size_t,
                               const double* bounds, const double* rotations,
                               std::size_t n_boxes, double, double last_bbox_score, int,
                               std::size_t, int) {
  auto* state = new FakeState;
  // With no boxes the input pointers are never read, so they may be null.
  if (n_boxes > 0) {
    state->bounds.assign(bounds, bounds + 6 * n_boxes);
    state->rotations.assign(rotations, rotations + 9 * n_boxes);
  }
  state->last = last_bbox_score;
  return state;
}

void kubox_manifold_state_delete(void* handle) { delete static_cast<FakeState*>(handle); }

// Reset and rollback return 0 and leave the stored boxes as they are.
int kubox_manifold_state_reset(void*, const double*, const double*, std::size_t, double) {
  return 0;
}

int kubox_manifold_state_rollback(void*) { return 0; }

// The box count follows the stored bounds length.
std::size_t kubox_manifold_state_num_boxes(void* handle) { return fake(handle).bounds.size() / 6; }

// The output buffers need room for six and nine doubles per box; 1 is returned even when there are
// no boxes and nothing is written.
int kubox_manifold_state_copy(void* handle, double* out_bounds, double* out_rotations) {
  const FakeState& state = fake(handle);
  if (!state.bounds.empty()) {
    std::memcpy(out_bounds, state.bounds.data(), state.bounds.size() * sizeof(double));
    std::memcpy(out_rotations, state.rotations.data(), state.rotations.size() * sizeof(double));
  }
  return 1;
}

int kubox_manifold_state_copy_bbox(void* handle, std::size_t bbox_idx, double* out_bounds,
                                   double* out_rotation) {
  const FakeState& state = fake(handle);
  // An index at or past the box count returns 0 without writing.
  if (bbox_idx >= state.bounds.size() / 6) {
    return 0;
  }
  std::memcpy(out_bounds, state.bounds.data() + 6 * bbox_idx, 6 * sizeof(double));
  std::memcpy(out_rotation, state.rotations.data() + 9 * bbox_idx, 9 * sizeof(double));
  return 1;
}

// The creation score is returned unchanged; total volume and valid count are always zero.
double kubox_manifold_state_last_bbox_score(void* handle) { return fake(handle).last; }
double kubox_manifold_state_total_bbox_volume(void*) { return 0.0; }
std::size_t kubox_manifold_state_valid_count(void*) { return 0; }

// out_values must have room for nine counters, all set to zero.
int kubox_manifold_state_cache_stats(void*, std::uint64_t* out_values) {
  for (int i = 0; i < 9; ++i) {
    out_values[i] = 0;
  }
  return 1;
}

// Every covered, score and apply query returns NaN, so callers see a failed evaluation.
double kubox_manifold_state_covered(void*) { return kNaN; }
double kubox_manifold_state_score(void*, double, double) { return kNaN; }

double kubox_manifold_state_score_axis_action(void*, std::int64_t, std::size_t, double, double,
                                              double, const double*) {
  return kNaN;
}

double kubox_manifold_state_apply_axis_action(void*, std::int64_t, std::size_t, double, double,
                                              double, const double*) {
  return kNaN;
}

double kubox_manifold_state_score_replacement(void*, std::size_t, const double*, const double*,
                                              double, double) {
  return kNaN;
}

double kubox_manifold_state_apply_replacement(void*, std::size_t, const double*, const double*,
                                              double, double) {
  return kNaN;
}

// Mask, segment and replacement queries return 0 and write nothing.
int kubox_manifold_state_best_axis_actions_for_mask(void*, const std::uint8_t*, std::size_t,
                                                    double, double, double, double,
                                                    const double*, std::int64_t*, double*) {
  return 0;
}

int kubox_manifold_state_greedy_axis_refine_segment(void*, std::size_t, double, double, double,
                                                    std::size_t, const double*, std::int64_t*,
                                                    double*, std::size_t*, double*) {
  return 0;
}

// The best action of box 0 has a positive reward, but applying it failed.
int kubox_manifold_state_greedy_axis_rollout_step(void* handle, const std::uint8_t* bbox_mask,
                                                  std::size_t, double, double, double,
                                                  const double*, std::uint8_t* out_next_mask,
                                                  std::int64_t* out_action,
                                                  double* out_best_reward,
                                                  double* out_applied_reward,
                                                  double* out_last_score) {
  // bbox_mask and out_next_mask must each hold one entry per stored box; the mask is copied
  // unchanged.
  const std::size_t n = kubox_manifold_state_num_boxes(handle);
  for (std::size_t i = 0; i < n; ++i) {
    out_next_mask[i] = bbox_mask[i];
  }
  *out_action = 1;
  *out_best_reward = 0.5;
  *out_applied_reward = kNaN;
  *out_last_score = fake(handle).last;
  // Returns 1, reporting a step, with best reward 0.5 but a NaN applied reward and the last score
  // unchanged.
  return 1;
}

int kubox_manifold_state_greedy_axis_rollout_segment(void*, const std::uint8_t*, std::size_t,
                                                     double, double, double, std::size_t,
                                                     const double*, std::int64_t*, double*,
                                                     double*, std::uint8_t*, std::size_t*,
                                                     double*) {
  // Returns 0 and writes nothing.
  return 0;
}

int kubox_manifold_state_select_replacements_for_mask(void*, const std::uint8_t*, const double*,
                                                      const double*, std::size_t, double, double,
                                                      std::int64_t*, double*) {
  return 0;
}

}  // extern "C"
