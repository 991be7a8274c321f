// NativeKuboxEngine: the module's own search engine.  One object holds a
// tetrahedral mesh and a box set across many calls and runs, on the single
// residual-volume state it owns, the greedy refine, the Monte Carlo tree
// search, the refine-then-search combination, box fitting and recenter
// candidates, greedy merges of boxes or tetrahedron partitions, and exports
// of box directories and OBJ files.
//
// Runs return plain records; the Python binding turns them into
// dictionaries with a fixed key order.  A move that cannot be made inside
// the engine yields the reward negative infinity instead of an error.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <tuple>
#include <unordered_map>
#include <utility>
#include <vector>

#include "quarn/module/kernels/conversions.h"
#include "quarn/module/state/manifold_state.h"
#include "quarn/module/mcts_records.h"

namespace kubox_quarn {

using EngineStats = std::unordered_map<std::string, double>;

struct NativeRefineResult {
  std::vector<std::size_t> actions;
  std::vector<double> rewards;
  double last_bbox_score = 0.0;
  double best_bbox_score = 0.0;
  bool axis_only = false;
  bool recenter_enabled = false;
};

struct NativeMctsResult {
  double best_reward = 0.0;
  std::size_t iterations_run = 0;
  std::size_t node_count = 0;
  std::vector<std::size_t> actions;
  std::vector<double> rewards;
  double last_bbox_score = 0.0;
  double best_bbox_score = 0.0;
  bool axis_only = false;
  bool recenter_enabled = false;
  bool tree = true;
  std::size_t transposition_hits = 0;
  std::size_t transposition_table_size = 0;
};

struct NativeRefineMctsResult {
  NativeRefineResult refine;
  NativeMctsResult mcts;
  double last_bbox_score = 0.0;
  double best_bbox_score = 0.0;
  EngineStats stats;
};

// Result of run_merge. merges is in the order performed, with keep as the lower index, and rewards
// is parallel to merges. active_indices lists the remaining original indices in ascending order,
// and bounds is parallel to it.
struct NativeMergeResult {
  std::vector<std::pair<std::size_t, std::size_t>> merges;  // (keep, drop)
  std::vector<double> rewards;
  std::vector<std::size_t> active_indices;
  DoubleRows bounds;
  // Counts for this run only: candidates built, candidates removed, and best-candidate lookups.
  std::size_t candidate_inserts = 0;
  std::size_t candidate_erases = 0;
  std::size_t candidate_queries = 0;
};

// Result of a partition merge. partitions, bounds and rotations are parallel to active_indices,
// and each partition is a sorted list of tetrahedron indices.
struct NativePartitionMergeResult {
  std::vector<std::pair<std::size_t, std::size_t>> merges;
  std::vector<double> rewards;
  std::vector<std::size_t> active_indices;
  SizeRows partitions;
  DoubleRows bounds;
  DoubleRows rotations;
  // Whether the fits were oriented or axis-aligned.
  bool tilted = false;
  std::size_t candidate_inserts = 0;
  std::size_t candidate_erases = 0;
  std::size_t candidate_queries = 0;
  // Filled by the automatic-adjacency run only.
  SizeRows adjacency_pairs;
  // Echoes the only_nearby argument of the automatic-adjacency run.
  bool adjacency_only_nearby = false;
};

// The search settings shared by run_mcts and run_refine_then_mcts.
struct NativeMctsSettings {
  double cover_penalty = 0.0;
  double pen_rate = 1.0;
  double exp_weight = 0.001;
  double gamma = 1.0;
  std::uint64_t seed = 7777;
  std::vector<double> action_prior_logits;
  std::vector<double> action_value_logits;
  double prior_weight = 0.0;
  double value_weight = 0.0;
  bool transposition_table = false;
  std::size_t transposition_table_size = 8192;
  std::size_t action_prior_top_k = 0;
};

class NativeKuboxEngine {
 public:
  using Point = std::array<double, 3>;
  using PointList = std::vector<Point>;

  // A fit with valid false is never used: partition merges skip such a pair, and an initial
  // partition without a valid fit makes the run throw.
  struct NativeBoxFit {
    bool valid = false;
    std::vector<double> bounds;
    std::vector<double> rotation;
    // Used as the box's volume in partition merges.
    double volume = 0.0;
  };

  struct RecenterCandidate {
    bool valid = false;
    std::size_t bbox_idx = 0;
    std::vector<double> bounds;
    std::vector<double> rotation;
  };

  // Identifies a triangle by its three vertex indices. Equality is element-wise, so keys must be
  // built sorted, as make_face_key does, for the same triangle to match.
  struct FaceKey {
    std::size_t vertices[3] = {0, 0, 0};
    bool operator==(const FaceKey& other) const {
      return vertices[0] == other.vertices[0] && vertices[1] == other.vertices[1] &&
             vertices[2] == other.vertices[2];
    }
  };
  // Used as the hasher of the face-owner map in build_partition_adjacency_pairs.
  struct FaceKeyHash {
    std::size_t operator()(const FaceKey& key) const;
  };

  // reward stays a placeholder until a probe computes it, delta is the normalized volume change,
  // the versions detect stale copies, and merged_bounds is the union row of the pair.
  struct MergeCandidate {
    double reward = 0.0;
    double delta = 0.0;
    std::size_t left = 0;
    std::size_t right = 0;
    std::uint64_t left_version = 0;
    std::uint64_t right_version = 0;
    std::vector<double> merged_bounds;
  };

  // Key of the ordered candidate queue. It must be built from the candidate's own delta and pair,
  // or erase will not find it.
  struct MergeDeltaKey {
    double delta = 0.0;
    std::size_t left = 0;
    std::size_t right = 0;
    bool operator<(const MergeDeltaKey& other) const;
    template <class Candidate>
    static MergeDeltaKey from_candidate(const Candidate& candidate) {
      return MergeDeltaKey{candidate.delta, candidate.left, candidate.right};
    }
    // Indices (0, 0) never name a real pair and sort before any real pair with the same delta.
    static MergeDeltaKey target(double delta) { return MergeDeltaKey{delta, 0, 0}; }
  };

  // Throws on a wrong row width or a non-positive resolved volume sum.
  NativeKuboxEngine(const DoubleRows& vertices, const SizeRows& faces, const SizeRows& voxels,
                    const std::vector<double>& tet_volumes, const DoubleRows& centroids,
                    const DoubleRows& bounds, const DoubleRows& rotations,
                    const std::string& category, std::size_t num_action_scale,
                    double action_unit, double volume_sum, double last_bbox_score,
                    bool stateful_union_cache, std::size_t cache_capacity,
                    const std::string& volume_method);
  // Copying is disabled, and each engine owns its state exclusively.
  NativeKuboxEngine(const NativeKuboxEngine&) = delete;
  NativeKuboxEngine& operator=(const NativeKuboxEngine&) = delete;

  // ---- State and statistics -------------------------------------------------
  std::tuple<DoubleRows, DoubleRows, double> boxes() const;
  std::tuple<DoubleRows, DoubleRows, double> best_boxes() const;
  double recompute_score(double cover_penalty, double pen_rate);
  EngineStats stats() const;

  // ---- Greedy refine and tree search ----------------------------------------
  NativeRefineResult run_refine(std::size_t max_steps, double cover_penalty, double pen_rate);
  NativeMctsResult run_mcts(std::size_t num_iter, std::size_t max_step,
                            const NativeMctsSettings& settings);
  NativeRefineMctsResult run_refine_then_mcts(std::size_t refine_max_steps,
                                              std::size_t mcts_iter, std::size_t mcts_max_step,
                                              const NativeMctsSettings& settings);

  // ---- Merges -----------------------------------------------------------------
  SizeRows build_partition_adjacency_pairs(const SizeRows& partitions, bool only_nearby) const;
  // Gives the same result as build_partition_adjacency_pairs.
  SizeRows partition_adjacency_pairs(const SizeRows& partitions, bool only_nearby) const;
  // Neither run_merge nor the partition merges changes the state or the best snapshot.
  NativeMergeResult run_merge(const SizeRows& adjacency_pairs, double merge_eps,
                              double shape_volume, std::size_t final_k);
  NativePartitionMergeResult run_partition_merge(const SizeRows& partitions,
                                                 const SizeRows& adjacency_pairs,
                                                 double merge_eps, double shape_volume,
                                                 std::size_t final_k, bool tilted);
  // Builds adjacency from the partitions, then merges, and returns the pairs with the result.
  NativePartitionMergeResult run_partition_merge_auto_adjacency(const SizeRows& partitions,
                                                                bool only_nearby,
                                                                double merge_eps,
                                                                double shape_volume,
                                                                std::size_t final_k,
                                                                bool tilted);

  // ---- Exports ----------------------------------------------------------------
  std::size_t export_bbox_dir(const std::string& directory) const;
  std::size_t export_obj(const std::string& path) const;

  // ---- Engine rules offered for tests and the callback search ------------------
  bool is_recenter_action(std::size_t action) const;
  std::vector<bool> root_action_mask() const;
  std::vector<bool> child_action_mask(std::size_t action,
                                      const std::vector<bool>& parent_mask) const;
  RecenterCandidate recenter_candidate_for_bbox(std::size_t bbox_idx) const;
  std::size_t num_actions() const { return num_actions_; }
  std::size_t actions_per_bbox() const { return actions_per_bbox_; }

  // ---- Path helpers of the exports -------------------------------------------
  static std::string join_path(const std::string& directory, const std::string& filename);
  static void mkdir_if_missing(const std::string& path);
  static void ensure_directories(const std::string& directory);

  // ---- Box fitting (pure functions) -------------------------------------------
  static double dot3_array(const double* left, const double* right);
  static void cross3_array(const double* left, const double* right, double* out);
  static bool normalize3_array(double* value);
  static void canonicalize_axis_sign(double* axis);
  static bool recenter_points_have_area(const PointList& points);
  // Rows of the returned frame, flattened row-major (9 values).
  static std::vector<double> pca_rotation_rows(const PointList& points,
                                               const std::vector<double>& fallback_rotation);
  static NativeBoxFit axis_fit_from_points(const PointList& points);
  static NativeBoxFit box_fit_from_points(const PointList& points, bool tilted);
  static bool finite_point3(const std::vector<double>& point);
  static bool point_in_oriented_bounds_quarn(const std::vector<double>& point,
                                             const std::vector<double>& bounds,
                                             const std::vector<double>& rotation);
  static PointList recenter_points_from_tets(const DoubleRows& vertices, const SizeRows& voxels,
                                             const DoubleRows& centroids,
                                             const std::vector<double>& bounds,
                                             const std::vector<double>& rotation);
  static RecenterCandidate recenter_candidate_from_points(std::size_t bbox_idx,
                                                          const std::vector<double>& bounds,
                                                          const std::vector<double>& rotation,
                                                          const PointList& points);

 private:
  // ---- Moves --------------------------------------------------------------------
  double apply_native_action(std::size_t action, double cover_penalty, double pen_rate);
  double apply_native_axis_action(std::size_t action, double cover_penalty, double pen_rate);
  double apply_native_recenter_action(std::size_t action, double cover_penalty,
                                      double pen_rate);
  void snapshot_best_from_state();
  void mask_recenter_actions(std::vector<bool>& mask) const;
  // Returns sorted, unique, finite corner points of the listed tetrahedra.
  PointList points_for_partition(const std::vector<std::size_t>& partition) const;

  DoubleRows vertices_;
  SizeRows faces_;
  SizeRows voxels_;
  std::vector<double> tet_volumes_;
  DoubleRows centroids_;
  std::string category_;
  std::size_t num_action_scale_ = 0;
  double action_unit_ = 0.0;
  // Positive after construction.
  double volume_sum_ = 0.0;
  // Equals actions_per_bbox_ times the number of boxes given to the constructor.
  std::size_t num_actions_ = 0;
  std::size_t actions_per_bbox_ = 0;
  bool stateful_union_cache_ = true;
  // Set once, at construction.
  bool native_recenter_enabled_ = false;
  std::size_t native_recenter_applies_ = 0;
  std::size_t native_recenter_invalid_ = 0;
  // At least 1.
  std::size_t cache_capacity_ = 1;
  std::string volume_method_;
  // Created by the constructor after validation; the greedy refine and tree search act on it, and
  // the merges read copies of its boxes.
  std::unique_ptr<KuboxQuarnManifoldState> state_;
  std::vector<std::size_t> opposite_actions_;
  // Best snapshot, taken from the state at construction and again by recompute_score.
  DoubleRows best_bounds_;
  DoubleRows best_rotations_;
  double best_score_ = 0.0;
  // Run counters, copied into the output of stats().
  EngineStats stats_;
};

// Builds an engine from a Gmsh 2.2 ASCII file: its vertices, its
// tetrahedra with their volumes and centroids, and the boundary of the
// tetrahedra turned outward as the scoring surface.
std::unique_ptr<NativeKuboxEngine> native_kubox_engine_from_gmsh_py(
    const std::string& msh_path, const DoubleRows& bounds, const DoubleRows& rotations,
    const std::string& category, std::size_t num_action_scale, double action_unit,
    double volume_sum, double last_bbox_score, bool stateful_union_cache,
    std::size_t cache_capacity, const std::string& volume_method);

}  // namespace kubox_quarn
