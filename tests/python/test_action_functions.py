"""Action ids and tree-search statistics."""
import math

import numpy as np
import pytest

INF = math.inf


@pytest.mark.parametrize(
    "args, expected",
    [
        ((3, 2), 2),
        ((12, 2), 12),  # recenter action is its own opposite
        ((25, 2), 25),
        ((14, 2), 13),
        ((0, 2), 1),
        ((6, 3), 8),  # odd scale counts are accepted here
        ((7, 3), 7),  # the middle scale of an odd count mirrors to itself
    ],
)
def test_opposite_action(q, args, expected):
    assert q.opposite_action(*args) == expected


def test_opposite_action_agrees_with_the_core_table(q):
    for num_action_scale in (2, 4):
        table = q.native_opposite_actions(3, num_action_scale)
        assert [q.opposite_action(a, num_action_scale) for a in range(len(table))] == table


def test_masks(q):
    mask = q.opposite_action_mask(0, 1, 2)
    assert len(mask) == 13 and [i for i, v in enumerate(mask) if v] == [1]
    assert q.single_untried_action_mask(3, 1) == [True, False, True]
    assert q.untried_actions([True, False, False, True]) == [1, 2]
    assert q.untried_actions([]) == []
    child = q.native_child_action_mask(13, 0, 2)
    assert [i for i, v in enumerate(child) if v] == [1]
    parent = [False] * 13
    parent[5] = True
    child = q.native_child_action_mask(13, 0, 2, parent_mask=parent)
    assert [i for i, v in enumerate(child) if v] == [1, 5]
    assert q.native_child_action_mask(13, 12, 2, None) == [False] * 12 + [True]


@pytest.mark.parametrize(
    "call, message",
    [
        (lambda q: q.opposite_action(5, 0), "num_action_scale must be positive"),
        (lambda q: q.opposite_action_mask(13, 1, 2), "action is out of range"),
        (lambda q: q.opposite_action_mask(0, 1, 0), "num_action_scale must be positive"),
        (lambda q: q.single_untried_action_mask(3, 3), "action is out of range"),
        (lambda q: q.single_untried_action_mask(0, 0), "action is out of range"),
        (lambda q: q.native_child_action_mask(13, 0, 2, [False] * 12),
         "parent_mask length must match num_actions"),
        (lambda q: q.native_child_action_mask(13, 13, 2, None), "native child-action mask failed"),
        (lambda q: q.native_child_action_mask(0, 0, 2), "native child-action mask failed"),
        (lambda q: q.native_child_action_mask(14, 0, 3), "native child-action mask failed"),
        (lambda q: q.native_action_scales(3), "native action-scale generation failed"),
        (lambda q: q.native_action_scales(0), "native action-scale generation failed"),
        (lambda q: q.native_action_indices(0, 2), "native action-index generation failed"),
        (lambda q: q.native_action_indices(1, 3), "native action-index generation failed"),
        (lambda q: q.native_opposite_actions(0, 2), "native opposite-action generation failed"),
        (lambda q: q.native_ucb_best_count(1, [], [], 1.0), "native UCB best-count failed"),
        (lambda q: q.native_ucb_best_count(1, [0.5], [1, 2], 1.0),
         "child_qs and child_visits must have same length"),
        (lambda q: q.native_best_ucb_child(1, [], [], 1.0, 0), "native UCB selection failed"),
        (lambda q: q.native_best_ucb_child(2, [math.nan], [1], 1.0, 0),
         "native UCB selection failed"),
        (lambda q: q.native_prob_skip_exploration(0.0, [], [], 1.0, 0.5),
         "native PNS skip probability failed"),
        (lambda q: q.native_prob_skip_exploration(0.0, [1.0], [], 1.0, 0.5),
         "child_rewards and child_qs must have same length"),
        (lambda q: q.native_softmax_scaled([]), "native softmax failed"),
        (lambda q: q.ucb_scores(1, [0.5], [], 1.0),
         "child_qs and child_visits must have same length"),
        (lambda q: q.ucb_best_indices(1, [], [1], 1.0),
         "child_qs and child_visits must have same length"),
    ],
)
def test_failures_raise_runtime_errors(q, call, message):
    with pytest.raises(RuntimeError) as info:
        call(q)
    assert str(info.value) == message


# Box counts whose action count wraps around 2^64: 13 * INV13 is 1 and
# 13 * (128 * INV13) is 128 in 64-bit arithmetic.
INV13 = pow(13, -1, 2**64)


@pytest.mark.parametrize(
    "call",
    [
        lambda q: q.native_action_indices(INV13, 2),
        lambda q: q.native_opposite_actions(INV13, 2),
        lambda q: q.opposite_action_mask(127, 128 * INV13 % 2**64, 2),
        lambda q: q.opposite_action_mask(0, 2**63, 2),
    ],
)
def test_action_arrays_too_large_to_exist_are_refused(q, call):
    # Such an array cannot be allocated; a wrapped size must never reach
    # the kernel that fills it.
    with pytest.raises(ValueError, match="^action array is too large$"):
        call(q)


def test_parent_mask_that_does_not_convert_is_a_cast_error(q):
    with pytest.raises(RuntimeError):
        q.native_child_action_mask(13, 0, 2, object())


def test_core_wrappers(q):
    assert q.native_action_scales(2) == [-1.0, 1.0]
    assert q.native_action_scales(4) == [-2.0, -1.0, 1.0, 2.0]
    rows = q.native_action_indices(1, 2)
    assert len(rows) == 13
    assert rows[:3] == [[0, 0, 0], [0, 0, 1], [0, 1, 0]]
    assert rows[11] == [0, 5, 1] and rows[12] == [0, 6, 0]
    assert q.native_discounted_reward([], 0.9) == 0.0
    assert q.native_discounted_reward([1, 1], 0.5) == 1.5
    assert q.native_softmax_scaled([1.0, 1.0]) == [0.5, 0.5]
    probs = q.native_softmax_scaled(values=[0.0, 1.0], scale=1.0)
    assert probs == pytest.approx([1 / (1 + math.e), math.e / (1 + math.e)])
    assert q.native_ucb_best_count(0, [0.1, 0.2, 0.3], [1, 1, 1], 1.0) == 3
    assert q.native_best_ucb_child(4, [0.5, 0.1, 0.2], [2, 0, 0], 1.0, 3) == 2
    assert q.native_prob_skip_exploration(0.0, [1.0, -1.0], [0.4, 0.9], 1.0, 0.3) == 0.3
    assert q.native_prob_skip_exploration(0.0, [1.0], [0.1], 1.0, 0.5) == pytest.approx(0.1)


def test_ucb_scores_and_best_indices(q):
    assert q.ucb_scores(0, [0.5, 0.1], [3, 0], 1.0) == [INF, INF]
    assert q.ucb_scores(4, [0.5, 0.1], [2, 0], 1.0) == [0.5 + math.sqrt(math.log(4)), INF]
    assert q.ucb_scores(4, [], [], 1.0) == []
    assert q.ucb_best_indices(4, [0.5, 0.1, 0.2], [2, 0, 0], 1.0) == [1, 2]
    assert q.ucb_best_indices(1, [0.3, 0.7, 0.7], [1, 1, 1], 1.0) == [1, 2]
    assert q.ucb_best_indices(1, [], [], 1.0) == []


@pytest.mark.parametrize(
    "qs, visits, expected",
    [
        ([math.nan, 0.2, 0.5], [1, 1, 1], [2]),  # a NaN first score is skipped
        ([0.2, math.nan, 0.2], [1, 1, 1], [0, 2]),
        ([math.nan, math.nan], [1, 1], []),
    ],
)
def test_ucb_best_indices_skip_nan_like_the_core(q, qs, visits, expected):
    assert q.ucb_best_indices(1, qs, visits, 1.0) == expected
    if expected:
        assert q.native_ucb_best_count(1, qs, visits, 1.0) == len(expected)
        assert q.native_best_ucb_child(1, qs, visits, 1.0, 0) == expected[0]


def test_ucb_scores_match_the_core_choice(q):
    rng = np.random.default_rng(3)
    for _ in range(20):
        n = int(rng.integers(1, 6))
        qs = [float(v) for v in rng.normal(size=n)]
        visits = [int(v) for v in rng.integers(1, 4, size=n)]
        parent = int(rng.integers(1, 30))
        best = q.ucb_best_indices(parent, qs, visits, 1.3)
        assert q.native_ucb_best_count(parent, qs, visits, 1.3) == len(best)
        for pick in range(len(best)):
            assert q.native_best_ucb_child(parent, qs, visits, 1.3, pick) == best[pick]


def test_sequences_and_arrays_are_accepted(q):
    assert q.native_discounted_reward((1.0, 1.0), 0.5) == 1.5
    assert q.native_discounted_reward(np.array([1.0, 1.0]), 0.5) == 1.5
    assert q.untried_actions((True, False)) == [1]
    assert q.ucb_scores(4, np.array([0.5]), np.array([2]), 1.0) == [0.5 + math.sqrt(math.log(4))]
