// Registration of the module's scoring, network, mesh, file, clipping and
// box-state bindings.  Each function registers one contiguous run of the
// module's registration order; the module entry calls them in that order.
#pragma once

#include <pybind11/pybind11.h>

namespace kubox_quarn {

// native_weighted_action_scores ... native_action_mlp_logits_values.
void register_action_scoring_functions(pybind11::module_& m);
void register_box_mesh_function(pybind11::module_& m);
void register_recenter_points_function(pybind11::module_& m);
// native_normalize_vertices_raw ... native_save_obj_mesh.
void register_obj_functions(pybind11::module_& m);
// native_tetra_volumes ... native_save_gmsh.
void register_tetra_functions(pybind11::module_& m);
// native_partition_summaries, tet_clipping_metrics.
void register_partition_and_clipping_functions(pybind11::module_& m);

void register_action_mlp_policy(pybind11::module_& m);
void register_bbox_state(pybind11::module_& m);
void register_candidate_bitset_state(pybind11::module_& m);
void register_tet_clipping_state(pybind11::module_& m);

}  // namespace kubox_quarn
