/*
 * Python bindings for action scoring, the action network, box meshes, point recentering, OBJ and
 * Gmsh files, tetrahedral kernels, partition summaries and tet clipping, plus the classes
 * ActionMlpPolicy, BBoxState, CandidateBitsetState and TetClippingState. Helpers in the anonymous
 * namespace adapt Python input before it reaches the kernels: they check NumPy array shapes, turn
 * None into an empty optional and rebuild flat statistic vectors as nested dicts. Each register_*
 * function adds one contiguous run of names, and the module entry calls them in a fixed sequence.
 * Arrays are taken C-contiguous with forcecast, so other dtypes or strided input are converted to
 * double or int64 before any check runs.
 */
#include "quarn/module/bindings/kernels.h"

#include <optional>
#include <string>
#include <vector>

#include <pybind11/numpy.h>
#include <pybind11/stl.h>

#include "quarn/module/python/action_mlp.h"
#include "quarn/module/kernels/conversions.h"
#include "quarn/module/kernels/action_scoring.h"
#include "quarn/module/kernels/box_mesh.h"
#include "quarn/module/state/box_states.h"
#include "quarn/module/kernels/obj_files.h"
#include "quarn/module/kernels/tet_clipping.h"
#include "quarn/module/kernels/tetra_functions.h"

namespace py = pybind11;

namespace kubox_quarn {

namespace {

using DoubleArray = py::array_t<double, py::array::c_style | py::array::forcecast>;
using Int64Array = py::array_t<std::int64_t, py::array::c_style | py::array::forcecast>;
using BoxVertexLists = std::vector<std::vector<std::vector<double>>>;

// Copies count consecutive entries starting at from into a new Python list, for example from 4 and
// count 3 yields stats[4], stats[5] and stats[6]. It does no bounds check, so the caller must make
// sure stats holds at least from + count entries.
py::list float_list(const std::vector<double>& stats, std::size_t from, std::size_t count) {
    py::list out;
    for (std::size_t i = 0; i < count; ++i) out.append(stats[from + i]);
    return out;
}

// The 15 statistics of one vertex list starting at offset.
py::dict native_vertex_stats_dict(const std::vector<double>& stats, std::size_t offset) {
    // Block layout relative to offset: 0 is the vertex count, 1-3 bbox_min, 4-6 bbox_max, 7-9
    // bbox_extent, 10 bbox_diagonal, 11-13 bbox_center and 14 sphere_radius.
    py::dict d;
    // The count arrives as a double and is rounded to the nearest integer rather than truncated,
    // so a value such as 1199.9999 becomes 1200 and not 1199.
    d["vertex_count"] = static_cast<long long>(std::llround(stats[offset]));
    d["bbox_min"] = float_list(stats, offset + 1, 3);
    d["bbox_max"] = float_list(stats, offset + 4, 3);
    d["bbox_extent"] = float_list(stats, offset + 7, 3);
    d["bbox_diagonal"] = stats[offset + 10];
    d["bbox_center"] = float_list(stats, offset + 11, 3);
    d["sphere_radius"] = stats[offset + 14];
    return d;
}

// Flat layout: 0-14 is the before block, 15-17 the center, 18 the scale and 19-33 the after block,
// so stats must hold at least 34 values.
py::dict native_normalization_stats_dict(const std::vector<double>& stats) {
    py::dict d;
    d["before"] = native_vertex_stats_dict(stats, 0);
    d["center"] = float_list(stats, 15, 3);
    d["scale"] = stats[18];
    // The after block starts at 19 because it follows 15 block values, 3 center values and 1 scale
    // value.
    d["after"] = native_vertex_stats_dict(stats, 19);
    return d;
}

// Bounds and rotation are validated first, then each array's shape. The kernel reads raw row-major
// pointers with rows of 3 or 4 values, so these checks are what keep a malformed array from being
// read with the wrong stride.
py::array_t<double> native_recenter_points_for_box_py(const DoubleArray& vertices,
                                                      const Int64Array& voxels,
                                                      const DoubleArray& centroids,
                                                      const std::vector<double>& bounds,
                                                      const std::vector<double>& rotation) {
    check_recenter_box_quarn(bounds, rotation);
    if (vertices.ndim() != 2 || vertices.shape(1) != 3) {
        throw std::runtime_error("vertices must have shape (N, 3)");
    }
    if (voxels.ndim() != 2 || voxels.shape(1) != 4) {
        throw std::runtime_error("voxels must have shape (M, 4)");
    }
    // Besides the width, the centroid row count must equal the voxel row count, because the kernel
    // takes a single count (voxels.shape(0)) for both arrays.
    if (centroids.ndim() != 2 || centroids.shape(1) != 3 ||
        centroids.shape(0) != voxels.shape(0)) {
        throw std::runtime_error("centroids must have shape (M, 3)");
    }
    const std::vector<double> points = recenter_points_for_box_quarn(
        vertices.data(), static_cast<std::size_t>(vertices.shape(0)), voxels.data(),
        centroids.data(), static_cast<std::size_t>(voxels.shape(0)), bounds, rotation);
    // The kernel returns flat xyz triples, which are copied into a fresh (rows, 3) array; for
    // example 12 doubles become 4 rows.
    const py::ssize_t rows = static_cast<py::ssize_t>(points.size() / 3);
    py::array_t<double> out({rows, py::ssize_t{3}});
    std::copy(points.begin(), points.end(), out.mutable_data());
    return out;
}

// None means no precomputed box volumes and becomes an empty optional. Any other object must
// convert to a list of floats, otherwise pybind11 raises a cast error.
std::optional<std::vector<double>> box_volumes_from(const py::object& box_volumes) {
    if (box_volumes.is_none()) return std::nullopt;
    return box_volumes.cast<std::vector<double>>();
}

// The module-level form builds a new TetClippingStateQuarn from the mesh on every call. The
// TetClippingState class builds it once and reuses it for repeated metrics calls.
ClippingMetrics tet_clipping_metrics_py(const DoubleRows& vertices, const SizeRows& voxels,
                                        const BoxVertexLists& box_vertices, double surface_volume,
                                        std::size_t max_boxes, const py::object& box_volumes) {
    // A zero or negative surface_volume is rejected here, before any state is built. The
    // TetClippingState constructor binding passes the value straight through without this check.
    if (surface_volume <= 0.0) throw std::runtime_error("surface_volume must be positive");
    // The number of box vertex lists is checked against max_boxes before the clipping state is
    // constructed, so a bad count fails without the cost of building it.
    check_box_vertex_list_quarn(box_vertices.size(), max_boxes);
    const TetClippingStateQuarn state(vertices, voxels, surface_volume);
    return state.metrics(box_vertices, max_boxes, box_volumes_from(box_volumes));
}

}  // namespace

// Every function here is bound with keyword names, so Python callers can pass arguments by name;
// the order of the names follows the C++ parameter order.
void register_action_scoring_functions(py::module_& m) {
    m.def("native_weighted_action_scores", &native_weighted_action_scores_py,
          py::arg("base_rewards"), py::arg("prior_logits"), py::arg("value_logits"),
          py::arg("base_scale"), py::arg("prior_weight"), py::arg("value_weight"));
    m.def("native_top_k_actions", &native_top_k_actions_py, py::arg("actions"), py::arg("scores"),
          py::arg("top_k"));
    m.def("native_best_score_action", &native_best_score_action_py, py::arg("actions"),
          py::arg("scores"), py::arg("tie_pick"));
    m.def("native_diverse_escape_actions", &native_diverse_escape_actions_py, py::arg("actions"),
          py::arg("scores"), py::arg("primary_keep"), py::arg("num_action_scale"),
          py::arg("escape_top_k"));
    m.def("native_add_puct_prior", &native_add_puct_prior_py, py::arg("uct_scores"),
          py::arg("prior_logits"), py::arg("child_visits"), py::arg("parent_visits"),
          py::arg("prior_weight"));
    // The value-head weights and bias are optional: an empty weight list and 0.0 are passed when
    // they are omitted.
    m.def("native_action_mlp_logits_values", &native_action_mlp_logits_values_py,
          py::arg("actions"), py::arg("action_num_action_scale"),
          py::arg("model_num_action_scale"), py::arg("context"), py::arg("categories"),
          py::arg("action_input_weights"), py::arg("action_hidden_bias"),
          py::arg("action_output_weights"), py::arg("action_output_bias"),
          py::arg("action_value_output_weights") = std::vector<double>{},
          py::arg("action_value_output_bias") = 0.0);
}

// The box is given by x, y, z, lx, ly, lz and a rotation, all of which are required keywords.
void register_box_mesh_function(py::module_& m) {
    m.def("native_box_mesh", &native_box_mesh_py, py::arg("x"), py::arg("y"), py::arg("z"),
          py::arg("lx"), py::arg("ly"), py::arg("lz"), py::arg("rotation"));
}

// Exposes the shape-checking wrapper defined above, not the raw kernel, so shape errors reach
// Python as RuntimeError.
void register_recenter_points_function(py::module_& m) {
    m.def("native_recenter_points_for_box", &native_recenter_points_for_box_py,
          py::arg("vertices"), py::arg("voxels"), py::arg("centroids"), py::arg("bounds"),
          py::arg("rotation"));
}

// native_normalize_vertices_raw has no argument names and takes positional arguments only. The OBJ
// file and mesh functions take keywords.
void register_obj_functions(py::module_& m) {
    m.def("native_normalize_vertices_raw", &native_normalize_vertices_raw_py);
    m.def(
        "native_normalize_obj_file",
        [](const std::string& input_path, const std::string& output_path, const std::string& mode,
           const std::string& center, double target) {
            // The kernel returns one flat vector, which is rebuilt as a dict with keys before,
            // center, scale and after; before and after are nested per-vertex-list dicts.
            return native_normalization_stats_dict(
                normalize_obj_file_quarn(input_path, output_path, mode, center, target));
        },
        py::arg("input_path"), py::arg("output_path"), py::arg("mode"), py::arg("center"),
        py::arg("target"));
    m.def("native_load_obj_mesh", &native_load_obj_mesh_py, py::arg("input_path"));
    m.def("native_save_obj_mesh", &native_save_obj_mesh_py, py::arg("output_path"),
          py::arg("vertices"), py::arg("faces"));
}

// None of the six tetra and Gmsh bindings declare argument names, so they accept positional
// arguments only.
void register_tetra_functions(py::module_& m) {
    m.def("native_tetra_volumes", &native_tetra_volumes_py);
    m.def("native_tetra_centroids", &native_tetra_centroids_py);
    m.def("native_tetra_surface_faces", &native_tetra_surface_faces_py);
    m.def("native_tetra_adjacency", &native_tetra_adjacency_py);
    m.def("native_load_gmsh", &native_load_gmsh_py);
    m.def("native_save_gmsh", &native_save_gmsh_py);
}

// unique_points defaults to false and box_volumes defaults to None, which becomes an empty
// optional through box_volumes_from.
void register_partition_and_clipping_functions(py::module_& m) {
    m.def("native_partition_summaries", &native_partition_summaries_py, py::arg("vertices"),
          py::arg("voxels"), py::arg("volumes"), py::arg("partitions"),
          py::arg("unique_points") = false);
    m.def("tet_clipping_metrics", &tet_clipping_metrics_py, py::arg("vertices"),
          py::arg("voxels"), py::arg("box_vertices"), py::arg("surface_volume"),
          py::arg("max_boxes"), py::arg("box_volumes") = py::none());
}

// The constructor takes the category names, input weight rows, hidden bias, output weights and
// bias, and the optional value head. logits_values takes keywords; the three size queries take
// none.
void register_action_mlp_policy(py::module_& m) {
    using Policy = KuboxQuarnActionMlpPolicy;
    py::class_<Policy>(m, "ActionMlpPolicy")
        .def(py::init<std::vector<std::string>, std::vector<std::vector<double>>,
                      std::vector<double>, std::vector<double>, double, std::vector<double>,
                      double>(),
             py::arg("categories"), py::arg("action_input_weights"),
             py::arg("action_hidden_bias"), py::arg("action_output_weights"),
             py::arg("action_output_bias"),
             py::arg("action_value_output_weights") = std::vector<double>{},
             py::arg("action_value_output_bias") = 0.0)
        .def("logits_values", &Policy::logits_values, py::arg("actions"),
             py::arg("action_num_action_scale"), py::arg("model_num_action_scale"),
             py::arg("context"))
        .def("feature_dim", &Policy::feature_dim)
        .def("hidden_size", &Policy::hidden_size)
        .def("has_value_head", &Policy::has_value_head);
}

// Only the constructor declares keywords. Every method, including the three axis-action forms, is
// positional only.
void register_bbox_state(py::module_& m) {
    using State = KuboxQuarnBBoxState;
    py::class_<State>(m, "BBoxState")
        .def(py::init<DoubleRows, std::size_t, double, double, double>(), py::arg("bounds"),
             py::arg("num_action_scale"), py::arg("action_unit"), py::arg("volume_sum"),
             py::arg("last_bbox_score"))
        .def("num_bbox", &State::num_bbox)
        .def("num_actions", &State::num_actions)
        .def("bounds", &State::bounds)
        .def("volumes", &State::volumes)
        .def("total_volume", &State::total_volume)
        .def("bvs", &State::bvs)
        .def("valid_mask", &State::valid_mask)
        .def("valid_count", &State::valid_count)
        .def("last_bbox_score", &State::last_bbox_score)
        .def("set_last_bbox_score", &State::set_last_bbox_score)
        .def("with_last_bbox_score", &State::with_last_bbox_score)
        .def("state_key", &State::state_key)
        .def("action_upper_rewards", &State::action_upper_rewards)
        .def("bbox_action_upper_rewards", &State::bbox_action_upper_rewards)
        .def("apply_axis_action", &State::apply_axis_action)
        .def("after_axis_action", &State::after_axis_action)
        .def("apply_axis_action_in_place", &State::apply_axis_action_in_place);
}

// axis_rewards and topk_axis_actions share the same first seven keywords; topk_axis_actions adds
// bbox_idx and top_k.
void register_candidate_bitset_state(py::module_& m) {
    using State = KuboxQuarnCandidateBitsetState;
    py::class_<State>(m, "CandidateBitsetState")
        .def(py::init<DoubleRows, std::vector<double>, double>(), py::arg("centroids"),
             py::arg("volumes"), py::arg("volume_sum"))
        .def("num_centroids", &State::num_centroids)
        .def("volume_sum", &State::volume_sum)
        .def("axis_rewards", &State::axis_rewards, py::arg("bounds"), py::arg("rotations"),
             py::arg("num_action_scale"), py::arg("action_unit"), py::arg("last_bbox_score"),
             py::arg("cover_penalty"), py::arg("pen_rate"))
        .def("topk_axis_actions", &State::topk_axis_actions, py::arg("bounds"),
             py::arg("rotations"), py::arg("num_action_scale"), py::arg("action_unit"),
             py::arg("last_bbox_score"), py::arg("cover_penalty"), py::arg("pen_rate"),
             py::arg("bbox_idx"), py::arg("top_k"));
}

// Holds a clipping state built once from vertices, voxels and surface_volume, so later metrics
// calls on the same mesh skip that construction.
void register_tet_clipping_state(py::module_& m) {
    using State = TetClippingStateQuarn;
    py::class_<State>(m, "TetClippingState")
        .def(py::init<const DoubleRows&, const SizeRows&, double>(), py::arg("vertices"),
             py::arg("voxels"), py::arg("surface_volume"))
        .def(
            "metrics",
            [](const State& self, const BoxVertexLists& box_vertices, std::size_t max_boxes,
               const py::object& box_volumes) {
                // The same box-count check as the module-level tet_clipping_metrics.
                // metrics_for_boxes and covered_for_boxes are bound directly and do not pass
                // through this check.
                check_box_vertex_list_quarn(box_vertices.size(), max_boxes);
                return self.metrics(box_vertices, max_boxes, box_volumes_from(box_volumes));
            },
            py::arg("box_vertices"), py::arg("max_boxes"), py::arg("box_volumes") = py::none())
        .def("metrics_for_boxes", &State::metrics_for_boxes, py::arg("bounds"),
             py::arg("rotations"), py::arg("max_boxes"))
        .def("covered_for_boxes", &State::covered_for_boxes, py::arg("bounds"),
             py::arg("rotations"), py::arg("max_boxes"));
}

}  // namespace kubox_quarn
