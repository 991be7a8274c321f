// NativeKuboxEngine partition adjacency and greedy merges.  Both merges
// repeatedly merge the neighbouring pair whose merge brings the total box
// volume closest to the shape volume.  Candidates sit in an ordered queue
// keyed by their volume change, so each step looks at no more than the two
// candidates around the change that would hit the shape volume exactly.
// Neither merge touches the engine's state or its best snapshot.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <iterator>
#include <limits>
#include <map>
#include <optional>
#include <set>
#include <stdexcept>
#include <unordered_map>

#include "quarn/module/kernels/box_functions.h"
#include "quarn/module/engine/native_engine.h"

namespace kubox_quarn {

namespace {

// Every candidate is stored with this reward at insertion. Its real reward depends on the running
// total volume, so it is computed only when best_candidate probes that candidate.
constexpr double kNegInf = -std::numeric_limits<double>::infinity();

using PairKey = std::pair<std::size_t, std::size_t>;

// Orders a pair as (smaller, larger), so (5, 2) and (2, 5) name the same map entry, and merge
// always keeps the lower index.
PairKey pair_key(std::size_t a, std::size_t b) { return {std::min(a, b), std::max(a, b)}; }

// Volume of a six-value row [xmin, ymin, zmin, xmax, ymax, zmax]. A row of another width, or with
// any extent empty, inverted or NaN, gives 0 because the negated comparisons fail. Example: [0, 0,
// 0, 2, 3, 4] gives 2 * 3 * 4 = 24.
double bbox_volume_row(const std::vector<double>& bounds) {
  if (bounds.size() != 6 || !(bounds[0] < bounds[3]) || !(bounds[1] < bounds[4]) ||
      !(bounds[2] < bounds[5])) {
    return 0.0;
  }
  return (bounds[3] - bounds[0]) * (bounds[4] - bounds[1]) * (bounds[5] - bounds[2]);
}

// Gain in closeness of the normalized total volume to 1 once the change delta is applied; it is
// positive when the merge moves the total toward the shape volume. Example: prev_bvs 1.2 with
// delta -0.1 gives 0.2 - 0.1 = 0.1, and delta -0.5 gives 0.2 - 0.3 = -0.1.
double reward_for_merge_delta(double prev_bvs, double delta) {
  return std::fabs(prev_bvs - 1.0) - std::fabs(prev_bvs + delta - 1.0);
}

// Sorting the three vertex indices makes the key independent of corner order. The shared triangle
// of two tetrahedra therefore yields equal keys, which FaceKey's element-wise equality needs in
// order to match them.
NativeKuboxEngine::FaceKey make_face_key(std::size_t a, std::size_t b, std::size_t c) {
  NativeKuboxEngine::FaceKey key;
  key.vertices[0] = a;
  key.vertices[1] = b;
  key.vertices[2] = c;
  std::sort(std::begin(key.vertices), std::end(key.vertices));
  return key;
}

// The loop shared by both merges.  `Policy` supplies the merged box of a
// pair (`make`, returning nothing when the pair does not qualify) and takes
// the winner over (`absorb`, returning the kept box's new volume).
template <class Candidate, class Policy>
class GreedyMerge {
 public:
  // Self pairs and pairs naming an index at or past box_count are skipped, and duplicate pairs
  // collapse in the neighbour sets. Every box starts active at version 0. policy is held by
  // reference and must outlive this object.
  GreedyMerge(std::size_t box_count, double denom, std::vector<double> volumes,
              double active_volume_total, const SizeRows& adjacency_pairs, Policy& policy)
      : n_(box_count),
        denom_(denom),
        volumes_(std::move(volumes)),
        neighbors_(box_count),
        active_(box_count, 1),
        versions_(box_count, 0),
        active_count_(box_count),
        active_volume_total_(active_volume_total),
        policy_(policy) {
    for (const auto& pair : adjacency_pairs) {
      const std::size_t a = pair[0];
      const std::size_t b = pair[1];
      if (a == b || a >= n_ || b >= n_) {
        continue;
      }
      neighbors_[a].insert(b);
      neighbors_[b].insert(a);
    }
  }

  // merge_eps is used by magnitude. With final_k 0, merging continues while the best reward
  // exceeds -|merge_eps|, so a merge that worsens the fit by less than that still happens;
  // merge_eps 0.01 accepts reward -0.005 and stops at -0.02. With final_k above 0 the reward is
  // ignored, and merging continues until at most final_k boxes remain or no candidate is left.
  void run(double merge_eps, std::size_t final_k) {
    const double reward_threshold = -std::fabs(merge_eps);
    // Each adjacent pair is inserted once, from its lower index.
    for (std::size_t i = 0; i < n_; ++i) {
      for (std::size_t j : neighbors_[i]) {
        if (i < j && active_[j]) {
          insert_candidate(i, j);
        }
      }
    }
    // There is nothing to merge with a single box, or when final_k already allows every box. The
    // candidates are built before this return, so the insert counter still reports them.
    if (n_ == 1 || (final_k != 0 && final_k >= n_)) {
      return;
    }
    while (true) {
      std::optional<Candidate> best = best_candidate();
      if (!best) {
        break;
      }
      if (final_k == 0 && !(best->reward > reward_threshold)) {
        break;
      }
      // A probed copy is used only if both boxes are still active and neither has been merged
      // since the candidate was built. Otherwise the stale entry is dropped and the loop probes
      // again.
      if (active_[best->left] && active_[best->right] &&
          versions_[best->left] == best->left_version &&
          versions_[best->right] == best->right_version) {
        merge(*best);
        // With one box left no pair can remain.
        if (active_count_ == 1) {
          break;
        }
      } else {
        erase_candidate(best->left, best->right);
      }
      // With final_k set, the loop stops as soon as the active count reaches it.
      if (!(final_k == 0 || final_k < active_count_)) {
        break;
      }
    }
  }

  // Ascending original indices of the boxes that were never dropped.
  std::vector<std::size_t> active_indices() const {
    std::vector<std::size_t> out;
    for (std::size_t i = 0; i < n_; ++i) {
      if (active_[i]) {
        out.push_back(i);
      }
    }
    return out;
  }

  // Merges in the order performed, as (keep, drop), where keep is always the lower index of the
  // pair.
  std::vector<std::pair<std::size_t, std::size_t>> merges;
  // Reward of each merge, parallel to merges.
  std::vector<double> merge_rewards;
  // These counters cover the whole run, including the initial candidate build and the removal of
  // stale entries.
  std::size_t candidate_inserts = 0;
  std::size_t candidate_erases = 0;
  std::size_t candidate_queries = 0;

 private:
  using DeltaKey = NativeKuboxEngine::MergeDeltaKey;

  // Removes a pair from the map and the ordered queue together, keeping the two one-to-one. An
  // absent pair is ignored and not counted.
  void erase_candidate(std::size_t a, std::size_t b) {
    const auto found = candidates_.find(pair_key(a, b));
    if (found == candidates_.end()) {
      return;
    }
    ordered_.erase(DeltaKey::from_candidate(found->second));
    candidates_.erase(found);
    candidate_erases += 1;
  }

  // Rebuilds a pair's candidate from the current boxes. Any older entry is erased first, so a pair
  // the policy rejects ends with no entry at all.
  void insert_candidate(std::size_t a, std::size_t b) {
    if (a == b || a >= n_ || b >= n_ || !active_[a] || !active_[b]) {
      return;
    }
    const auto [left, right] = pair_key(a, b);
    erase_candidate(left, right);
    std::optional<Candidate> candidate = policy_.make(left, right);
    if (!candidate) {
      return;
    }
    candidate->reward = kNegInf;
    // Volume change of the merge, normalized by denom_ like every quantity compared against 1.
    // Example: volumes 2 and 3 merging into 6 with denom 10 give delta 0.1.
    candidate->delta =
        (policy_.merged_volume(*candidate) - volumes_[left] - volumes_[right]) / denom_;
    candidate->left = left;
    candidate->right = right;
    // Versions at build time. merge bumps the versions of both boxes, which marks any copy built
    // earlier as stale.
    candidate->left_version = versions_[left];
    candidate->right_version = versions_[right];
    // A NaN change (from non-finite bounds) has no place in the ordered
    // queue; such a pair is never merged.
    if (std::isnan(candidate->delta)) {
      return;
    }
    ordered_.insert(DeltaKey::from_candidate(*candidate));
    candidates_.emplace(PairKey{left, right}, std::move(*candidate));
    candidate_inserts += 1;
  }

  // The ideal change is target_delta = 1 - prev_bvs, which makes the normalized total exactly 1,
  // and the reward falls with distance from it. Only the first key at or above the target and the
  // last key below it need probing. Example: prev_bvs 1.3 gives target -0.3; with deltas -0.5,
  // -0.2 and 0.1 the probes are -0.2 (reward 0.2) and -0.5 (reward 0.1), so -0.2 wins.
  std::optional<Candidate> best_candidate() {
    if (ordered_.empty()) {
      return std::nullopt;
    }
    candidate_queries += 1;
    const double prev_bvs = active_volume_total_ / denom_;
    const double target_delta = 1.0 - prev_bvs;
    // target() uses indices (0, 0), which sort before every real pair of the same delta, so
    // lower_bound lands on the first key whose delta is at or above the target.
    const auto upper = ordered_.lower_bound(DeltaKey::target(target_delta));
    std::vector<typename std::set<DeltaKey>::const_iterator> probes;
    if (upper != ordered_.end()) {
      probes.push_back(upper);
    }
    if (upper != ordered_.begin()) {
      probes.push_back(std::prev(upper));
    }
    std::optional<Candidate> best;
    for (const auto& probe : probes) {
      const auto found = candidates_.find(PairKey{probe->left, probe->right});
      if (found == candidates_.end()) {
        continue;
      }
      const double reward = reward_for_merge_delta(prev_bvs, found->second.delta);
      // Equal rewards go to the smaller (left, right) pair, so the result does not depend on probe
      // order.
      const bool better =
          !best || reward > best->reward ||
          (reward == best->reward &&
           PairKey{found->second.left, found->second.right} < PairKey{best->left, best->right});
      if (better) {
        // A copy is returned, and the stored candidate keeps its placeholder reward.
        best = found->second;
        best->reward = reward;
      }
    }
    return best;
  }

  // keep is the pair's lower index. Every candidate touching either box is removed before the
  // policy changes the boxes, because those deltas were computed from the old volumes.
  void merge(const Candidate& candidate) {
    const std::size_t keep = candidate.left;
    const std::size_t drop = candidate.right;
    for (std::size_t j : std::set<std::size_t>(neighbors_[keep])) {
      erase_candidate(keep, j);
    }
    for (std::size_t j : std::set<std::size_t>(neighbors_[drop])) {
      erase_candidate(drop, j);
    }
    const double previous_keep_volume = volumes_[keep];
    const double previous_drop_volume = volumes_[drop];
    const double new_volume = policy_.absorb(keep, drop, candidate);
    volumes_[keep] = new_volume;
    active_count_ -= 1;
    active_[drop] = 0;
    versions_[keep] += 1;
    versions_[drop] += 1;
    // The running total is updated by the volume change rather than resummed. Example: total 12
    // with volumes 2 and 3 merged into 6 gives 6 - 2 - 3 + 12 = 13.
    active_volume_total_ =
        new_volume - previous_keep_volume - previous_drop_volume + active_volume_total_;

    // keep inherits drop's neighbours, and the set must name neither keep nor drop.
    std::set<std::size_t> merged_neighbors = neighbors_[keep];
    merged_neighbors.insert(neighbors_[drop].begin(), neighbors_[drop].end());
    merged_neighbors.erase(keep);
    merged_neighbors.erase(drop);
    neighbors_[keep] = merged_neighbors;
    // Each neighbour forgets drop and points to keep instead, keeping adjacency symmetric for the
    // candidates built next.
    for (std::size_t j : merged_neighbors) {
      neighbors_[j].erase(drop);
      if (active_[j]) {
        neighbors_[j].insert(keep);
      }
    }
    neighbors_[drop].clear();
    merges.emplace_back(keep, drop);
    merge_rewards.push_back(candidate.reward);
    // Fresh candidates for keep against each active neighbour, computed from keep's new volume and
    // version.
    for (std::size_t j : merged_neighbors) {
      if (active_[j]) {
        insert_candidate(keep, j);
      }
    }
  }

  std::size_t n_;
  double denom_;
  // Current volume per original index; entries of dropped boxes are not read again.
  std::vector<double> volumes_;
  std::vector<std::set<std::size_t>> neighbors_;
  std::vector<std::uint8_t> active_;
  // Bumped on every merge the box takes part in, whether it is kept or dropped.
  std::vector<std::uint64_t> versions_;
  std::size_t active_count_;
  // Sum of active volumes, not normalized; best_candidate divides it by denom_.
  double active_volume_total_;
  // One entry per live pair, keyed by (lower, higher). ordered_ holds exactly one matching key for
  // each entry.
  std::map<PairKey, Candidate> candidates_;
  // The same candidates sorted by delta and then by pair, for the nearest-to-target lookup.
  std::set<DeltaKey> ordered_;
  Policy& policy_;
};

// Boxes of the state, merged by the axis union of their bounds rows.
struct BoxMergePolicy {
  // Six-value rows copied from the engine state and changed in place by absorb. Their indices
  // match the GreedyMerge box indices.
  DoubleRows bounds;

  // Every pair qualifies: the merged box is the union of the two rows, whatever their shapes or
  // distance apart.
  std::optional<NativeKuboxEngine::MergeCandidate> make(std::size_t left, std::size_t right) {
    NativeKuboxEngine::MergeCandidate candidate;
    candidate.merged_bounds = native_bbox_union_bounds_py({bounds[left], bounds[right]});
    return candidate;
  }
  double merged_volume(const NativeKuboxEngine::MergeCandidate& candidate) const {
    return bbox_volume_row(candidate.merged_bounds);
  }
  // drop's row is left as it was, since only active indices are read afterwards.
  double absorb(std::size_t keep, std::size_t, const NativeKuboxEngine::MergeCandidate& candidate) {
    bounds[keep] = candidate.merged_bounds;
    return bbox_volume_row(bounds[keep]);
  }
};

// Has the same fields as MergeCandidate, which GreedyMerge and MergeDeltaKey::from_candidate rely
// on, plus the refit and the merged point and tetrahedron lists.
struct PartitionCandidate {
  double reward = 0.0;
  double delta = 0.0;
  std::size_t left = 0;
  std::size_t right = 0;
  std::uint64_t left_version = 0;
  std::uint64_t right_version = 0;
  NativeKuboxEngine::NativeBoxFit fit;
  NativeKuboxEngine::PointList points;
  std::vector<std::size_t> partition;
};

// std::set_union needs both inputs sorted. points_for_partition and earlier unions supply sorted
// lists without duplicates, so a point on both sides appears once and the output stays sorted.
NativeKuboxEngine::PointList unique_point_union(const NativeKuboxEngine::PointList& left,
                                                const NativeKuboxEngine::PointList& right) {
  NativeKuboxEngine::PointList out;
  out.reserve(left.size() + right.size());
  std::set_union(left.begin(), left.end(), right.begin(), right.end(), std::back_inserter(out));
  return out;
}

// Tetrahedron partitions, each fitted with one box (oriented or axis-aligned);
// a merged pair is refitted to the union of the two corner point sets.
struct PartitionMergePolicy {
  // Chooses oriented or axis-aligned fits in box_fit_from_points.
  bool tilted = false;
  // Sorted unique corner points per partition, replaced by the union on absorb.
  std::vector<NativeKuboxEngine::PointList> points;
  SizeRows partition_state;
  DoubleRows bounds;
  DoubleRows rotations;

  // The two tetrahedron lists are concatenated and sorted. A pair whose point union has no valid
  // fit yields nothing and is never merged.
  std::optional<PartitionCandidate> make(std::size_t left, std::size_t right) {
    PartitionCandidate candidate;
    candidate.points = unique_point_union(points[left], points[right]);
    candidate.partition = partition_state[left];
    candidate.partition.insert(candidate.partition.end(), partition_state[right].begin(),
                               partition_state[right].end());
    std::sort(candidate.partition.begin(), candidate.partition.end());
    candidate.fit = NativeKuboxEngine::box_fit_from_points(candidate.points, tilted);
    if (!candidate.fit.valid) {
      return std::nullopt;
    }
    return candidate;
  }
  double merged_volume(const PartitionCandidate& candidate) const { return candidate.fit.volume; }
  double absorb(std::size_t keep, std::size_t drop, const PartitionCandidate& candidate) {
    points[keep] = candidate.points;
    partition_state[keep] = candidate.partition;
    bounds[keep] = candidate.fit.bounds;
    rotations[keep] = candidate.fit.rotation;
    // drop's partition and points are cleared, so a dropped index holds no tetrahedra; its bounds
    // and rotation rows stay as they were.
    partition_state[drop].clear();
    points[drop].clear();
    return candidate.fit.volume;
  }
};

}  // namespace

// Folds each of the three indices into the seed with shift-and-xor mixing. make_face_key sorts the
// indices, so equal triangles hash equally.
std::size_t NativeKuboxEngine::FaceKeyHash::operator()(const FaceKey& key) const {
  std::uint64_t seed = 1469598103934665603ULL;
  for (std::size_t v : key.vertices) {
    seed ^= static_cast<std::uint64_t>(v) + 0x9E3779B97F4A7C15ULL + (seed << 6) + (seed >> 2);
  }
  return static_cast<std::size_t>(seed);
}

// Orders by delta, then left, then right, so two pairs with equal delta are still distinct keys in
// the set.
bool NativeKuboxEngine::MergeDeltaKey::operator<(const MergeDeltaKey& other) const {
  if (delta != other.delta) {
    return delta < other.delta;
  }
  if (left != other.left) {
    return left < other.left;
  }
  return right < other.right;
}

// With only_nearby, two partitions are linked when tetrahedra of theirs share a triangle;
// otherwise every pair of non-empty partitions is linked. Each pair appears once as (lower,
// higher), in ascending order.
SizeRows NativeKuboxEngine::build_partition_adjacency_pairs(const SizeRows& partitions,
                                                            bool only_nearby) const {
  std::set<PairKey> pairs;
  if (partitions.size() < 2) {
    return {};
  }
  if (only_nearby) {
    constexpr std::size_t kInvalid = std::numeric_limits<std::size_t>::max();
    // Maps each tetrahedron index to its partition. A tetrahedron listed by several partitions
    // ends with the last one, and indices past voxels_ are ignored.
    std::vector<std::size_t> voxel_partition(voxels_.size(), kInvalid);
    for (std::size_t k = 0; k < partitions.size(); ++k) {
      for (std::size_t t : partitions[k]) {
        if (t < voxels_.size()) {
          voxel_partition[t] = k;
        }
      }
    }
    // The four triangles of a tetrahedron, given as corner positions 0 to 3.
    static constexpr int kFaces[4][3] = {{0, 1, 2}, {0, 1, 3}, {0, 2, 3}, {1, 2, 3}};
    std::unordered_map<FaceKey, std::size_t, FaceKeyHash> owner_by_face;
    for (std::size_t t = 0; t < voxels_.size(); ++t) {
      const std::size_t part = voxel_partition[t];
      // Tetrahedra outside every partition, or without exactly four corners, add no faces.
      if (part == kInvalid || voxels_[t].size() != 4) {
        continue;
      }
      const auto& tet = voxels_[t];
      for (const auto& face : kFaces) {
        const FaceKey key = make_face_key(tet[face[0]], tet[face[1]], tet[face[2]]);
        // The first partition to reach a face owns it, and a later tetrahedron of another
        // partition on that face links the two. Example: tetrahedron 4 in partition 0 and
        // tetrahedron 9 in partition 2 sharing corners {1, 5, 7} give the pair (0, 2).
        const auto [found, inserted] = owner_by_face.emplace(key, part);
        if (!inserted && found->second != part) {
          pairs.insert(pair_key(found->second, part));
        }
      }
    }
  } else {
    // Every pair of non-empty partitions is linked, whether or not they touch.
    for (std::size_t p = 0; p < partitions.size(); ++p) {
      for (std::size_t q = p + 1; q < partitions.size(); ++q) {
        if (!partitions[p].empty() && !partitions[q].empty()) {
          pairs.insert({p, q});
        }
      }
    }
  }
  SizeRows out;
  out.reserve(pairs.size());
  for (const auto& [a, b] : pairs) {
    out.push_back({a, b});
  }
  return out;
}

// Forwards to build_partition_adjacency_pairs.
SizeRows NativeKuboxEngine::partition_adjacency_pairs(const SizeRows& partitions,
                                                      bool only_nearby) const {
  return build_partition_adjacency_pairs(partitions, only_nearby);
}

// Merges copies of the state's boxes, leaving the state and the best snapshot unchanged. denom
// falls back to volume_sum_, which the constructor keeps positive.
NativeMergeResult NativeKuboxEngine::run_merge(const SizeRows& adjacency_pairs, double merge_eps,
                                               double shape_volume, std::size_t final_k) {
  check_row_width(adjacency_pairs, 2, "adjacency_pairs");
  const double denom = shape_volume > 0.0 ? shape_volume : volume_sum_;
  BoxMergePolicy policy;
  policy.bounds = state_->copy_bounds_rotations().first;
  const std::size_t n = policy.bounds.size();
  // An empty box set skips the volume kernel.
  std::vector<double> volumes =
      n == 0 ? std::vector<double>() : native_bbox_volumes_py(policy.bounds);
  // Starting total of all box volumes, not normalized.
  double total = 0.0;
  for (const auto& row : policy.bounds) {
    total += bbox_volume_row(row);
  }
  GreedyMerge<MergeCandidate, BoxMergePolicy> work(n, denom, std::move(volumes), total,
                                                   adjacency_pairs, policy);
  work.run(merge_eps, final_k);

  // The run and step counts accumulate across calls, while the candidate counters hold only this
  // run's values.
  stats_["native_merge_runs"] += 1.0;
  stats_["native_merge_steps"] += static_cast<double>(work.merges.size());
  stats_["native_merge_heap"] = 1.0;
  stats_["native_merge_ordered_delta"] = 1.0;
  stats_["native_merge_candidate_inserts"] = static_cast<double>(work.candidate_inserts);
  stats_["native_merge_candidate_erases"] = static_cast<double>(work.candidate_erases);
  stats_["native_merge_candidate_queries"] = static_cast<double>(work.candidate_queries);

  NativeMergeResult result;
  result.merges = std::move(work.merges);
  result.rewards = std::move(work.merge_rewards);
  result.active_indices = work.active_indices();
  // Bounds are listed in the order of active_indices.
  for (std::size_t i : result.active_indices) {
    result.bounds.push_back(policy.bounds[i]);
  }
  result.candidate_inserts = work.candidate_inserts;
  result.candidate_erases = work.candidate_erases;
  result.candidate_queries = work.candidate_queries;
  return result;
}

// Collects the corner points of the listed tetrahedra, skipping indices past voxels_ or vertices_
// and non-finite points. Sorting and removing duplicates gives the sorted unique list that
// unique_point_union requires.
NativeKuboxEngine::PointList NativeKuboxEngine::points_for_partition(
    const std::vector<std::size_t>& partition) const {
  PointList points;
  for (std::size_t t : partition) {
    if (t >= voxels_.size()) {
      continue;
    }
    for (std::size_t index : voxels_[t]) {
      if (index < vertices_.size() && finite_point3(vertices_[index])) {
        const std::vector<double>& v = vertices_[index];
        points.push_back({v[0], v[1], v[2]});
      }
    }
  }
  std::sort(points.begin(), points.end());
  points.erase(std::unique(points.begin(), points.end()), points.end());
  return points;
}

// Each partition is fitted first, and one without a valid fit aborts the whole call, as does a
// non-positive denominator.
NativePartitionMergeResult NativeKuboxEngine::run_partition_merge(
    const SizeRows& partitions, const SizeRows& adjacency_pairs, double merge_eps,
    double shape_volume, std::size_t final_k, bool tilted) {
  check_row_width(adjacency_pairs, 2, "adjacency_pairs");
  const double denom = shape_volume > 0.0 ? shape_volume : volume_sum_;
  if (!(denom > 0.0)) {
    throw std::runtime_error("shape_volume must be positive");
  }
  PartitionMergePolicy policy;
  policy.tilted = tilted;
  // The partition lists are copied, so absorb can change them without touching the caller's input.
  policy.partition_state = partitions;
  const std::size_t n = partitions.size();
  std::vector<double> volumes;
  double total = 0.0;
  for (const auto& partition : partitions) {
    PointList points = points_for_partition(partition);
    NativeBoxFit fit = box_fit_from_points(points, tilted);
    if (!fit.valid) {
      throw std::runtime_error("partition has no valid bbox fit");
    }
    volumes.push_back(fit.volume);
    total += fit.volume;
    policy.points.push_back(std::move(points));
    policy.bounds.push_back(std::move(fit.bounds));
    policy.rotations.push_back(std::move(fit.rotation));
  }
  GreedyMerge<PartitionCandidate, PartitionMergePolicy> work(n, denom, std::move(volumes), total,
                                                             adjacency_pairs, policy);
  work.run(merge_eps, final_k);

  // The counters accumulate across calls, while the tilted flag records only the last run.
  stats_["native_partition_merge_runs"] += 1.0;
  stats_["native_partition_merge_steps"] += static_cast<double>(work.merges.size());
  stats_["native_partition_merge_tilted"] = tilted ? 1.0 : 0.0;

  NativePartitionMergeResult result;
  result.merges = std::move(work.merges);
  result.rewards = std::move(work.merge_rewards);
  result.active_indices = work.active_indices();
  for (std::size_t i : result.active_indices) {
    // Partitions, bounds and rotations are parallel lists in the order of active_indices.
    result.partitions.push_back(policy.partition_state[i]);
    result.bounds.push_back(policy.bounds[i]);
    result.rotations.push_back(policy.rotations[i]);
  }
  result.tilted = tilted;
  result.candidate_inserts = work.candidate_inserts;
  result.candidate_erases = work.candidate_erases;
  result.candidate_queries = work.candidate_queries;
  return result;
}

// The pairs are built once, used for the merge and returned with the result.
NativePartitionMergeResult NativeKuboxEngine::run_partition_merge_auto_adjacency(
    const SizeRows& partitions, bool only_nearby, double merge_eps, double shape_volume,
    std::size_t final_k, bool tilted) {
  SizeRows pairs = build_partition_adjacency_pairs(partitions, only_nearby);
  NativePartitionMergeResult result =
      run_partition_merge(partitions, pairs, merge_eps, shape_volume, final_k, tilted);
  result.adjacency_pairs = std::move(pairs);
  result.adjacency_only_nearby = only_nearby;
  return result;
}

}  // namespace kubox_quarn
