// Internals of the file-based search engine, shared by its source files
// and its tests.  Not part of the engine's public interface.
#pragma once

#include <cstddef>
#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "quarn/kubox_native_engine.h"
#include "quarn/common/json_read.h"
#include "quarn/common/paths.h"

namespace kubox_native {

// ---- Records --------------------------------------------------------------

// Tetrahedral mesh: 3 doubles per vertex, 3 vertex indices per triangle,
// 4 vertex indices per tetrahedron (zero-based).
struct GmshMesh {
    std::vector<double> vertices;
    std::vector<std::size_t> faces;
    std::vector<std::size_t> voxels;
};

// Box set: 6 bounds and 9 rotation values per box.
struct BBoxParams {
    std::vector<double> bounds;
    std::vector<double> rotations;
};

using PartitionList = std::vector<std::vector<std::size_t>>;

// Box fitted to a point list.
struct BoxFit {
    std::vector<double> bounds;
    std::vector<double> rotation;
    double volume = 0.0;
    bool valid = false;
};

struct Point3 {
    double x = 0.0;
    double y = 0.0;
    double z = 0.0;
};
using RotationRows = std::array<Point3, 3>;

// ---- JSON text --------------------------------------------------------------

// %.17g of a double.
std::string format_number(double value);
// Throws "<what> is not finite: <name>" unless value is finite.
void require_finite(double value, const char* what, const std::string& name);

// ---- Readers ------------------------------------------------------------------

BBoxParams load_bbox_params_file(const std::string& path);
GmshMesh load_gmsh_mesh(const std::string& path);
GmshMesh load_obj_surface_as_gmsh(const std::string& path, const GmshMesh& tetra_mesh);
GmshMesh scoring_surface_mesh(const std::string& msh_path, const GmshMesh& tetra_mesh);
PartitionList load_partitions_file(const std::string& path);
// Throws "mesh has no tetrahedra: " + path for a mesh without tetrahedra.
void require_tetrahedra(const GmshMesh& mesh, const std::string& path);

// ---- Writers ------------------------------------------------------------------

// 24 doubles: the 8 corners of box `index` of params.
std::vector<double> oriented_box_vertices(const double* bounds, const double* rotation);
void write_bbox_dir(const std::string& directory, const BBoxParams& params);
void write_stats_file(const std::string& path, const NativeSearchResult& result);
void write_refine_mcts_stats_file(const std::string& path, const NativeRefineMctsResult& result);

// ---- Box fitting ---------------------------------------------------------------

double dot3(const Point3& left, const Point3& right);
Point3 cross3(const Point3& left, const Point3& right);
bool normalize3(Point3& value);
void canonicalize_axis_sign(Point3& axis);
bool points_have_area(const std::vector<Point3>& points);
RotationRows pca_rotation_rows(const std::vector<Point3>& points);
std::vector<double> flatten_rotation_rows(const RotationRows& rows);
double bbox_volume_row(const std::vector<double>& bounds);
BoxFit axis_fit_from_points(const std::vector<Point3>& points);
BoxFit box_fit_from_points(const std::vector<Point3>& points, bool tilted);
double tetra_volume_sum(const GmshMesh& mesh);
std::vector<double> tetra_centroids(const GmshMesh& mesh);

// ---- Search state and actions ------------------------------------------------

struct StateDelete {
    void operator()(void* handle) const;
};
using NativeStatePtr = std::unique_ptr<void, StateDelete>;

struct RecenterCandidate {
    bool valid = false;
    std::size_t bbox_idx = 0;
    std::vector<double> bounds;
    std::vector<double> rotation;
};

int volume_method_id(const std::string& volume_method);
NativeStatePtr make_state(const GmshMesh& mesh, const BBoxParams& params, double volume_sum,
                          const NativeSearchConfig& config);
void reset_state(void* state, const BBoxParams& params, double score);
BBoxParams copy_state(void* state);
// Score of the state's current boxes (read from `boxes_path`); throws when
// it is not finite, so that a failed score never passes for a result.
double initial_state_score(void* state, double cover_penalty, double pen_rate,
                           const std::string& boxes_path = "the input");
std::string state_key_from_params(const BBoxParams& params);
std::vector<double> action_scales(std::size_t num_action_scale);
std::vector<std::size_t> all_search_actions(std::size_t n_boxes, const NativeSearchConfig& config);
std::vector<std::size_t> ordered_axis_actions(std::size_t n_boxes,
                                              const NativeSearchConfig& config);
double native_action_static_score(std::size_t action, const NativeSearchConfig& config);
bool is_recenter_action(std::size_t action, const NativeSearchConfig& config);
bool point_in_oriented_bounds(const double* point, const double* bounds,
                              const double* rotation);
RecenterCandidate recenter_candidate_for_bbox(void* state, const GmshMesh& mesh,
                                              const std::vector<double>& centroids,
                                              std::size_t bbox_idx);
double score_recenter_action(void* state, const GmshMesh& mesh,
                             const std::vector<double>& centroids, std::size_t action,
                             const NativeSearchConfig& config, double current_score,
                             std::size_t& invalid_count);
double apply_search_action(void* state, const GmshMesh& mesh,
                           const std::vector<double>& centroids, std::size_t action,
                           const NativeSearchConfig& config, const std::vector<double>& scales,
                           std::size_t& recenter_applies, std::size_t& recenter_invalid);

// ---- Search phases on a prepared state -------------------------------------

struct RefinePhaseOutcome {
    std::size_t steps = 0;
    double last = 0.0;
    std::size_t recenter_applies = 0;
    std::size_t recenter_invalid = 0;
};
// Greedy refine on the state (which holds the starting boxes and score).
// `segment_failure` is the message thrown when the bridge segment fails.
RefinePhaseOutcome run_refine_phase(void* state, const GmshMesh& mesh,
                                    const std::vector<double>& centroids,
                                    const NativeSearchConfig& config,
                                    const char* segment_failure);

struct MctsPhaseOutcome {
    BBoxParams best_params;
    double best_score = 0.0;
    double best_return = 0.0;
    std::size_t iterations_run = 0;
    std::size_t node_count = 0;
    std::size_t transposition_table_size = 0;
    std::size_t transposition_hits = 0;
    std::size_t transposition_stores = 0;
    std::size_t recenter_applies = 0;
    std::size_t recenter_invalid = 0;
    // Children reached by a refused move, and whether every node's visit
    // statistics stayed finite.
    std::size_t dead_nodes = 0;
    bool node_values_finite = true;
};
// Tree search from `initial` (scored `initial_score`); leaves the state
// holding the best boxes.
MctsPhaseOutcome run_mcts_phase(void* state, const GmshMesh& mesh,
                                const std::vector<double>& centroids,
                                const NativeSearchConfig& config, const BBoxParams& initial,
                                double initial_score);

// Uniform draw in [0, m - 1] (m >= 1) from a 64-bit generator output
// stream, by rejection: always consumes at least one output.
template <typename Generator>
std::size_t uniform_draw(Generator& rng, std::size_t m) {
    const std::uint64_t scaling = UINT64_MAX / static_cast<std::uint64_t>(m);
    const std::uint64_t limit = static_cast<std::uint64_t>(m) * scaling;
    std::uint64_t x = 0;
    do {
        x = rng();
    } while (x >= limit);
    return static_cast<std::size_t>(x / scaling);
}

// ---- Merge ---------------------------------------------------------------------

std::vector<std::vector<std::size_t>> build_partition_adjacency_pairs(
    const GmshMesh& mesh, const PartitionList& partitions, bool only_nearby);

}  // namespace kubox_native
