"""Every module function and class under its name, argument names and
defaults, in registration order.

Argument names and defaults are read from the signature line that the
binding layer writes into each callable's __doc__; positional-only
functions show generated names (arg0, arg1, ...).
"""
import pytest

P = None  # a positional-only argument

# (name, arguments): each argument is a name, P, or (name, default repr).
FUNCTIONS = [
    ("native_core_available", []),
    ("manifold_bridge_available", []),
    ("manifold_cube_volume", [P, P, P]),
    ("manifold_mesh_volume", [P, P]),
    ("manifold_axis_box_intersection_volume", [P, P, P]),
    ("native_action_count", [P, P]),
    ("native_action_scales", [P]),
    ("native_action_indices", [P, P]),
    ("native_opposite_actions", [P, P]),
    ("native_child_action_mask",
     ["num_actions", "action", "num_action_scale", ("parent_mask", "None")]),
    ("native_discounted_reward", [P, P]),
    ("native_ucb_best_count", [P, P, P, P]),
    ("native_best_ucb_child", [P, P, P, P, P]),
    ("native_prob_skip_exploration", [P, P, P, P, P]),
    ("native_softmax_scaled", ["values", ("scale", "100.0")]),
    ("native_weighted_action_scores",
     ["base_rewards", "prior_logits", "value_logits", "base_scale", "prior_weight",
      "value_weight"]),
    ("native_top_k_actions", ["actions", "scores", "top_k"]),
    ("native_best_score_action", ["actions", "scores", "tie_pick"]),
    ("native_diverse_escape_actions",
     ["actions", "scores", "primary_keep", "num_action_scale", "escape_top_k"]),
    ("native_add_puct_prior",
     ["uct_scores", "prior_logits", "child_visits", "parent_visits", "prior_weight"]),
    ("native_action_mlp_logits_values",
     ["actions", "action_num_action_scale", "model_num_action_scale", "context", "categories",
      "action_input_weights", "action_hidden_bias", "action_output_weights",
      "action_output_bias", ("action_value_output_weights", "[]"),
      ("action_value_output_bias", "0.0")]),
    ("opposite_action", [P, P]),
    ("opposite_action_mask", [P, P, P]),
    ("untried_actions", [P]),
    ("single_untried_action_mask", [P, P]),
    ("ucb_scores", [P, P, P, P]),
    ("ucb_best_indices", [P, P, P, P]),
    ("native_bbox_volumes", [P]),
    ("native_bbox_valid_mask", [P]),
    ("native_total_bbox_volume", [P]),
    ("native_bbox_union_bounds", [P]),
    ("native_bbox_union_volume", [P]),
    ("native_box_mesh", ["x", "y", "z", "lx", "ly", "lz", "rotation"]),
    ("native_coverage_mask", [P, P]),
    ("native_recenter_points_for_box", ["vertices", "voxels", "centroids", "bounds", "rotation"]),
    ("native_apply_axis_action", [P, P, P, P]),
    ("native_action_upper_rewards", [P, P, P, P, P]),
    ("native_bbox_action_upper_rewards", [P, P, P, P, P, P]),
    ("native_bavf_scores", ["part_volumes", "bbox_volumes", ("alpha", "100.0")]),
    ("native_merge_bavf_reward", [P, P, P, P, P]),
    ("native_incremental_average", [P, P, P]),
    ("native_normalize_vertices_raw", [P, P, P, P]),
    ("native_normalize_obj_file", ["input_path", "output_path", "mode", "center", "target"]),
    ("native_load_obj_mesh", ["input_path"]),
    ("native_save_obj_mesh", ["output_path", "vertices", "faces"]),
    ("native_symmetric_chamfer", [P, P]),
    ("native_tetra_volumes", [P, P]),
    ("native_tetra_centroids", [P, P]),
    ("native_tetra_surface_faces", [P]),
    ("native_tetra_adjacency", [P]),
    ("native_load_gmsh", [P]),
    ("native_save_gmsh", [P, P, P, P]),
    ("native_centroid_proxy_axis_rewards", [P] * 10),
    ("native_partition_summaries",
     ["vertices", "voxels", "volumes", "partitions", ("unique_points", "False")]),
    ("tet_clipping_metrics",
     ["vertices", "voxels", "box_vertices", "surface_volume", "max_boxes",
      ("box_volumes", "None")]),
    ("bbox_rot_state_key", [P, P]),
    ("run_mcts_callbacks",
     ["args", "env", "num_iter", ("action_prior_logits", "[]"),
      ("action_value_logits", "[]")]),
    ("run_greedy_refine_callbacks", [P, P]),
]

SEARCH_SETTINGS = [("pen_rate", "1.0"), ("exp_weight", "0.001"), ("gamma", "1.0"),
                   ("seed", "7777"), ("action_prior_logits", "[]"), ("action_value_logits", "[]"),
                   ("prior_weight", "0.0"), ("value_weight", "0.0"),
                   ("transposition_table", "False"), ("transposition_table_size", "8192"),
                   ("action_prior_top_k", "0")]
ENGINE_DEFAULTS = [("category", "''"), ("num_action_scale", "2"), ("action_unit", "0.01"),
                   ("volume_sum", "0.0"), ("last_bbox_score", "0.0"),
                   ("stateful_union_cache", "True"), ("cache_capacity", "65536"),
                   ("volume_method", "'mesh'")]
FACTORY = ("native_kubox_engine_from_gmsh", ["msh_path", "bounds", "rotations"] + ENGINE_DEFAULTS)

# Registration order of everything after the first 58 functions.
CLASSES_AND_FACTORY = ["ActionMlpPolicy", "BBoxState", "ManifoldBridgeMesh",
                       "CandidateBitsetState", "TetClippingState", "NativeKuboxEngine",
                       "native_kubox_engine_from_gmsh", "ManifoldState"]

# Methods of every class, in order.
METHODS = {
    "ManifoldState": [
        ("__init__", ["vertices", "faces", "bounds", "rotations", "num_action_scale",
                      "action_unit", "volume_sum", "last_bbox_score",
                      ("stateful_union_cache", "True"), ("cache_capacity", "65536"),
                      ("volume_method", "'mesh'")]),
        ("num_boxes", []), ("reset_to_state", [P, P, P]), ("reset_to_initial", []),
        ("bounds", []), ("rotations", []), ("state", []), ("bbox_params", [P]),
        ("last_bbox_score", []), ("total_volume", []), ("bvs", []), ("valid_count", []),
        ("cache_stats", []), ("state_hash", []), ("state_key", []), ("covered", []),
        ("score", ["cover_penalty", "pen_rate"]),
        ("score_axis_action", ["action", "cover_penalty", "pen_rate"]),
        ("score_axis_action_reward", ["action", "cover_penalty", "pen_rate"]),
        ("score_replacement", ["bbox_idx", "candidate_bounds", "candidate_rotation",
                               "cover_penalty", "pen_rate"]),
        ("apply_replacement_delta", ["bbox_idx", "candidate_bounds", "candidate_rotation",
                                     "cover_penalty", "pen_rate"]),
        ("score_action_batch", ["bbox_mask", "cover_penalty", "pen_rate", "initial_best"]),
        ("select_replacement_batch", ["bbox_mask", "candidate_bounds", "candidate_rotations",
                                      "actions", "rewards", "cover_penalty", "pen_rate"]),
        ("apply_axis_action", ["action", "cover_penalty", "pen_rate"]),
        ("apply_axis_action_delta", ["action", "cover_penalty", "pen_rate"]),
        ("greedy_axis_rollout_step", ["bbox_mask", "cover_penalty", "pen_rate"]),
        ("greedy_axis_rollout_segment", ["bbox_mask", "cover_penalty", "pen_rate", "max_steps"]),
        ("greedy_axis_rollout_segment_delta",
         ["bbox_mask", "cover_penalty", "pen_rate", "max_steps"]),
        ("rollback", []),
        ("greedy_axis_refine_segment", ["cover_penalty", "pen_rate", "max_steps"]),
        ("greedy_axis_refine_segment_delta", ["cover_penalty", "pen_rate", "max_steps"]),
    ],
    "ManifoldBridgeMesh": [
        ("__init__", ["vertices", "faces"]),
        ("volume", []), ("volume_properties", []),
        ("residual_volume_for_boxes", [P]), ("residual_volume_for_boxes_properties", [P]),
        ("residual_volume_for_boxes_pair", [P]), ("residual_volume_for_box_params", [P, P]),
        ("residual_volume_for_box_params_properties", [P, P]),
        ("residual_volume_for_box_params_pair", [P, P]),
        ("covered_for_bounds", ["bounds", "rotations", "volume_sum", ("volume_method", "'mesh'")]),
        ("best_axis_action", ["bounds", "rotations", "bbox_idx", "num_action_scale",
                              "action_unit", "volume_sum", "last_bbox_score", "cover_penalty",
                              "pen_rate", "initial_best", ("volume_method", "'mesh'")]),
        ("best_axis_actions_for_mask", ["bounds", "rotations", "bbox_mask", "num_action_scale",
                                        "action_unit", "volume_sum", "last_bbox_score",
                                        "cover_penalty", "pen_rate", "initial_best",
                                        ("volume_method", "'mesh'")]),
        ("greedy_axis_refine_segment", ["bounds", "rotations", "num_action_scale",
                                        "action_unit", "volume_sum", "last_bbox_score",
                                        "cover_penalty", "pen_rate", "max_steps"]),
    ],
    "NativeKuboxEngine": [
        ("__init__", ["vertices", "faces", "voxels", "tet_volumes", "centroids", "bounds",
                      "rotations"] + ENGINE_DEFAULTS),
        ("boxes", []), ("best_boxes", []), ("stats", []),
        ("recompute_score", ["cover_penalty", ("pen_rate", "1.0")]),
        ("run_refine", ["max_steps", "cover_penalty", ("pen_rate", "1.0")]),
        ("run_mcts", ["num_iter", "max_step", "cover_penalty"] + SEARCH_SETTINGS),
        ("run_refine_then_mcts",
         ["refine_max_steps", "mcts_iter", "mcts_max_step", "cover_penalty"] + SEARCH_SETTINGS),
        ("run_merge", ["adjacency_pairs", ("merge_eps", "0.0"), ("shape_volume", "0.0"),
                       ("final_k", "0")]),
        ("run_partition_merge", ["partitions", "adjacency_pairs", ("merge_eps", "0.0"),
                                 ("shape_volume", "0.0"), ("final_k", "0"),
                                 ("tilted", "False")]),
        ("partition_adjacency_pairs", ["partitions", ("only_nearby", "True")]),
        ("run_partition_merge_auto_adjacency",
         ["partitions", ("only_nearby", "True"), ("merge_eps", "0.0"), ("shape_volume", "0.0"),
          ("final_k", "0"), ("tilted", "False")]),
        ("export_obj", ["path"]), ("export_bbox_dir", ["directory"]),
    ],
    "ActionMlpPolicy": [
        ("__init__", ["categories", "action_input_weights", "action_hidden_bias",
                      "action_output_weights", "action_output_bias",
                      ("action_value_output_weights", "[]"), ("action_value_output_bias", "0.0")]),
        ("logits_values", ["actions", "action_num_action_scale", "model_num_action_scale",
                           "context"]),
        ("feature_dim", []), ("hidden_size", []), ("has_value_head", []),
    ],
    "BBoxState": [
        ("__init__", ["bounds", "num_action_scale", "action_unit", "volume_sum",
                      "last_bbox_score"]),
        ("num_bbox", []), ("num_actions", []), ("bounds", []), ("volumes", []),
        ("total_volume", []), ("bvs", []), ("valid_mask", []), ("valid_count", []),
        ("last_bbox_score", []), ("set_last_bbox_score", [P]), ("with_last_bbox_score", [P]),
        ("state_key", []), ("action_upper_rewards", []), ("bbox_action_upper_rewards", [P]),
        ("apply_axis_action", [P]), ("after_axis_action", [P]),
        ("apply_axis_action_in_place", [P]),
    ],
    "CandidateBitsetState": [
        ("__init__", ["centroids", "volumes", "volume_sum"]),
        ("num_centroids", []), ("volume_sum", []),
        ("axis_rewards", ["bounds", "rotations", "num_action_scale", "action_unit",
                          "last_bbox_score", "cover_penalty", "pen_rate"]),
        ("topk_axis_actions", ["bounds", "rotations", "num_action_scale", "action_unit",
                               "last_bbox_score", "cover_penalty", "pen_rate", "bbox_idx",
                               "top_k"]),
    ],
    "TetClippingState": [
        ("__init__", ["vertices", "voxels", "surface_volume"]),
        ("metrics", ["box_vertices", "max_boxes", ("box_volumes", "None")]),
        ("metrics_for_boxes", ["bounds", "rotations", "max_boxes"]),
        ("covered_for_boxes", ["bounds", "rotations", "max_boxes"]),
    ],
}


def split_top_level(text):
    parts, depth, current = [], 0, ""
    for ch in text:
        if ch in "[(":
            depth += 1
        elif ch in "])":
            depth -= 1
        if ch == "," and depth == 0:
            parts.append(current.strip())
            current = ""
        else:
            current += ch
    if current.strip():
        parts.append(current.strip())
    return parts


def signature_arguments(callable_obj, name, is_method=False):
    """[(argument name, default text or None)] from the signature line."""
    line = callable_obj.__doc__.strip().splitlines()[0]
    assert line.startswith(name + "("), line
    inner = line[len(name) + 1:line.rindex(") ->")]
    args = []
    for part in split_top_level(inner):
        arg_name, _, rest = part.partition(":")
        default = rest.split(" = ", 1)[1] if " = " in rest else None
        args.append((arg_name.strip(), default))
    return args[1:] if is_method else args


def expected_arguments(spec):
    out = []
    for position, arg in enumerate(spec):
        if arg is P:
            out.append(("arg%d" % position, None))
        elif isinstance(arg, tuple):
            out.append(arg)
        else:
            out.append((arg, None))
    return out


def public_names(q):
    return [name for name in vars(q) if not name.startswith("_")]


def test_registration_order(q):
    expected = [name for name, _ in FUNCTIONS] + CLASSES_AND_FACTORY
    present = public_names(q)
    assert present == expected


@pytest.mark.parametrize("name, spec", FUNCTIONS + [FACTORY],
                         ids=[name for name, _ in FUNCTIONS + [FACTORY]])
def test_function_arguments_and_defaults(q, name, spec):
    assert signature_arguments(getattr(q, name), name) == expected_arguments(spec)


@pytest.mark.parametrize("class_name", sorted(METHODS))
def test_class_methods_in_order(q, class_name):
    cls = getattr(q, class_name)
    own = [name for name in vars(cls) if not name.startswith("_") or name == "__init__"]
    assert own == [name for name, _ in METHODS[class_name]]
    for method, spec in METHODS[class_name]:
        assert signature_arguments(getattr(cls, method), method, is_method=True) == \
            expected_arguments(spec), method


def test_positional_only_functions_refuse_keywords(q):
    with pytest.raises(TypeError):
        q.native_tetra_volumes(vertices=[[0, 0, 0]], voxels=[[0, 0, 0, 0]])
    with pytest.raises(TypeError):
        q.native_normalize_vertices_raw(vertices=[[0, 0, 0]], mode="unit_bbox", center="bbox",
                                        target=1.0)
