// Volume bridge: exact residual volumes of a shape minus oriented boxes,
// over opaque handles, on top of the volume kernel.
//
// A "solid" here is either the kernel's validated shape (a signed convex
// decomposition) or a convex box.  Unions are never materialised: a set of
// boxes is subtracted from the shape's pieces in index order, which is what
// makes the ordered-prefix cache give the same bits as the uncached
// residual.  The except-union cache is one arrangement of the shape
// against the current box set, from which the residual with any single box
// replaced is read off.
//
// Volume methods: "mesh" is the kernel's volume in double precision,
// "properties" the same value rounded to float.

#include "quarn/bridge/manifold_bridge.h"

#include <bit>
#include <cmath>
#include <cstring>
#include <exception>
#include <limits>
#include <memory>
#include <span>
#include <unordered_map>
#include <utility>
#include <vector>

#include "quarn/volume/kernel.h"

namespace {

using kubox_volume::ConvexBox;
using ShapePtr = std::shared_ptr<const kubox_volume::Shape>;
using PiecesPtr = std::shared_ptr<const kubox_volume::PieceSet>;
using ArrangementPtr = std::shared_ptr<const kubox_volume::Arrangement>;

// The failure value of the double-returning entry points below; the float entry points return
// kNaNf instead.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr float kNaNf = std::numeric_limits<float>::quiet_NaN();
// The most negative finite double: a rollout step's best reward starts here, so any finite reward
// beats it.
constexpr double kMostNegative = -1.7976931348623157e308;
// Passed as the candidate index, this value never equals a box index, so
// residual_volume_for_box_set measures the current set unchanged.
constexpr std::size_t kNoCandidate = static_cast<std::size_t>(-1);

// ---- Shared geometry helpers ---------------------------------------------

struct KuboxManifoldHandle {
  // The shape is owned through this shared pointer; the handle itself is freed only by
  // kubox_manifold_delete.
  ShapePtr manifold;
};

// Null when the arrays are missing or the kernel refuses the mesh.
ShapePtr make_shape(const float* vertices, std::size_t n_vertices, const std::uint32_t* faces,
                    std::size_t n_faces) {
  // A null array is refused only when its count is nonzero; zero counts with null pointers are
  // passed on to the kernel.
  if ((n_vertices > 0 && vertices == nullptr) || (n_faces > 0 && faces == nullptr)) {
    return nullptr;
  }
  return kubox_volume::build_shape(vertices, n_vertices, faces, n_faces);
}

// A residual below zero is reported as 0.
double clamp_residual(double volume) { return volume < 0.0 ? 0.0 : volume; }

// The "properties" method rounds to float and widens back, so 0.1 comes back as
// 0.100000001490116…; the "mesh" method returns the double unchanged.
double selected_volume(double volume, bool use_properties_volume) {
  return use_properties_volume ? static_cast<double>(static_cast<float>(volume)) : volume;
}

// Row layout is min x, min y, min z, max x, max y, max z. Every max must strictly exceed its min,
// so flat rows and rows with NaN bounds are invalid.
bool bbox_is_valid(const double* bounds) {
  return bounds[3] > bounds[0] && bounds[4] > bounds[1] && bounds[5] > bounds[2];
}

// The product of the three extents in the box's own frame: {0,0,0,1,2,3} gives 6. Invalid rows
// give 0.
double bbox_volume(const double* bounds) {
  if (!bbox_is_valid(bounds)) return 0.0;
  return ((bounds[3] - bounds[0]) * (bounds[4] - bounds[1])) * (bounds[5] - bounds[2]);
}

// The box solid of one bound row and rotation: the parallelepiped with
// corners Rᵀ·local, built in double.  It keeps its frame (bounds and
// rotation) even when empty, so that face moves can be measured in the
// box's own frame.
ConvexBox box_from_params(const double* bounds, const double* rotation) {
  return kubox_volume::box_from_bounds(bounds, rotation);
}

// ---- Residual-volume state -----------------------------------------------

struct KuboxManifoldSnapshot {
  // Everything a commit changes except the caches. One snapshot is pushed per commit, and a
  // rollback restores it and then clears the caches.
  std::vector<double> bounds;
  std::vector<double> rotations;
  std::vector<ConvexBox> boxes;
  std::vector<std::uint8_t> valid;
  std::vector<double> volumes;
  double total_volume = 0.0;
  double last_bbox_score = 0.0;
  std::uint64_t state_hash = 0;
};

struct KuboxManifoldState {
  // The validated shape that every residual is measured against; it is set once, at creation.
  ShapePtr surface;
  // Six bounds per box, with the box count derived from this length. Rotations hold nine values
  // per box in the same order.
  std::vector<double> bounds;
  std::vector<double> rotations;
  std::vector<ConvexBox> boxes;
  // valid[i] is 1 when row i passes bbox_is_valid. Invalid boxes keep volume 0 and are left out of
  // every residual.
  std::vector<std::uint8_t> valid;
  std::vector<double> volumes;
  // The sum of the volumes of the valid boxes, kept up to date incrementally by each commit.
  double total_volume = 0.0;
  // The reference volume. Residuals and box totals are divided by it, and it is the residual
  // reported when no valid box covers the shape. Creation refuses values at or below zero.
  double volume_sum = 1.0;
  // The score of the committed set. Every reward is a candidate score minus this value.
  double last_bbox_score = 0.0;
  // When true, candidates go through the except-union cache and the current residual is cached.
  // When false, candidates use the ordered-prefix cache and the current residual is recomputed on
  // every call.
  bool stateful_union_cache = true;
  bool use_properties_volume = false;
  // When the reward cache reaches this size it is emptied completely, not trimmed.
  std::uint64_t cache_capacity = 65536;
  // Keys carry the state hash. Commits and rollbacks therefore leave this map alone, and returning
  // to an earlier box set can hit its old entries again.
  std::unordered_map<std::uint64_t, double> reward_cache;
  std::vector<KuboxManifoldSnapshot> history;
  bool residual_cache_valid = false;
  double residual_cache = 0.0;
  // Except-union cache: one arrangement of the shape against the current
  // boxes answers "the shape not covered by any valid box but i" for every i.
  bool except_union_cache_valid = false;
  // Built lazily by state_ensure_except_union and dropped whenever the box set changes.
  ArrangementPtr except_union_arrangement;
  // except_union_valid[i] is 1 when some valid box other than i exists; it is meaningful only
  // where except_union_built[i] is 1.
  std::vector<std::uint8_t> except_union_valid;
  std::vector<std::uint8_t> except_union_built;
  // Ordered-prefix cache: entry i is the shape's pieces minus the valid
  // boxes below i, subtracted in index order.
  bool ordered_prefix_cache_valid = false;
  // The shape's pieces depend only on the surface, so state_clear_caches keeps them across box
  // changes.
  PiecesPtr surface_pieces;
  std::vector<PiecesPtr> ordered_prefix_residuals;
  std::vector<std::uint8_t> ordered_prefix_valid;
  // Incremented on every install, commit and rollback; reported by
  // kubox_manifold_state_cache_stats.
  std::uint64_t version = 0;
  // state_geometry_hash of the current bounds, rotations and volume_sum; the base of every reward
  // cache key.
  std::uint64_t state_hash = 0;
  // Statistics read by kubox_manifold_state_cache_stats; nothing resets them.
  std::uint64_t reward_cache_hits = 0;
  std::uint64_t reward_cache_misses = 0;
  std::uint64_t except_union_builds = 0;
  std::uint64_t except_union_cache_hits = 0;
  std::uint64_t ordered_prefix_builds = 0;
  std::uint64_t ordered_prefix_cache_hits = 0;
};

// No null check here; each caller that accepts a null handle tests it first.
KuboxManifoldState* as_state(void* handle) { return static_cast<KuboxManifoldState*>(handle); }

std::size_t num_boxes(const KuboxManifoldState& state) { return state.bounds.size() / 6; }

// Mixes value into seed. The result depends on the order of the values, so keys that combine the
// same numbers in another order differ.
std::uint64_t hash_combine(std::uint64_t seed, std::uint64_t value) {
  return seed ^ (value + 0x9e3779b97f4a7c15ULL + (seed << 6) + (seed >> 2));
}

// The raw IEEE bits, so 0.0 and -0.0 hash differently, as do distinct NaN patterns.
std::uint64_t double_bits(double value) { return std::bit_cast<std::uint64_t>(value); }

// Any change to a bound, a rotation entry, the box count or volume_sum changes this hash, and with
// it every reward cache key.
std::uint64_t state_geometry_hash(const std::vector<double>& bounds,
                                  const std::vector<double>& rotations, double volume_sum) {
  std::uint64_t h = 0xcbf29ce484222325ULL;
  h = hash_combine(h, bounds.size());
  h = hash_combine(h, rotations.size());
  h = hash_combine(h, double_bits(volume_sum));
  for (double v : bounds) h = hash_combine(h, double_bits(v));
  for (double v : rotations) h = hash_combine(h, double_bits(v));
  return h;
}

// Box solids, flags, volumes and total of a bound list; built aside so that
// a failure leaves the state untouched.  An invalid row keeps flag 0 and
// volume 0 and never takes part in a union; its solid is empty but keeps
// its frame.
struct BoxSet {
  std::vector<ConvexBox> boxes;
  std::vector<std::uint8_t> valid;
  std::vector<double> volumes;
  double total_volume = 0.0;
};

// Precondition: rotations holds at least 9 values for each of the bounds.size()/6 rows.
BoxSet build_box_set(const std::vector<double>& bounds, const std::vector<double>& rotations) {
  const std::size_t n = bounds.size() / 6;
  BoxSet set;
  set.boxes.assign(n, ConvexBox{});
  set.valid.assign(n, 0);
  set.volumes.assign(n, 0.0);
  for (std::size_t i = 0; i < n; ++i) {
    const double* row = &bounds[6 * i];
    // The solid is built even for an invalid row, so it keeps its frame for a later face move.
    set.boxes[i] = box_from_params(row, &rotations[9 * i]);
    if (!bbox_is_valid(row)) continue;
    set.valid[i] = 1;
    set.volumes[i] = bbox_volume(row);
    // Adds in index order, so the total is a fixed sum for a given bound list.
    set.total_volume = set.volumes[i] + set.total_volume;
  }
  return set;
}

// Clears the current-residual, except-union and ordered-prefix caches. The reward cache and
// surface_pieces stay, because they remain correct for any box set.
void state_clear_caches(KuboxManifoldState& state) noexcept {
  state.residual_cache_valid = false;
  state.except_union_cache_valid = false;
  state.except_union_arrangement.reset();
  state.except_union_valid.clear();
  state.except_union_built.clear();
  state.ordered_prefix_cache_valid = false;
  state.ordered_prefix_residuals.clear();
  state.ordered_prefix_valid.clear();
}

// Replaces the whole box set; the state changes only once everything new
// has been built, and from then on nothing can fail.
void state_install_boxes(KuboxManifoldState& state, std::vector<double> bounds,
                         std::vector<double> rotations) {
  // Everything that can throw (building the solids and the hash) happens before the first
  // assignment to the state.
  BoxSet set = build_box_set(bounds, rotations);
  const std::uint64_t hash = state_geometry_hash(bounds, rotations, state.volume_sum);
  state.bounds = std::move(bounds);
  state.rotations = std::move(rotations);
  state.boxes = std::move(set.boxes);
  state.valid = std::move(set.valid);
  state.volumes = std::move(set.volumes);
  state.total_volume = set.total_volume;
  state.state_hash = hash;
  // The derived caches described the old box set, so they must go before any residual is read
  // again.
  state_clear_caches(state);
  state.version += 1;
}

// Copies the box data and score; caches and counters are not part of a snapshot.
KuboxManifoldSnapshot state_snapshot_of(const KuboxManifoldState& state) {
  KuboxManifoldSnapshot snapshot;
  snapshot.bounds = state.bounds;
  snapshot.rotations = state.rotations;
  snapshot.boxes = state.boxes;
  snapshot.valid = state.valid;
  snapshot.volumes = state.volumes;
  snapshot.total_volume = state.total_volume;
  snapshot.last_bbox_score = state.last_bbox_score;
  snapshot.state_hash = state.state_hash;
  return snapshot;
}

// Residual of the current boxes with box candidate_idx replaced by the
// candidate (left out when candidate_valid is false); an index of n or more
// measures the current set.  empty_residual when nothing covers the shape.
double residual_volume_for_box_set(const kubox_volume::Shape& surface,
                                   const std::vector<ConvexBox>& current_boxes,
                                   const std::vector<std::uint8_t>& current_valid,
                                   const ConvexBox& candidate_box, bool candidate_valid,
                                   std::size_t candidate_idx, double empty_residual,
                                   bool use_properties_volume) {
  // With no boxes at all, the shape counts as uncovered.
  const std::size_t n = current_boxes.size();
  if (n == 0) return empty_residual;
  std::vector<ConvexBox> contributing;
  contributing.reserve(n);
  for (std::size_t k = 0; k < n; ++k) {
    // The candidate replaces box candidate_idx whatever that box's own validity was; an invalid
    // candidate just drops the box.
    if (k == candidate_idx) {
      if (candidate_valid) contributing.push_back(candidate_box);
    } else if (k < current_valid.size() && current_valid[k] != 0) {
      contributing.push_back(current_boxes[k]);
    }
  }
  // If every box is invalid or dropped, this returns empty_residual rather than the full shape
  // volume.
  if (contributing.empty()) return empty_residual;
  // Clamped first and then rounded by the volume method, the same order used by the cached
  // candidate paths.
  const double residual = clamp_residual(kubox_volume::residual_volume(surface, contributing));
  return selected_volume(residual, use_properties_volume);
}

double state_current_residual(KuboxManifoldState& state) {
  // The cached value is trusted only in stateful mode; any box change clears residual_cache_valid.
  if (state.stateful_union_cache && state.residual_cache_valid) return state.residual_cache;
  const double residual =
      residual_volume_for_box_set(*state.surface, state.boxes, state.valid, ConvexBox{}, false,
                                  kNoCandidate, state.volume_sum, state.use_properties_volume);
  if (state.stateful_union_cache) {
    state.residual_cache = residual;
    state.residual_cache_valid = true;
  }
  return residual;
}

double state_covered(KuboxManifoldState& state) {
  // The fraction of volume_sum that is covered: a residual of 25 with volume_sum 100 gives 0.75.
  return 1.0 - state_current_residual(state) / state.volume_sum;
}

// Resets the per-box flags only when the cache is stale. The arrangement itself is built later,
// only when an entry needs it.
void state_prepare_except_unions(KuboxManifoldState& state) {
  if (state.except_union_cache_valid) return;
  const std::size_t n = num_boxes(state);
  state.except_union_arrangement.reset();
  state.except_union_valid.assign(n, 0);
  state.except_union_built.assign(n, 0);
  state.except_union_cache_valid = true;
}

// Records whether a valid box other than skip_idx exists. Example: valid = [1,0] gives 1 for index
// 1 and 0 for index 0. The arrangement is built only when some other box is valid.
void state_ensure_except_union(KuboxManifoldState& state, std::size_t skip_idx) {
  if (state.except_union_built[skip_idx] != 0) {
    state.except_union_cache_hits += 1;
    return;
  }
  const std::size_t n = num_boxes(state);
  bool any_other = false;
  // Stops at the first valid box other than skip_idx.
  for (std::size_t j = 0; j < n && !any_other; ++j) {
    any_other = j != skip_idx && state.valid[j] != 0;
  }
  // The arrangement serves every entry; it is made once per box set, the
  // first time an entry with another valid box is needed.
  if (any_other && !state.except_union_arrangement) {
    // The arrangement is given the solids of all boxes, together with the shape.
    state.except_union_arrangement = kubox_volume::arrange(*state.surface, state.boxes);
  }
  // The entry is marked built even when no other box is valid, so that case is decided once per
  // box set.
  state.except_union_built[skip_idx] = 1;
  state.except_union_builds += 1;
  if (any_other) state.except_union_valid[skip_idx] = 1;
}

// Builds one prefix residual per box from a single pass of subtractions in index order. Calls
// while the cache is valid only count a hit.
void state_prepare_ordered_prefix_unions(KuboxManifoldState& state) {
  if (state.ordered_prefix_cache_valid) {
    state.ordered_prefix_cache_hits += 1;
    return;
  }
  const std::size_t n = num_boxes(state);
  // The shape's pieces are computed once per state and reused for every box set.
  if (!state.surface_pieces) state.surface_pieces = kubox_volume::shape_pieces(*state.surface);
  // Every entry starts as the whole shape, so entry 0 and the entries below the first valid box
  // stay uncut.
  std::vector<PiecesPtr> residuals(n, state.surface_pieces);
  std::vector<std::uint8_t> prefix_valid(n, 0);
  PiecesPtr running = state.surface_pieces;
  bool any = false;
  // Example: valid = [1,0,1] gives residuals [S, S−B0, S−B0] and prefix_valid [0,1,1], because the
  // invalid box 1 is skipped.
  for (std::size_t i = 1; i < n; ++i) {
    if (state.valid[i - 1] != 0) {
      running = kubox_volume::subtract_box(*running, state.boxes[i - 1]);
      any = true;
    }
    residuals[i] = running;
    prefix_valid[i] = any ? 1 : 0;
  }
  state.ordered_prefix_residuals = std::move(residuals);
  state.ordered_prefix_valid = std::move(prefix_valid);
  state.ordered_prefix_builds += 1;
  state.ordered_prefix_cache_valid = true;
}

double state_residual_for_candidate_ordered_prefix(KuboxManifoldState& state,
                                                   const ConvexBox& candidate_box,
                                                   bool candidate_valid, std::size_t i) {
  const std::size_t n = num_boxes(state);
  // Records whether anything covers the shape: a valid box below i, the candidate, or a valid box
  // above i.
  bool covering = state.ordered_prefix_valid[i] != 0;
  std::vector<ConvexBox> rest;
  rest.reserve(n - i);
  // The candidate goes first and the later boxes follow, so the subtractions stay in index order
  // i, i+1, ….
  if (candidate_valid) rest.push_back(candidate_box);
  for (std::size_t j = i + 1; j < n; ++j) {
    if (state.valid[j] != 0) rest.push_back(state.boxes[j]);
  }
  covering = covering || !rest.empty();
  // Nothing covers the shape, so the result is volume_sum, as in the uncached path.
  if (!covering) return state.volume_sum;
  const kubox_volume::PieceSet& start = *state.ordered_prefix_residuals[i];
  const double residual = clamp_residual(kubox_volume::residual_volume(start, rest));
  return selected_volume(residual, state.use_properties_volume);
}

// A candidate for box idx: its bound row and rotation, its validity, and,
// for an axis action, which face moved (face < 0 for a whole replacement).
// Its solid is built only where a residual needs it.
struct Candidate {
  const double* bounds = nullptr;
  const double* rotation = nullptr;
  bool valid = false;
  int face = -1;
};

// An invalid candidate becomes an empty solid and is never built from its row.
ConvexBox candidate_solid(const Candidate& candidate) {
  return candidate.valid ? box_from_params(candidate.bounds, candidate.rotation) : ConvexBox{};
}

// Residual with box candidate_idx (< n) replaced by the candidate.
double state_residual_for_candidate(KuboxManifoldState& state, const Candidate& candidate,
                                    std::size_t candidate_idx) {
  // Stateful path: one arrangement per box set answers every candidate index.
  if (state.stateful_union_cache) {
    state_prepare_except_unions(state);
    state_ensure_except_union(state, candidate_idx);
    const bool others = state.except_union_valid[candidate_idx] != 0;
    // Neither the candidate nor any other box covers anything.
    if (!candidate.valid && !others) return state.volume_sum;
    double residual = 0.0;
    // When the candidate is the only cover, it is measured directly against the shape.
    if (!others) {
      const ConvexBox solid = candidate_solid(candidate);
      residual = kubox_volume::residual_volume(*state.surface, std::span(&solid, 1));
    } else if (candidate.face >= 0 && state.boxes[candidate_idx].has_frame) {
      // One face of the box moved: only the slab it swept is measured.
      residual = kubox_volume::face_move_residual(*state.except_union_arrangement, candidate_idx,
                                                  candidate.face,
                                                  candidate.bounds[candidate.face]);
    } else {
      // A whole replacement, or a face move on a box without a frame: the residual is taken with
      // box candidate_idx replaced by the candidate's solid.
      residual = kubox_volume::replacement_residual(*state.except_union_arrangement,
                                                    candidate_idx, candidate_solid(candidate));
    }
    return selected_volume(clamp_residual(residual), state.use_properties_volume);
  }
  // Non-stateful path: the prefix up to the candidate is reused, and only the candidate and the
  // boxes after it are subtracted.
  state_prepare_ordered_prefix_unions(state);
  return state_residual_for_candidate_ordered_prefix(state, candidate_solid(candidate),
                                                     candidate.valid, candidate_idx);
}

// NaN scores are not stored, so a refused or failed score is recomputed on every call.
void state_store_score(KuboxManifoldState& state, std::uint64_t key, double score) {
  if (std::isnan(score)) return;
  if (state.reward_cache.size() >= state.cache_capacity) state.reward_cache.clear();
  state.reward_cache[key] = score;
}

// Score of the box set with box idx replaced by the candidate; bvs is the
// volume ratio with the candidate in place.
double state_score_with_candidate(KuboxManifoldState& state, std::size_t idx,
                                  const Candidate& candidate, double bvs, double cover_penalty,
                                  double pen_rate) {
  // Score = −|bvs − 1| − (1 − covered)·pen_rate·cover_penalty. With bvs 1.2, covered 0.9, pen_rate
  // 2 and cover_penalty 0.5, this is −0.2 − 0.1 = −0.3.
  const double residual = state_residual_for_candidate(state, candidate, idx);
  const double covered = 1.0 - residual / state.volume_sum;
  return -std::fabs(bvs - 1.0) - ((1.0 - covered) * pen_rate) * cover_penalty;
}

// The key covers the state hash, the action id, the scale count, the unit and both penalty
// weights.
std::uint64_t score_cache_key(const KuboxManifoldState& state, std::int64_t action,
                              std::size_t num_action_scale, double action_unit,
                              double cover_penalty, double pen_rate) {
  std::uint64_t h = state.state_hash;
  h = hash_combine(h, static_cast<std::uint64_t>(action));
  h = hash_combine(h, num_action_scale);
  h = hash_combine(h, double_bits(action_unit));
  h = hash_combine(h, double_bits(cover_penalty));
  h = hash_combine(h, double_bits(pen_rate));
  return h;
}

// Replacement keys hash the candidate's full row and rotation. They share one map with the
// axis-action keys and differ from them only through the hashed contents.
std::uint64_t replacement_cache_key(const KuboxManifoldState& state, std::size_t bbox_idx,
                                    const double* candidate_bounds,
                                    const double* candidate_rotation, double cover_penalty,
                                    double pen_rate) {
  std::uint64_t h = state.state_hash;
  h = hash_combine(h, bbox_idx);
  for (int k = 0; k < 6; ++k) h = hash_combine(h, double_bits(candidate_bounds[k]));
  for (int k = 0; k < 9; ++k) h = hash_combine(h, double_bits(candidate_rotation[k]));
  h = hash_combine(h, double_bits(cover_penalty));
  h = hash_combine(h, double_bits(pen_rate));
  return h;
}

// A decoded axis action; ok is false for a refused id.
struct AxisAction {
  bool ok = false;
  std::size_t bbox_idx = 0;
  std::size_t coord_idx = 0;
  std::size_t scale_idx = 0;
};

// Ids are box·(6S+1) + coord·S + scale. Example with S = 3: per_box is 19, id 45 gives box 2,
// local 7, coord 2, scale 1, and id 18 hits the refused recenter slot.
AxisAction decode_axis_action(std::int64_t action, std::size_t num_action_scale,
                              std::size_t n) {
  AxisAction decoded;
  if (action < 0) return decoded;
  // Six coordinates times S scales, plus one recenter slot per box.
  const std::uint64_t per_box = 6 * static_cast<std::uint64_t>(num_action_scale) + 1;
  const std::uint64_t id = static_cast<std::uint64_t>(action);
  // Compared by division so that a large scale count cannot wrap the id range.
  if (id / per_box >= n) return decoded;
  // The position of the id within its box's block of per_box ids.
  const std::uint64_t local = id % per_box;
  if (local == per_box - 1) return decoded;  // the recenter slot (all ids when S = 0)
  decoded.ok = true;
  decoded.bbox_idx = static_cast<std::size_t>(id / per_box);
  // S is nonzero here: with S = 0, per_box is 1 and every local index equals the recenter slot,
  // which is refused above.
  decoded.coord_idx = static_cast<std::size_t>(local / num_action_scale);
  decoded.scale_idx = static_cast<std::size_t>(local % num_action_scale);
  return decoded;
}

// The bound row of box idx after moving one bound (product first, then sum).
void moved_row(const KuboxManifoldState& state, const AxisAction& a, double action_unit,
               const double* action_scales, double* out_row) {
  // Precondition: a.bbox_idx is below the box count and a.scale_idx is below the scales array's
  // length.
  std::memcpy(out_row, &state.bounds[6 * a.bbox_idx], 6 * sizeof(double));
  // This is the same expression state_scan_box uses. The scan's bound and the scored or applied
  // row therefore get identical bits.
  out_row[a.coord_idx] = action_unit * action_scales[a.scale_idx] + out_row[a.coord_idx];
}

double state_score_axis_action_no_cache(KuboxManifoldState& state, std::int64_t action,
                                        std::size_t num_action_scale, double action_unit,
                                        double cover_penalty, double pen_rate,
                                        const double* action_scales) {
  // With no scales there are no axis actions, and a non-positive volume_sum would make every ratio
  // meaningless.
  if (state.volume_sum <= 0.0 || num_action_scale == 0) return kNaN;
  const AxisAction a = decode_axis_action(action, num_action_scale, num_boxes(state));
  if (!a.ok) return kNaN;
  double row[6];
  moved_row(state, a, action_unit, action_scales, row);
  // A move past the opposite bound makes the box invalid: it then contributes no volume and drops
  // out of the cover.
  const bool candidate_valid = bbox_is_valid(row);
  const double candidate_volume = candidate_valid ? bbox_volume(row) : 0.0;
  // Example: with a total of 80, the moved box going from 10 to 15, and volume_sum 100, bvs = (70
  // + 15)/100 = 0.85.
  const double bvs =
      ((state.total_volume - state.volumes[a.bbox_idx]) + candidate_volume) / state.volume_sum;
  // The face is the moved coordinate index, which lets the stateful path measure only the slab
  // that face swept.
  const Candidate candidate{row, &state.rotations[9 * a.bbox_idx], candidate_valid,
                            static_cast<int>(a.coord_idx)};
  return state_score_with_candidate(state, a.bbox_idx, candidate, bvs, cover_penalty, pen_rate);
}

double state_score_axis_action(KuboxManifoldState& state, std::int64_t action,
                               std::size_t num_action_scale, double action_unit,
                               double cover_penalty, double pen_rate,
                               const double* action_scales) {
  // A hit returns the stored score without decoding or measuring anything.
  const std::uint64_t key =
      score_cache_key(state, action, num_action_scale, action_unit, cover_penalty, pen_rate);
  const auto found = state.reward_cache.find(key);
  if (found != state.reward_cache.end()) {
    state.reward_cache_hits += 1;
    return found->second;
  }
  state.reward_cache_misses += 1;
  // The score is computed on a miss and stored unless it is NaN.
  const double score = state_score_axis_action_no_cache(
      state, action, num_action_scale, action_unit, cover_penalty, pen_rate, action_scales);
  state_store_score(state, key, score);
  return score;
}

double state_score_replacement(KuboxManifoldState& state, std::size_t bbox_idx,
                               const double* candidate_bounds,
                               const double* candidate_rotation, double cover_penalty,
                               double pen_rate) {
  // Refused before the cache is consulted, so bad indices never reach the map.
  if (state.volume_sum <= 0.0 || bbox_idx >= num_boxes(state)) return kNaN;
  const std::uint64_t key = replacement_cache_key(state, bbox_idx, candidate_bounds,
                                                  candidate_rotation, cover_penalty, pen_rate);
  const auto found = state.reward_cache.find(key);
  if (found != state.reward_cache.end()) {
    state.reward_cache_hits += 1;
    return found->second;
  }
  state.reward_cache_misses += 1;
  // An invalid candidate row replaces the box with nothing and contributes zero volume.
  const bool candidate_valid = bbox_is_valid(candidate_bounds);
  const double candidate_volume = candidate_valid ? bbox_volume(candidate_bounds) : 0.0;
  const double bvs =
      (candidate_volume + (state.total_volume - state.volumes[bbox_idx])) / state.volume_sum;
  // Face −1 forces the whole-replacement path even when only one bound differs.
  const Candidate candidate{candidate_bounds, candidate_rotation, candidate_valid, -1};
  const double score =
      state_score_with_candidate(state, bbox_idx, candidate, bvs, cover_penalty, pen_rate);
  state_store_score(state, key, score);
  return score;
}

// Commits box idx := (row, rotation) with the given score.  The new box is
// built before anything changes, so a failure leaves the state as it was.
double state_commit_box(KuboxManifoldState& state, std::size_t idx, const double* row,
                        const double* rotation, double score) {
  const bool now_valid = bbox_is_valid(row);
  const double volume = now_valid ? bbox_volume(row) : 0.0;
  // This is the only step that can throw, and it runs before the snapshot or any field changes.
  const ConvexBox box = box_from_params(row, rotation);  // empty when the row is invalid
  // The snapshot is taken before the first change, so a rollback returns exactly the set that was
  // scored against.
  state.history.push_back(state_snapshot_of(state));
  const double previous = state.last_bbox_score;
  std::memcpy(&state.bounds[6 * idx], row, 6 * sizeof(double));
  // When the rotation already is the box's own row (as in axis actions), the copy is skipped,
  // since it would copy the row onto itself.
  if (rotation != &state.rotations[9 * idx]) {
    std::memcpy(&state.rotations[9 * idx], rotation, 9 * sizeof(double));
  }
  state.last_bbox_score = score;
  const double old = state.volumes[idx];
  state.valid[idx] = now_valid ? 1 : 0;
  state.volumes[idx] = volume;
  // Incremental update: the old volume is removed and the new one added; invalid rows count 0 on
  // either side.
  state.total_volume = (volume - old) + state.total_volume;
  state.boxes[idx] = box;
  // The new hash moves future reward keys onto the new set; entries for the old set stay in the
  // map.
  state.state_hash = state_geometry_hash(state.bounds, state.rotations, state.volume_sum);
  state_clear_caches(state);
  state.version += 1;
  // The reward of the commit: the new score minus the score committed before it.
  return score - previous;
}

double state_apply_axis_action(KuboxManifoldState& state, std::int64_t action,
                               std::size_t num_action_scale, double action_unit,
                               double cover_penalty, double pen_rate,
                               const double* action_scales) {
  // Decoded first so that a refused id returns NaN before any scoring.
  const AxisAction a = decode_axis_action(action, num_action_scale, num_boxes(state));
  if (!a.ok) return kNaN;
  const double score = state_score_axis_action(state, action, num_action_scale, action_unit,
                                               cover_penalty, pen_rate, action_scales);
  // A failed score is never committed.
  if (std::isnan(score)) return kNaN;
  double row[6];
  // The row is recomputed rather than carried over from scoring, because a cache hit never builds
  // it.
  moved_row(state, a, action_unit, action_scales, row);
  return state_commit_box(state, a.bbox_idx, row, &state.rotations[9 * a.bbox_idx], score);
}

// ---- Greedy search helpers -------------------------------------------------

// Walks the axis actions of box i in id order, skipping those whose reward
// bound cannot beat best, and keeps the first strictly best one.
void state_scan_box(KuboxManifoldState& state, std::size_t i, std::size_t num_action_scale,
                    double action_unit, double cover_penalty, double pen_rate,
                    const double* action_scales, double& best, std::int64_t& best_action) {
  // The id stride per box, matching decode_axis_action.
  const std::uint64_t per_box = 6 * static_cast<std::uint64_t>(num_action_scale) + 1;
  for (std::size_t coord = 0; coord < 6; ++coord) {
    for (std::size_t scale = 0; scale < num_action_scale; ++scale) {
      double row[6];
      std::memcpy(row, &state.bounds[6 * i], sizeof(row));
      row[coord] = action_unit * action_scales[scale] + row[coord];
      // An invalid moved row counts zero volume here, the same as in scoring.
      const double candidate_volume = bbox_volume(row);
      // The candidate's bbox term minus the committed score, i.e. its reward without the cover
      // penalty. When pen_rate·cover_penalty is non-negative and the residual is within
      // volume_sum, that penalty can only lower the reward, so this is an upper bound.
      const double bound =
          -std::fabs(((state.total_volume - state.volumes[i]) + candidate_volume) /
                         state.volume_sum -
                     1.0) -
          state.last_bbox_score;
      // Skipped when even the bound cannot strictly beat best, which avoids a residual
      // computation.
      if (best >= bound) continue;
      const auto id = static_cast<std::int64_t>(i * per_box + coord * num_action_scale + scale);
      const double score = state_score_axis_action(state, id, num_action_scale, action_unit,
                                                   cover_penalty, pen_rate, action_scales);
      if (std::isnan(score)) continue;
      const double reward = score - state.last_bbox_score;
      // Strict comparison: among equal rewards, the lowest id wins.
      if (reward > best) {
        best = reward;
        best_action = id;
      }
    }
  }
}

// action −1 means no box offered a scored action. best_reward is the best reward over the masked
// boxes, and applied_reward is the commit's reward, or 0 when nothing was applied.
struct RolloutStep {
  std::int64_t action = -1;
  double best_reward = kMostNegative;
  double applied_reward = 0.0;
};

// One masked greedy step; next_mask gets one byte per box.
RolloutStep state_rollout_step(KuboxManifoldState& state, const std::uint8_t* bbox_mask,
                               std::size_t num_action_scale, double action_unit,
                               double cover_penalty, double pen_rate,
                               const double* action_scales, std::uint8_t* next_mask) {
  RolloutStep step;
  const std::size_t n = num_boxes(state);
  for (std::size_t i = 0; i < n; ++i) {
    next_mask[i] = 0;
    // Unmasked boxes are not scanned and stay 0 in next_mask.
    if (bbox_mask[i] == 0) continue;
    double best = kMostNegative;
    std::int64_t best_action = -1;
    state_scan_box(state, i, num_action_scale, action_unit, cover_penalty, pen_rate,
                   action_scales, best, best_action);
    // A box stays in the next mask when its best reward is at least 0, so a box whose best move
    // neither helps nor hurts is kept.
    if (best >= 0.0) next_mask[i] = 1;
    // Strict comparison: ties keep the earlier box.
    if (best > step.best_reward) {
      step.best_reward = best;
      step.action = best_action;
    }
  }
  // Only a strictly positive best is applied. The commit goes through the exported entry point,
  // which catches any exception and returns NaN.
  if (step.action >= 0 && step.best_reward > 0.0) {
    step.applied_reward = kubox_manifold_state_apply_axis_action(
        &state, step.action, num_action_scale, action_unit, cover_penalty, pen_rate,
        action_scales);
  }
  return step;
}

}  // namespace

extern "C" {

// ---- Mesh handles and stateless volumes --------------------------------

float kubox_manifold_cube_volume(float x, float y, float z) {
  // Non-positive or NaN sides give 0, because the negated comparison catches NaN.
  if (!(x > 0.0f && y > 0.0f && z > 0.0f)) return 0.0f;
  return (x * y) * z;
}

void* kubox_manifold_mesh_new(const float* vertices, std::size_t n_vertices,
                              const std::uint32_t* faces, std::size_t n_faces) {
  try {
    // The shape is built before the handle is allocated, so a refused mesh allocates nothing.
    ShapePtr shape = make_shape(vertices, n_vertices, faces, n_faces);
    if (!shape) return nullptr;
    auto handle = std::make_unique<KuboxManifoldHandle>();
    handle->manifold = std::move(shape);
    return handle.release();
  } catch (...) {
    return nullptr;
  }
}

// Deleting null is allowed by delete. Only handles from kubox_manifold_mesh_new belong here; state
// handles have their own delete.
void kubox_manifold_delete(void* handle) { delete static_cast<KuboxManifoldHandle*>(handle); }

double kubox_manifold_handle_volume(void* handle) {
  try {
    if (handle == nullptr) return kNaN;
    // The handle's volume in double precision, unclamped and unrounded.
    return kubox_volume::shape_volume(*static_cast<KuboxManifoldHandle*>(handle)->manifold);
  } catch (...) {
    return kNaN;
  }
}

double kubox_manifold_handle_volume_properties(void* handle) {
  try {
    if (handle == nullptr) return kNaN;
    return selected_volume(
        kubox_volume::shape_volume(*static_cast<KuboxManifoldHandle*>(handle)->manifold), true);
  } catch (...) {
    return kNaN;
  }
}

float kubox_manifold_mesh_volume(const float* vertices, std::size_t n_vertices,
                                 const std::uint32_t* faces, std::size_t n_faces) {
  try {
    ShapePtr shape = make_shape(vertices, n_vertices, faces, n_faces);
    if (!shape) return kNaNf;
    // The double volume is narrowed to float on return.
    return static_cast<float>(kubox_volume::shape_volume(*shape));
  } catch (...) {
    return kNaNf;
  }
}

float kubox_manifold_axis_box_intersection_volume(const float* vertices, std::size_t n_vertices,
                                                  const std::uint32_t* faces,
                                                  std::size_t n_faces, float lx, float ly,
                                                  float lz, float rx, float ry, float rz) {
  try {
    ShapePtr shape = make_shape(vertices, n_vertices, faces, n_faces);
    if (!shape) return kNaNf;
    // The extents are computed in float from the float corners; a non-positive or NaN extent gives
    // volume 0.
    const float size[3] = {rx - lx, ry - ly, rz - lz};
    if (!(size[0] > 0.0f && size[1] > 0.0f && size[2] > 0.0f)) return 0.0f;
    const double lo[3] = {lx, ly, lz};
    // The high corner is the low corner plus the float extent, added in double, so the box has
    // exactly the extents tested above.
    const double hi[3] = {lo[0] + static_cast<double>(size[0]),
                          lo[1] + static_cast<double>(size[1]),
                          lo[2] + static_cast<double>(size[2])};
    const ConvexBox box = kubox_volume::axis_box(lo, hi);
    // The intersection is clamped at 0 before narrowing to float.
    return static_cast<float>(clamp_residual(kubox_volume::intersection_volume(*shape, box)));
  } catch (...) {
    return kNaNf;
  }
}

}  // extern "C"

namespace {

// The residual of a handle's shape minus boxes given as corner sets, all of
// them united (no validity test: a degenerate corner set covers nothing).
double residual_for_box_vertices(void* handle, const float* box_vertices, std::size_t n_boxes) {
  // Precondition: handle is a non-null mesh handle; both callers check it.
  const kubox_volume::Shape& shape = *static_cast<KuboxManifoldHandle*>(handle)->manifold;
  // With no boxes the result is the shape's volume as is, without clamping.
  if (n_boxes == 0) return kubox_volume::shape_volume(shape);
  std::vector<ConvexBox> boxes;
  boxes.reserve(n_boxes);
  for (std::size_t i = 0; i < n_boxes; ++i) {
    // Each box is 8 corners of 3 floats, i.e. 24 floats per box.
    boxes.push_back(kubox_volume::box_from_corners(box_vertices + 24 * i));
  }
  return clamp_residual(kubox_volume::residual_volume(shape, boxes));
}

}  // namespace

extern "C" {

double kubox_manifold_residual_volume_for_boxes(void* handle, const float* box_vertices,
                                                std::size_t n_boxes) {
  try {
    // A null box array is refused only when boxes are expected.
    if (handle == nullptr || (n_boxes > 0 && box_vertices == nullptr)) return kNaN;
    return residual_for_box_vertices(handle, box_vertices, n_boxes);
  } catch (...) {
    return kNaN;
  }
}

double kubox_manifold_residual_volume_for_boxes_properties(void* handle,
                                                           const float* box_vertices,
                                                           std::size_t n_boxes) {
  try {
    if (handle == nullptr || (n_boxes > 0 && box_vertices == nullptr)) return kNaN;
    return selected_volume(residual_for_box_vertices(handle, box_vertices, n_boxes), true);
  } catch (...) {
    return kNaN;
  }
}

// Returns 1 with both volumes from one residual computation, the second rounded through float;
// returns 0 on bad arguments or failure, leaving the outputs unwritten.
int kubox_manifold_residual_volume_for_boxes_pair(void* handle, const float* box_vertices,
                                                  std::size_t n_boxes, double* out_mesh_volume,
                                                  double* out_properties_volume) {
  try {
    if (handle == nullptr || (n_boxes > 0 && box_vertices == nullptr) ||
        out_mesh_volume == nullptr || out_properties_volume == nullptr) {
      return 0;
    }
    const double residual = residual_for_box_vertices(handle, box_vertices, n_boxes);
    *out_mesh_volume = residual;
    *out_properties_volume = selected_volume(residual, true);
    return 1;
  } catch (...) {
    return 0;
  }
}

// ---- Residual-volume state ---------------------------------------------

void* kubox_manifold_state_new(const float* vertices, std::size_t n_vertices,
                               const std::uint32_t* faces, std::size_t n_faces,
                               const double* bounds, const double* rotations,
                               std::size_t n_boxes, double volume_sum, double last_bbox_score,
                               int stateful_union_cache, std::size_t cache_capacity,
                               int volume_method) {
  // Checked before anything is allocated; every ratio in the state divides by volume_sum.
  if (volume_sum <= 0.0) return nullptr;
  try {
    // Null arrays are allowed only when n_boxes is 0.
    if (n_boxes > 0 && (bounds == nullptr || rotations == nullptr)) return nullptr;
    auto state = std::make_unique<KuboxManifoldState>();
    state->surface = make_shape(vertices, n_vertices, faces, n_faces);
    if (!state->surface) return nullptr;
    state->volume_sum = volume_sum;
    state->last_bbox_score = last_bbox_score;
    state->stateful_union_cache = stateful_union_cache != 0;
    // Nonzero selects the float-rounded "properties" volume for every residual the state reports.
    state->use_properties_volume = volume_method != 0;
    // A capacity of 0 becomes 1, so the store step always has room for one entry.
    state->cache_capacity = cache_capacity == 0 ? 1 : cache_capacity;
    // The arrays are copied: the caller keeps ownership of bounds and rotations.
    state_install_boxes(*state, std::vector<double>(bounds, bounds + 6 * n_boxes),
                        std::vector<double>(rotations, rotations + 9 * n_boxes));
    return state.release();
  } catch (...) {
    return nullptr;
  }
}

void kubox_manifold_state_delete(void* handle) { delete as_state(handle); }

// Returns 1 after installing the new set, or 0 on bad arguments or failure. The reward cache is
// kept, but history is emptied, so no rollback can cross a reset.
int kubox_manifold_state_reset(void* handle, const double* bounds, const double* rotations,
                               std::size_t n_boxes, double last_bbox_score) {
  try {
    if (handle == nullptr) return 0;
    if (n_boxes > 0 && (bounds == nullptr || rotations == nullptr)) return 0;
    KuboxManifoldState& state = *as_state(handle);
    // The new set is built aside first: a failure leaves the state as it was.
    state_install_boxes(state, std::vector<double>(bounds, bounds + 6 * n_boxes),
                        std::vector<double>(rotations, rotations + 9 * n_boxes));
    state.last_bbox_score = last_bbox_score;
    // Old snapshots refer to the previous set, so they are discarded.
    state.history.clear();
    return 1;
  } catch (...) {
    return 0;
  }
}

// Returns 0 when there is no history. Otherwise the previous set and score come back, and the
// derived caches are cleared and rebuilt on demand.
int kubox_manifold_state_rollback(void* handle) {
  KuboxManifoldState& state = *as_state(handle);
  if (state.history.empty()) return 0;
  KuboxManifoldSnapshot snapshot = std::move(state.history.back());
  state.history.pop_back();
  state.bounds = std::move(snapshot.bounds);
  state.rotations = std::move(snapshot.rotations);
  state.boxes = std::move(snapshot.boxes);
  state.valid = std::move(snapshot.valid);
  state.volumes = std::move(snapshot.volumes);
  state.total_volume = snapshot.total_volume;
  state.last_bbox_score = snapshot.last_bbox_score;
  state.state_hash = snapshot.state_hash;
  // The restored hash lets reward cache entries made for that set hit again.
  state_clear_caches(state);
  state.version += 1;
  return 1;
}

std::size_t kubox_manifold_state_num_boxes(void* handle) { return num_boxes(*as_state(handle)); }

// out_bounds needs room for 6·n doubles and out_rotations for 9·n doubles, n being
// kubox_manifold_state_num_boxes; with no boxes nothing is written.
int kubox_manifold_state_copy(void* handle, double* out_bounds, double* out_rotations) {
  const KuboxManifoldState& state = *as_state(handle);
  if (!state.bounds.empty()) {
    std::memcpy(out_bounds, state.bounds.data(), state.bounds.size() * sizeof(double));
  }
  if (!state.rotations.empty()) {
    std::memcpy(out_rotations, state.rotations.data(), state.rotations.size() * sizeof(double));
  }
  return 1;
}

int kubox_manifold_state_copy_bbox(void* handle, std::size_t bbox_idx, double* out_bounds,
                                   double* out_rotation) {
  const KuboxManifoldState& state = *as_state(handle);
  // Out-of-range indices return 0 and leave the outputs unwritten.
  if (bbox_idx >= num_boxes(state)) return 0;
  std::memcpy(out_bounds, &state.bounds[6 * bbox_idx], 6 * sizeof(double));
  std::memcpy(out_rotation, &state.rotations[9 * bbox_idx], 9 * sizeof(double));
  return 1;
}

double kubox_manifold_state_last_bbox_score(void* handle) {
  return as_state(handle)->last_bbox_score;
}

double kubox_manifold_state_total_bbox_volume(void* handle) {
  return as_state(handle)->total_volume;
}

std::size_t kubox_manifold_state_valid_count(void* handle) {
  std::size_t count = 0;
  for (std::uint8_t v : as_state(handle)->valid) count += v != 0 ? 1 : 0;
  return count;
}

// out_values needs 9 entries: reward cache size, its hits and misses, version, state hash, then
// except-union builds and hits, then ordered-prefix builds and hits.
int kubox_manifold_state_cache_stats(void* handle, std::uint64_t* out_values) {
  const KuboxManifoldState& state = *as_state(handle);
  out_values[0] = state.reward_cache.size();
  out_values[1] = state.reward_cache_hits;
  out_values[2] = state.reward_cache_misses;
  out_values[3] = state.version;
  out_values[4] = state.state_hash;
  out_values[5] = state.except_union_builds;
  out_values[6] = state.except_union_cache_hits;
  out_values[7] = state.ordered_prefix_builds;
  out_values[8] = state.ordered_prefix_cache_hits;
  return 1;
}

double kubox_manifold_state_covered(void* handle) {
  try {
    if (handle == nullptr) return kNaN;
    return state_covered(*as_state(handle));
  } catch (...) {
    return kNaN;
  }
}

// The committed set's own score, by the same formula as a candidate score, but without the reward
// cache.
double kubox_manifold_state_score(void* handle, double cover_penalty, double pen_rate) {
  try {
    if (handle == nullptr) return kNaN;
    KuboxManifoldState& state = *as_state(handle);
    // The bbox ratio of the committed set: total valid box volume over volume_sum.
    const double bvs = state.total_volume / state.volume_sum;
    const double covered = state_covered(state);
    return -std::fabs(bvs - 1.0) - ((1.0 - covered) * pen_rate) * cover_penalty;
  } catch (...) {
    return kNaN;
  }
}

// ---- Scoring and applying single changes -------------------------------

double kubox_manifold_state_score_axis_action(void* handle, std::int64_t action,
                                              std::size_t num_action_scale, double action_unit,
                                              double cover_penalty, double pen_rate,
                                              const double* action_scales) {
  try {
    if (handle == nullptr) return kNaN;
    return state_score_axis_action(*as_state(handle), action, num_action_scale, action_unit,
                                   cover_penalty, pen_rate, action_scales);
  } catch (...) {
    return kNaN;
  }
}

double kubox_manifold_state_apply_axis_action(void* handle, std::int64_t action,
                                              std::size_t num_action_scale, double action_unit,
                                              double cover_penalty, double pen_rate,
                                              const double* action_scales) {
  try {
    if (handle == nullptr) return kNaN;
    return state_apply_axis_action(*as_state(handle), action, num_action_scale, action_unit,
                                   cover_penalty, pen_rate, action_scales);
  } catch (...) {
    return kNaN;
  }
}

double kubox_manifold_state_score_replacement(void* handle, std::size_t bbox_idx,
                                              const double* candidate_bounds,
                                              const double* candidate_rotation,
                                              double cover_penalty, double pen_rate) {
  try {
    if (handle == nullptr) return kNaN;
    return state_score_replacement(*as_state(handle), bbox_idx, candidate_bounds,
                                   candidate_rotation, cover_penalty, pen_rate);
  } catch (...) {
    return kNaN;
  }
}

// Scores the candidate (through the reward cache), then commits it with that score and returns the
// reward.
double kubox_manifold_state_apply_replacement(void* handle, std::size_t bbox_idx,
                                              const double* candidate_bounds,
                                              const double* candidate_rotation,
                                              double cover_penalty, double pen_rate) {
  try {
    if (handle == nullptr) return kNaN;
    KuboxManifoldState& state = *as_state(handle);
    if (bbox_idx >= num_boxes(state) || candidate_bounds == nullptr ||
        candidate_rotation == nullptr) {
      return kNaN;
    }
    const double score = state_score_replacement(state, bbox_idx, candidate_bounds,
                                                 candidate_rotation, cover_penalty, pen_rate);
    // A NaN score (for example an index out of range) leaves the state untouched.
    if (std::isnan(score)) return kNaN;
    // The candidate may point into the state's own rows: copy it first.
    double row[6];
    double rotation[9];
    // Copied before the commit, because the commit writes the box's row and could overwrite
    // candidate data that points into it.
    std::memcpy(row, candidate_bounds, sizeof(row));
    std::memcpy(rotation, candidate_rotation, sizeof(rotation));
    return state_commit_box(state, bbox_idx, row, rotation, score);
  } catch (...) {
    return kNaN;
  }
}

// ---- Greedy search -------------------------------------------------------

int kubox_manifold_state_best_axis_actions_for_mask(void* handle, const std::uint8_t* bbox_mask,
                                                    std::size_t num_action_scale,
                                                    double action_unit, double cover_penalty,
                                                    double pen_rate, double initial_best,
                                                    const double* action_scales,
                                                    std::int64_t* out_actions,
                                                    double* out_rewards) {
  // For each box: out_actions[i] is −1 and out_rewards[i] is initial_best unless the box is masked
  // and some action strictly beats initial_best. Both arrays need one entry per box.
  try {
    if (handle == nullptr) return 0;
    KuboxManifoldState& state = *as_state(handle);
    const std::size_t n = num_boxes(state);
    for (std::size_t i = 0; i < n; ++i) {
      out_actions[i] = -1;
      out_rewards[i] = initial_best;
      if (bbox_mask[i] == 0) continue;
      // Starting from initial_best lets the caller demand a minimum reward, and the bound pruning
      // uses it too.
      double best = initial_best;
      std::int64_t best_action = -1;
      state_scan_box(state, i, num_action_scale, action_unit, cover_penalty, pen_rate,
                     action_scales, best, best_action);
      out_actions[i] = best_action;
      out_rewards[i] = best;
    }
    return 1;
  } catch (...) {
    return 0;
  }
}

// The same scan without a state: boxes, volumes and the total are rebuilt from the arrays on each
// call, nothing is cached, and each candidate's residual is computed against the full set.
int kubox_manifold_best_axis_actions_for_mask(
    void* handle, const double* bounds, const double* rotations, const std::uint8_t* bbox_mask,
    std::size_t n_boxes, std::size_t num_action_scale, double action_unit, double volume_sum,
    double last_bbox_score, double cover_penalty, double pen_rate, double initial_best,
    const double* action_scales, std::int64_t* out_actions, double* out_rewards,
    int volume_method) {
  try {
    // With no boxes, the call succeeds before the handle is even checked.
    if (n_boxes == 0) return 1;
    if (handle == nullptr) return 0;
    const kubox_volume::Shape& shape = *static_cast<KuboxManifoldHandle*>(handle)->manifold;
    const bool use_properties_volume = volume_method != 0;
    std::vector<ConvexBox> boxes(n_boxes);
    std::vector<std::uint8_t> valid(n_boxes, 0);
    std::vector<double> volumes(n_boxes, 0.0);
    double total = 0.0;
    // Invalid rows keep an empty solid, flag 0 and volume 0; the output defaults are written for
    // every box here.
    for (std::size_t i = 0; i < n_boxes; ++i) {
      out_actions[i] = -1;
      out_rewards[i] = initial_best;
      const double* row = bounds + 6 * i;
      if (!bbox_is_valid(row)) continue;
      volumes[i] = bbox_volume(row);
      valid[i] = 1;
      boxes[i] = box_from_params(row, rotations + 9 * i);
      total = volumes[i] + total;
    }
    const std::uint64_t per_box = 6 * static_cast<std::uint64_t>(num_action_scale) + 1;
    for (std::size_t i = 0; i < n_boxes; ++i) {
      if (bbox_mask[i] == 0) continue;
      double best = initial_best;
      std::int64_t best_action = -1;
      for (std::size_t coord = 0; coord < 6; ++coord) {
        for (std::size_t scale = 0; scale < num_action_scale; ++scale) {
          double row[6];
          std::memcpy(row, bounds + 6 * i, sizeof(row));
          row[coord] = action_unit * action_scales[scale] + row[coord];
          const bool candidate_valid = bbox_is_valid(row);
          const double candidate_volume = candidate_valid ? bbox_volume(row) : 0.0;
          const double bbox_term =
              -std::fabs(((total - volumes[i]) + candidate_volume) / volume_sum - 1.0);
          // The same pruning as state_scan_box: skipped when the uncovered-free reward cannot
          // strictly beat best.
          if (best >= bbox_term - last_bbox_score) continue;
          ConvexBox candidate;
          if (candidate_valid) candidate = box_from_params(row, rotations + 9 * i);
          // The candidate replaces box i in a set built from the given rows, measured with the
          // mesh or properties volume per volume_method.
          const double residual =
              residual_volume_for_box_set(shape, boxes, valid, candidate, candidate_valid, i,
                                          volume_sum, use_properties_volume);
          const double covered = 1.0 - residual / volume_sum;
          const double reward =
              (bbox_term - ((1.0 - covered) * pen_rate) * cover_penalty) - last_bbox_score;
          if (reward > best) {
            best = reward;
            // The id layout matches decode_axis_action, so the result can be applied to a state
            // with the same scales.
            best_action = static_cast<std::int64_t>(i * per_box + coord * num_action_scale + scale);
          }
        }
      }
      out_actions[i] = best_action;
      out_rewards[i] = best;
    }
    return 1;
  } catch (...) {
    return 0;
  }
}

// Applies greedy best actions until max_steps, or until no action strictly improves on the current
// set. Returns 0 on bad arguments or failure; otherwise fills the applied actions and rewards, the
// step count and the final committed score.
int kubox_manifold_state_greedy_axis_refine_segment(void* handle, std::size_t num_action_scale,
                                                    double action_unit, double cover_penalty,
                                                    double pen_rate, std::size_t max_steps,
                                                    const double* action_scales,
                                                    std::int64_t* out_actions,
                                                    double* out_rewards, std::size_t* out_steps,
                                                    double* out_last_score) {
  try {
    if (handle == nullptr || out_steps == nullptr || out_last_score == nullptr) return 0;
    // The output arrays are needed only when steps may be taken; they must hold max_steps entries.
    if (max_steps > 0 && (out_actions == nullptr || out_rewards == nullptr)) return 0;
    KuboxManifoldState& state = *as_state(handle);
    if (state.volume_sum <= 0.0 || num_action_scale == 0) return 0;
    std::size_t steps = 0;
    while (steps < max_steps) {
      // The step must beat the unchanged set's own bbox term, not merely 0.
      double best = -std::fabs(state.total_volume / state.volume_sum - 1.0) -
                    state.last_bbox_score;
      std::int64_t best_action = -1;
      const std::size_t n = num_boxes(state);
      // No boxes means no actions, so the segment ends with zero steps.
      if (n == 0) break;
      for (std::size_t i = 0; i < n; ++i) {
        state_scan_box(state, i, num_action_scale, action_unit, cover_penalty, pen_rate,
                       action_scales, best, best_action);
      }
      // Ends when the best reward found is not strictly positive.
      if (best_action == -1 || best <= 0.0) break;
      const double reward =
          kubox_manifold_state_apply_axis_action(handle, best_action, num_action_scale,
                                                 action_unit, cover_penalty, pen_rate,
                                                 action_scales);
      // Also ends if the commit fails or its reward is not positive; the failed step is not
      // reported.
      if (std::isnan(reward) || reward <= 0.0) break;
      out_actions[steps] = best_action;
      out_rewards[steps] = reward;
      steps += 1;
    }
    *out_steps = steps;
    *out_last_score = state.last_bbox_score;
    return 1;
  } catch (...) {
    return 0;
  }
}

// Runs one masked greedy step via state_rollout_step and reports the action, best reward, applied
// reward, the mask for the next step and the committed score; returns 0 on null outputs or a bad
// state.
int kubox_manifold_state_greedy_axis_rollout_step(
    void* handle, const std::uint8_t* bbox_mask, std::size_t num_action_scale,
    double action_unit, double cover_penalty, double pen_rate, const double* action_scales,
    std::uint8_t* out_next_mask, std::int64_t* out_action, double* out_best_reward,
    double* out_applied_reward, double* out_last_score) {
  try {
    if (handle == nullptr || bbox_mask == nullptr || out_next_mask == nullptr ||
        out_action == nullptr || out_best_reward == nullptr || out_applied_reward == nullptr ||
        out_last_score == nullptr) {
      return 0;
    }
    KuboxManifoldState& state = *as_state(handle);
    if (state.volume_sum <= 0.0 || num_action_scale == 0) return 0;
    const RolloutStep step =
        state_rollout_step(state, bbox_mask, num_action_scale, action_unit, cover_penalty,
                           pen_rate, action_scales, out_next_mask);
    *out_action = step.action;
    *out_best_reward = step.best_reward;
    *out_applied_reward = step.applied_reward;
    *out_last_score = state.last_bbox_score;
    return 1;
  } catch (...) {
    return 0;
  }
}

// Repeats masked greedy steps while each one applies a positive reward. Each step's next mask
// feeds the following step. Returns 0 on bad arguments or failure.
int kubox_manifold_state_greedy_axis_rollout_segment(
    void* handle, const std::uint8_t* bbox_mask, std::size_t num_action_scale,
    double action_unit, double cover_penalty, double pen_rate, std::size_t max_steps,
    const double* action_scales, std::int64_t* out_actions, double* out_best_rewards,
    double* out_applied_rewards, std::uint8_t* out_next_mask, std::size_t* out_steps,
    double* out_last_score) {
  try {
    if (handle == nullptr || bbox_mask == nullptr || out_next_mask == nullptr ||
        out_steps == nullptr || out_last_score == nullptr) {
      return 0;
    }
    if (max_steps > 0 &&
        (out_best_rewards == nullptr || out_applied_rewards == nullptr || out_actions == nullptr)) {
      return 0;
    }
    KuboxManifoldState& state = *as_state(handle);
    if (state.volume_sum <= 0.0 || num_action_scale == 0) return 0;
    const std::size_t n = num_boxes(state);
    // bbox_mask must hold one byte per box; the caller's array is not modified.
    std::vector<std::uint8_t> mask(bbox_mask, bbox_mask + n);
    std::vector<std::uint8_t> next(n, 0);
    std::size_t steps = 0;
    while (steps < max_steps) {
      const RolloutStep step =
          state_rollout_step(state, mask.data(), num_action_scale, action_unit, cover_penalty,
                             pen_rate, action_scales, next.data());
      // The swap happens before the stop test, so out_next_mask is the mask produced by the last
      // step run, including the step that was not taken.
      mask.swap(next);
      // A step counts only when an action was found and both its best and its applied reward are
      // positive.
      const bool taken = step.action >= 0 && step.best_reward > 0.0 &&
                         !std::isnan(step.applied_reward) && step.applied_reward > 0.0;
      if (!taken) break;
      out_actions[steps] = step.action;
      out_best_rewards[steps] = step.best_reward;
      out_applied_rewards[steps] = step.applied_reward;
      steps += 1;
    }
    // out_next_mask needs one byte per box.
    if (n > 0) std::memcpy(out_next_mask, mask.data(), n);
    *out_steps = steps;
    *out_last_score = state.last_bbox_score;
    return 1;
  } catch (...) {
    return 0;
  }
}

// Tries one candidate replacement per masked box against the rewards already in out_rewards, which
// must hold each box's current best. A candidate that beats it overwrites the reward and sets the
// box's recenter-slot id.
int kubox_manifold_state_select_replacements_for_mask(
    void* handle, const std::uint8_t* bbox_mask, const double* candidate_bounds,
    const double* candidate_rotations, std::size_t num_action_scale, double cover_penalty,
    double pen_rate, std::int64_t* out_actions, double* out_rewards) {
  try {
    if (handle == nullptr || bbox_mask == nullptr || candidate_bounds == nullptr ||
        candidate_rotations == nullptr || out_actions == nullptr || out_rewards == nullptr) {
      return 0;
    }
    KuboxManifoldState& state = *as_state(handle);
    if (state.volume_sum <= 0.0 || num_action_scale == 0) return 0;
    const std::size_t n = num_boxes(state);
    if (n == 0) return 1;
    // The committed set's own bbox term minus the committed score, used as a threshold for every
    // box.
    const double bound =
        -std::fabs(state.total_volume / state.volume_sum - 1.0) - state.last_bbox_score;
    const std::uint64_t per_box = 6 * static_cast<std::uint64_t>(num_action_scale) + 1;
    for (std::size_t i = 0; i < n; ++i) {
      if (bbox_mask[i] == 0) continue;
      // Skipped when the box's recorded reward already reaches the threshold.
      if (out_rewards[i] >= bound) continue;
      const double* cand_bounds = candidate_bounds + 6 * i;
      const double* cand_rotation = candidate_rotations + 9 * i;
      // A candidate identical to the box, bit for bit, is not scored: its score is the committed
      // one, so its reward is 0.
      bool same = true;
      for (int k = 0; k < 6 && same; ++k) same = cand_bounds[k] == state.bounds[6 * i + k];
      for (int k = 0; k < 9 && same; ++k) same = cand_rotation[k] == state.rotations[9 * i + k];
      const double score =
          same ? state.last_bbox_score
               : state_score_replacement(state, i, cand_bounds, cand_rotation, cover_penalty,
                                         pen_rate);
      if (std::isnan(score)) continue;
      const double reward = score - state.last_bbox_score;
      if (out_rewards[i] < reward) {
        out_rewards[i] = reward;
        // The recenter slot of box i: with S = 2, per_box is 13 and box 1 gets id 25.
        out_actions[i] = static_cast<std::int64_t>(i * per_box + (per_box - 1));
      }
    }
    return 1;
  } catch (...) {
    return 0;
  }
}

}  // extern "C"
