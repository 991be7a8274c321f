// Entry of the Python extension module kubox._quarn: the interpreter check,
// the module docstring and the registration of every function and class,
// in a fixed order.  Behaviour lives in the quarn/module_* sources; the
// bindings only name arguments, give defaults and convert.
//
// Registration order: the module functions (availability, direct kernel
// bindings, action and statistics functions, box functions, ...), then the
// classes ActionMlpPolicy, BBoxState, ManifoldBridgeMesh,
// CandidateBitsetState, TetClippingState, NativeKuboxEngine (followed by
// its factory function) and ManifoldState.  Functions without argument
// names accept positional arguments only.
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include "quarn/kubox_native_core.h"
#include "quarn/bridge/manifold_bridge.h"
#include "quarn/module/kernels/action_functions.h"
#include "quarn/module/kernels/box_functions.h"
#include "quarn/module/callback_search/runner.h"
#include "quarn/module/state/bridge_mesh.h"
#include "quarn/module/bindings/kernels.h"
#include "quarn/module/state/manifold_state.h"
#include "quarn/module/bindings/native_engine.h"
#include "quarn/module/bindings/version_check.h"

namespace py = pybind11;
namespace kq = kubox_quarn;

namespace {

// Becomes the module's __doc__ when register_module runs.
constexpr const char* kModuleDoc =
    "KUBOX native core: box kernels, exact residual-volume states and search engines "
    "over the system's own exact volume bridge";

// Built from vertex rows and face index rows. The volume and residual-volume methods have no
// argument names and are positional only, while the coverage, best-action and refine methods take
// keywords with volume_method defaulting to "mesh".
void register_manifold_bridge_mesh(py::module_& m) {
  using Mesh = kq::KuboxQuarnManifoldBridgeMesh;
  py::class_<Mesh>(m, "ManifoldBridgeMesh")
      .def(py::init<const kq::DoubleRows&, const kq::SizeRows&>(), py::arg("vertices"),
           py::arg("faces"))
      .def("volume", &Mesh::volume)
      .def("volume_properties", &Mesh::volume_properties)
      .def("residual_volume_for_boxes", &Mesh::residual_volume_for_boxes)
      .def("residual_volume_for_boxes_properties", &Mesh::residual_volume_for_boxes_properties)
      .def("residual_volume_for_boxes_pair", &Mesh::residual_volume_for_boxes_pair)
      .def("residual_volume_for_box_params", &Mesh::residual_volume_for_box_params)
      .def("residual_volume_for_box_params_properties",
           &Mesh::residual_volume_for_box_params_properties)
      .def("residual_volume_for_box_params_pair", &Mesh::residual_volume_for_box_params_pair)
      .def("covered_for_bounds", &Mesh::covered_for_bounds, py::arg("bounds"),
           py::arg("rotations"), py::arg("volume_sum"), py::arg("volume_method") = "mesh")
      .def("best_axis_action", &Mesh::best_axis_action, py::arg("bounds"), py::arg("rotations"),
           py::arg("bbox_idx"), py::arg("num_action_scale"), py::arg("action_unit"),
           py::arg("volume_sum"), py::arg("last_bbox_score"), py::arg("cover_penalty"),
           py::arg("pen_rate"), py::arg("initial_best"), py::arg("volume_method") = "mesh")
      .def("best_axis_actions_for_mask", &Mesh::best_axis_actions_for_mask, py::arg("bounds"),
           py::arg("rotations"), py::arg("bbox_mask"), py::arg("num_action_scale"),
           py::arg("action_unit"), py::arg("volume_sum"), py::arg("last_bbox_score"),
           py::arg("cover_penalty"), py::arg("pen_rate"), py::arg("initial_best"),
           py::arg("volume_method") = "mesh")
      .def("greedy_axis_refine_segment", &Mesh::greedy_axis_refine_segment, py::arg("bounds"),
           py::arg("rotations"), py::arg("num_action_scale"), py::arg("action_unit"),
           py::arg("volume_sum"), py::arg("last_bbox_score"), py::arg("cover_penalty"),
           py::arg("pen_rate"), py::arg("max_steps"));
}

// The constructor defaults are stateful_union_cache true, cache_capacity 65536 and volume_method
// "mesh". Accessors, reset_to_state, reset_to_initial and rollback have no argument names and are
// positional only; the scoring, apply and rollout methods take keywords.
void register_manifold_state(py::module_& m) {
  using State = kq::KuboxQuarnManifoldState;
  py::class_<State>(m, "ManifoldState")
      .def(py::init<const kq::DoubleRows&, const kq::SizeRows&, const kq::DoubleRows&,
                    const kq::DoubleRows&, std::size_t, double, double, double, bool,
                    std::size_t, const std::string&>(),
           py::arg("vertices"), py::arg("faces"), py::arg("bounds"), py::arg("rotations"),
           py::arg("num_action_scale"), py::arg("action_unit"), py::arg("volume_sum"),
           py::arg("last_bbox_score"), py::arg("stateful_union_cache") = true,
           py::arg("cache_capacity") = std::size_t{65536}, py::arg("volume_method") = "mesh")
      .def("num_boxes", &State::num_boxes)
      .def("reset_to_state", &State::reset_to_state)
      .def("reset_to_initial", &State::reset_to_initial)
      .def("bounds", &State::bounds)
      .def("rotations", &State::rotations)
      .def("state", &State::state)
      .def("bbox_params", &State::bbox_params)
      .def("last_bbox_score", &State::last_bbox_score)
      .def("total_volume", &State::total_volume)
      .def("bvs", &State::bvs)
      .def("valid_count", &State::valid_count)
      .def("cache_stats", &State::cache_stats)
      .def("state_hash", &State::state_hash)
      .def("state_key", &State::state_key)
      .def("covered", &State::covered)
      .def("score", &State::score, py::arg("cover_penalty"), py::arg("pen_rate"))
      .def("score_axis_action", &State::score_axis_action, py::arg("action"),
           py::arg("cover_penalty"), py::arg("pen_rate"))
      .def("score_axis_action_reward", &State::score_axis_action_reward, py::arg("action"),
           py::arg("cover_penalty"), py::arg("pen_rate"))
      .def("score_replacement", &State::score_replacement, py::arg("bbox_idx"),
           py::arg("candidate_bounds"), py::arg("candidate_rotation"), py::arg("cover_penalty"),
           py::arg("pen_rate"))
      .def("apply_replacement_delta", &State::apply_replacement_delta, py::arg("bbox_idx"),
           py::arg("candidate_bounds"), py::arg("candidate_rotation"), py::arg("cover_penalty"),
           py::arg("pen_rate"))
      .def("score_action_batch", &State::score_action_batch, py::arg("bbox_mask"),
           py::arg("cover_penalty"), py::arg("pen_rate"), py::arg("initial_best"))
      .def("select_replacement_batch", &State::select_replacement_batch, py::arg("bbox_mask"),
           py::arg("candidate_bounds"), py::arg("candidate_rotations"), py::arg("actions"),
           py::arg("rewards"), py::arg("cover_penalty"), py::arg("pen_rate"))
      .def("apply_axis_action", &State::apply_axis_action, py::arg("action"),
           py::arg("cover_penalty"), py::arg("pen_rate"))
      .def("apply_axis_action_delta", &State::apply_axis_action_delta, py::arg("action"),
           py::arg("cover_penalty"), py::arg("pen_rate"))
      .def("greedy_axis_rollout_step", &State::greedy_axis_rollout_step, py::arg("bbox_mask"),
           py::arg("cover_penalty"), py::arg("pen_rate"))
      .def("greedy_axis_rollout_segment", &State::greedy_axis_rollout_segment,
           py::arg("bbox_mask"), py::arg("cover_penalty"), py::arg("pen_rate"),
           py::arg("max_steps"))
      .def("greedy_axis_rollout_segment_delta", &State::greedy_axis_rollout_segment_delta,
           py::arg("bbox_mask"), py::arg("cover_penalty"), py::arg("pen_rate"),
           py::arg("max_steps"))
      .def("rollback", &State::rollback)
      .def("greedy_axis_refine_segment", &State::greedy_axis_refine_segment,
           py::arg("cover_penalty"), py::arg("pen_rate"), py::arg("max_steps"))
      .def("greedy_axis_refine_segment_delta", &State::greedy_axis_refine_segment_delta,
           py::arg("cover_penalty"), py::arg("pen_rate"), py::arg("max_steps"));
}

// Sets the docstring, then registers every function and class in the sequence the file header
// lists, mixing direct m.def calls with the grouped register_* helpers at fixed points.
void register_module(py::module_& m) {
  m.doc() = kModuleDoc;

  // ---- Module functions ---------------------------------------------------
  m.def("native_core_available", []() { return true; });
  // Both availability checks return true unconditionally, so the fact that the module imports at
  // all is what signals availability.
  m.def("manifold_bridge_available", []() { return true; });
  // Bound directly to a core C++ function with no Python wrapper and no argument names, so it is
  // positional only.
  m.def("manifold_cube_volume", &kubox_manifold_cube_volume);
  m.def("manifold_mesh_volume", &kq::manifold_mesh_volume_py);
  m.def("manifold_axis_box_intersection_volume", &kq::manifold_axis_box_intersection_volume_py);

  // Action ids and tree statistics.
  m.def("native_action_count", &kubox_native_action_count);
  m.def("native_action_scales", &kq::native_action_scales_py);
  m.def("native_action_indices", &kq::native_action_indices_py);
  m.def("native_opposite_actions", &kq::native_opposite_actions_py);
  // The lambda exists so that parent_mask can be omitted or passed as None, which a plain binding
  // of a pointer parameter would not offer in the same way.
  m.def(
      "native_child_action_mask",
      [](std::size_t num_actions, std::size_t action, std::size_t num_action_scale,
         const py::object& parent_mask) {
        // None is forwarded as a null pointer, so the kernel receives no parent mask at all.
        if (parent_mask.is_none()) {
          return kq::native_child_action_mask_py(num_actions, action, num_action_scale, nullptr);
        }
        // The mask is copied into a local vector<bool>, and its address stays valid only for the
        // duration of the kernel call.
        const auto parent = parent_mask.cast<std::vector<bool>>();
        return kq::native_child_action_mask_py(num_actions, action, num_action_scale, &parent);
      },
      py::arg("num_actions"), py::arg("action"), py::arg("num_action_scale"),
      py::arg("parent_mask") = py::none());
  // This function and the UCB and exploration helpers after it have no argument names and are
  // positional only.
  m.def("native_discounted_reward", &kq::native_discounted_reward_py);
  m.def("native_ucb_best_count", &kq::native_ucb_best_count_py);
  m.def("native_best_ucb_child", &kq::native_best_ucb_child_py);
  m.def("native_prob_skip_exploration", &kq::native_prob_skip_exploration_py);
  // scale defaults to 100.0 when omitted.
  m.def("native_softmax_scaled", &kq::native_softmax_scaled_py, py::arg("values"),
        py::arg("scale") = 100.0);

  // Action scoring and the action network.
  kq::register_action_scoring_functions(m);

  // These six action and UCB helpers are positional only.
  m.def("opposite_action", &kq::opposite_action_py);
  m.def("opposite_action_mask", &kq::opposite_action_mask_py);
  m.def("untried_actions", &kq::untried_actions_py);
  m.def("single_untried_action_mask", &kq::single_untried_action_mask_py);
  m.def("ucb_scores", &kq::ucb_scores_py);
  m.def("ucb_best_indices", &kq::ucb_best_indices_py);

  // Box kernels.
  m.def("native_bbox_volumes", &kq::native_bbox_volumes_py);
  // The box kernels in this run have no argument names unless keywords are declared, as for
  // native_bavf_scores.
  m.def("native_bbox_valid_mask", &kq::native_bbox_valid_mask_py);
  m.def("native_total_bbox_volume", &kq::native_total_bbox_volume_py);
  m.def("native_bbox_union_bounds", &kq::native_bbox_union_bounds_py);
  m.def("native_bbox_union_volume", &kq::native_bbox_union_volume_py);
  kq::register_box_mesh_function(m);
  m.def("native_coverage_mask", &kq::native_coverage_mask_py);
  kq::register_recenter_points_function(m);
  m.def("native_apply_axis_action", &kq::native_apply_axis_action_py);
  m.def("native_action_upper_rewards", &kq::native_action_upper_rewards_py);
  m.def("native_bbox_action_upper_rewards", &kq::native_bbox_action_upper_rewards_py);
  // alpha defaults to 100.0; part_volumes and bbox_volumes are required keywords.
  m.def("native_bavf_scores", &kq::native_bavf_scores_py, py::arg("part_volumes"),
        py::arg("bbox_volumes"), py::arg("alpha") = 100.0);
  m.def("native_merge_bavf_reward", &kq::native_merge_bavf_reward_py);
  m.def("native_incremental_average", &kubox_native_incremental_average);

  // Vertex normalisation and OBJ files.
  kq::register_obj_functions(m);

  // Registered between the OBJ group and the tetra group to keep the module's registration
  // sequence.
  m.def("native_symmetric_chamfer", &kq::native_symmetric_chamfer_py);

  // Tetrahedral meshes and Gmsh files.
  kq::register_tetra_functions(m);

  // Positional only, registered just before the partition and clipping group.
  m.def("native_centroid_proxy_axis_rewards", &kq::native_centroid_proxy_axis_rewards_py);

  // Adds native_partition_summaries and tet_clipping_metrics with their defaults.
  kq::register_partition_and_clipping_functions(m);

  // Callback searches: bbox_rot_state_key, run_mcts_callbacks,
  // run_greedy_refine_callbacks.
  kq::register_callback_search_functions(m);

  // ---- Classes ----------------------------------------------------------------
  kq::register_action_mlp_policy(m);
  // BBoxState is registered before ManifoldBridgeMesh, following the class order stated in the
  // file header.
  kq::register_bbox_state(m);

  // ManifoldBridgeMesh is registered from this file so that it sits between BBoxState and
  // CandidateBitsetState in the sequence.
  register_manifold_bridge_mesh(m);

  kq::register_candidate_bitset_state(m);
  kq::register_tet_clipping_state(m);

  kq::register_native_kubox_engine(m);  // then native_kubox_engine_from_gmsh

  // ManifoldState is the last class registered.
  register_manifold_state(m);
}

// The module definition lives at namespace scope because pybind11 keeps a pointer to it for the
// module's whole lifetime.
py::module_::module_def quarn_module_def;

}  // namespace

// The module's only entry point.  The check accepts only the interpreter
// version the module was built for, before anything is created.
PYBIND11_PLUGIN_IMPL(_quarn) {
  // Built at compile time as "major.minor" by stringizing the build headers' version macros, for
  // example "3.11".
  const char* compiled = PYBIND11_TOSTRING(PY_MAJOR_VERSION) "." PYBIND11_TOSTRING(PY_MINOR_VERSION);
  // Py_GetVersion reports the running interpreter's version string, which starts with its version
  // number.
  const char* runtime = Py_GetVersion();
  // On a mismatch an ImportError is set and nullptr is returned, the CPython signal for a failed
  // module init, before any pybind11 state or module object exists.
  if (!kubox_quarn::interpreter_version_matches(compiled, runtime)) {
    PyErr_SetString(PyExc_ImportError,
                    kubox_quarn::version_mismatch_message(compiled, runtime).c_str());
    return nullptr;
  }
  // pybind11's shared internals must be ready before the module object is created.
  PYBIND11_ENSURE_INTERNALS_READY
  auto m = py::module_::create_extension_module("_quarn", nullptr, &quarn_module_def);
  // Any exception thrown during registration is turned into a Python error by the catch macro, so
  // a failed binding aborts the import instead of returning a half-built module.
  try {
    register_module(m);
    return m.ptr();
  }
  PYBIND11_CATCH_INIT_EXCEPTIONS
}
