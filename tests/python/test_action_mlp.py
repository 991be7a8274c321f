"""The action network: context reading, feature layout and both entry points.

The features are observed through a network whose input weights pick one
feature each: with an identity-like weight matrix and a hidden bias of 0,
hidden unit h is tanh(feature h), and the logit of output weights e_h is
exactly that value.
"""
import math

import pytest


def feature_probe(q, actions, a, m, context, categories=(), n_features=60):
    """The features of each action, recovered through atanh of the hidden layer."""
    rows = [[1.0 if h == f else 0.0 for h in range(n_features)] for f in range(n_features)]
    out = []
    for h in range(n_features):
        weights = [1.0 if k == h else 0.0 for k in range(n_features)]
        logits, _ = q.native_action_mlp_logits_values(
            actions, a, m, context, list(categories), rows, [0.0] * n_features, weights, 0.0)
        out.append(logits)
    def untanh(v):
        return math.atanh(v) if abs(v) < 1.0 else math.copysign(math.inf, v)

    return [[untanh(out[h][i]) for h in range(n_features)] for i in range(len(actions))]


def close(values, expected):
    return all(abs(v - e) < 1e-9 for v, e in zip(values, expected))


def test_first_action_features_with_empty_context(q):
    (x,) = feature_probe(q, [0], 2, 2, {})
    assert close(x[:12], [1, 1, 0, 0, 0, 0, 0, 1, 1, 0, 0, 0])
    assert close(x[12:23], [0, 0, 0, 0, 1, 0, 1, 0, -1, 1, 0])
    assert close(x[42:54], [1, 0, 0, 1, 0, 0, 0, 0, 0, 0, 1, 0])
    assert close(x[54:], [0] * 6)  # beyond the 54 features: no input


@pytest.mark.parametrize(
    "context, index, expected",
    [
        ({"step": 30}, 4, 0.2),
        ({"step": 3, "max_step": 0}, 4, 3.0),
        ({"step": 3, "max_step": None}, 4, 3.0),
        ({"step": 3, "max_step": 6}, 4, 0.5),
        ({"mcts_not_updated": 0, "not_updated": 5}, 9, 0.0),
        ({"mcts_not_updated": None, "not_updated": 5, "max_step": 10}, 9, 0.5),
        ({"best_reward": 0.25}, 10, 0.25),
        ({"escape_active": 1}, 11, 1.0),
        ({"mcts_escape_active": False, "escape_active": 1}, 11, 0.0),
        ({"bvs": 0}, 1, 1.0),
        ({"bvs": 1.5}, 3, 0.5),
        ({"num_bbox": 4}, 6, 0.125),
        ({"cover_penalty": 50}, 7, 0.5),
    ],
)
def test_context_block(q, context, index, expected):
    (x,) = feature_probe(q, [0], 2, 2, context)
    assert x[index] == pytest.approx(expected, abs=1e-9)


def test_category_one_hot_and_geometry_from_bounds_rows(q):
    context = {"category": "chair", "action_unit": 0.5, "volume_sum": 2.0,
               "bbox_bounds": [[0, 0, 0, 1, 2, 1, 99]]}
    # Action 6 with S = 2: max x, scale -1: the box shrinks to 0.5 x 2 x 1.
    (x,) = feature_probe(q, [6], 2, 2, context, ["table", "chair", ""])
    g = 12 + 3 + 11
    assert close(x[12:15], [0, 1, 0])
    assert close(x[g:g + 7], [0, 1, 1, 1, 2, 1, 1])
    assert close(x[g + 12:g + 19], [-0.5, 0.5, 1, 0, 0.5, -0.5, 0])


@pytest.mark.parametrize(
    "context, expected_volume_delta",
    [
        # a row of 5 values, or a box beyond the list: the scalar keys
        ({"bbox_bounds": [[0, 0, 0, 1, 1]], "bbox_volume": 2, "volume_sum": 1}, 0.0),
        ({"bbox_bounds": [], "bbox_volume": 2, "action_new_bbox_volume": 0, "volume_sum": 1},
         -2.0),
        ({"bbox_min_x": 0, "bbox_min_y": 0, "bbox_min_z": 0, "bbox_max_x": 2,
          "bbox_max_y": 1, "bbox_max_z": 1, "volume_sum": 1, "action_unit": 1}, -1.0),
    ],
)
def test_geometry_block_sources(q, context, expected_volume_delta):
    # Action 6 with S = 2: max x moved by -1 action unit.
    (x,) = feature_probe(q, [6], 2, 2, context)
    assert x[23 + 17] == pytest.approx(expected_volume_delta, abs=1e-9)


def test_huge_or_nan_box_count_is_read_safely(q):
    # The count itself saturates (checked natively); the raw value still
    # enters the context block, so the outputs may be NaN, never a crash.
    (x,) = feature_probe(q, [13], 2, 2, {"num_bbox": 1e300})
    assert close(x[12:15], [0.0, -0.5, 1.0])
    for value in (float("nan"), float("inf"), -5.0):
        logits, values = q.native_action_mlp_logits_values(
            [13, 2**63], 2, 2, {"num_bbox": value}, [], [[1.0]], [0.0], [1.0], 0.0)
        assert len(logits) == len(values) == 2


def test_policy_matches_function_and_reports_sizes(q):
    rows = [[0.1 * (f % 5) - 0.2, 0.05 * f] for f in range(54)]
    args = (["a", "b"], rows, [0.1, -0.3], [1.5, -0.5], 0.25)
    context = {"bvs": 1.2, "category": "b", "num_bbox": 3, "step": 4}
    actions = [0, 5, 12, 13, 25]
    policy = q.ActionMlpPolicy(*args)
    assert policy.logits_values(actions, 2, 2, context) == \
        q.native_action_mlp_logits_values(actions, 2, 2, context, *args)
    logits, values = policy.logits_values(actions=actions, action_num_action_scale=2,
                                          model_num_action_scale=2, context=context)
    assert len(logits) == 5 and values == [0.0] * 5
    assert (policy.feature_dim(), policy.hidden_size(), policy.has_value_head()) == (54, 2, False)
    with_value = q.ActionMlpPolicy(*args, action_value_output_weights=[1.0, 1.0],
                                   action_value_output_bias=0.5)
    assert with_value.has_value_head()
    assert q.native_action_mlp_logits_values([], 2, 2, {}, *args) == ([], [])


@pytest.mark.parametrize(
    "call, message",
    [
        (lambda q: q.native_action_mlp_logits_values([0], 2, 2, {}, [], [], [0.0], [1.0], 0.0),
         "action-level MLP weights are required for native inference"),
        (lambda q: q.ActionMlpPolicy([], [[1.0]], [], [1.0], 0.0),
         "action-level MLP weights are required for ActionMlpPolicy"),
    ],
)
def test_missing_weights(q, call, message):
    with pytest.raises(RuntimeError) as err:
        call(q)
    assert str(err.value) == message


def test_unconvertible_context_values(q):
    args = ([], [[1.0]], [0.0], [1.0], 0.0)
    for context in ({"bvs": "high"}, {"bbox_bounds": [[0, 0, 0, 1, 1, "x"]]},
                    {"action_new_bbox_volume": "x"}):
        with pytest.raises(RuntimeError):
            q.native_action_mlp_logits_values([0], 2, 2, context, *args)
    with pytest.raises(TypeError):
        q.native_action_mlp_logits_values([0], 2, 2, [], *args)


@pytest.mark.parametrize("action_scales, model_scales", [(2**64 - 1, 2), (2, 2**64 - 1)])
def test_scale_count_too_large_for_any_feature_vector(q, action_scales, model_scales):
    args = (["a"], [[1.0]], [0.0], [1.0], 0.0)
    with pytest.raises(ValueError):
        q.native_action_mlp_logits_values([0], action_scales, model_scales, {}, *args)
    with pytest.raises(ValueError):
        q.ActionMlpPolicy(*args).logits_values([0], action_scales, model_scales, {})
