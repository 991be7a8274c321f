"""Stateless box functions over the core kernels."""
import math

import numpy as np
import pytest

UNIT = [0.0, 0.0, 0.0, 1.0, 1.0, 1.0]
IDENTITY = [1.0, 0.0, 0.0, 0.0, 1.0, 0.0, 0.0, 0.0, 1.0]


def test_volumes_validity_and_totals(q):
    boxes = [[0, 0, 0, 1, 2, 3], [0, 0, 0, -1, 1, 1]]
    assert q.native_bbox_volumes(boxes) == [6.0, 0.0]
    assert q.native_bbox_valid_mask(boxes) == [True, False]
    assert q.native_total_bbox_volume(boxes) == 6.0
    assert q.native_bbox_volumes(np.array(boxes, dtype=float)) == [6.0, 0.0]


def test_union_bounds_and_volume(q):
    boxes = [[0, 0, 0, 1, 1, 1], [2, -1, 0, 3, 0, 5]]
    assert q.native_bbox_union_bounds(boxes) == [0, -1, 0, 3, 1, 5]
    assert q.native_bbox_union_volume(boxes) == 30.0


def test_coverage_mask(q):
    points = [[0.5, 0.5, 0.5], [1.0, 0.0, 1.0], [1.5, 0.5, 0.5]]
    assert q.native_coverage_mask(points, UNIT) == [True, True, False]
    # An empty point list is allowed.
    assert q.native_coverage_mask([], UNIT) == []


@pytest.mark.parametrize(
    "action, expected",
    [
        (0, [-0.1, 0, 0, 1, 1, 1]),  # min x, scale -1
        (1, [0.1, 0, 0, 1, 1, 1]),  # min x, scale +1
        (11, [0, 0, 0, 1, 1, 1.1]),  # max z, scale +1
        (12, UNIT),  # recenter action leaves the box
    ],
)
def test_apply_axis_action(q, action, expected):
    (row,) = q.native_apply_axis_action([UNIT], action, 2, 0.1)
    assert row == pytest.approx(expected)


def test_upper_rewards(q):
    two = [UNIT, [2, 0, 0, 3, 1, 1]]
    rewards = q.native_action_upper_rewards(two, 2, 0.1, 2.0, 0.0)
    assert len(rewards) == 26
    # recenter slot: the current bbox term, -|2 / 2 - 1| = 0
    assert rewards[12] == 0.0 and rewards[25] == 0.0
    # growing box 0 on min x by 0.1: -|2.1 / 2 - 1|
    assert rewards[0] == pytest.approx(-0.05)
    one = q.native_bbox_action_upper_rewards(two, 1, 2, 0.1, 2.0, 0.0)
    assert one == rewards[13:]


def test_bavf_merge_and_chamfer(q):
    assert q.native_bavf_scores([1, 2], [2, 0], 100) == [50.0, 0.0]
    assert q.native_bavf_scores(part_volumes=[1], bbox_volumes=[4]) == [25.0]
    assert q.native_merge_bavf_reward(1.0, 0.5, 0.5, 1.0, 1.0) == 0.0
    assert q.native_symmetric_chamfer([[0, 0, 0]], [[3, 4, 0]]) == 50.0


def test_centroid_proxy_rewards(q):
    centroids = [[0.25, 0.5, 0.5], [0.75, 0.5, 0.5]]
    pairs = q.native_centroid_proxy_axis_rewards(
        centroids, [0.5, 0.5], [UNIT], [IDENTITY], 2, 0.1, 1.0, 0.0, 1.0, 1.0
    )
    assert [a for a, _ in pairs] == list(range(12))
    assert all(isinstance(a, int) and isinstance(r, float) for a, r in pairs)
    # Shrinking min x by 0.1 keeps both centroids: only the volume term moves.
    assert pairs[1][1] == pytest.approx(-0.1)
    # No centroids: nothing is covered.
    pairs = q.native_centroid_proxy_axis_rewards(
        [], [], [UNIT], [IDENTITY], 2, 0.1, 1.0, 0.0, 1.0, 1.0
    )
    assert len(pairs) == 12


# An even scale count for which 6 * S + 1 wraps around 2^64 to 5.
WRAPPING_SCALES = 2 * pow(3, -1, 2**63)


@pytest.mark.parametrize(
    "call",
    [
        lambda q: q.native_action_upper_rewards([UNIT], WRAPPING_SCALES, 0.1, 1.0, 0.0),
        lambda q: q.native_bbox_action_upper_rewards([UNIT], 0, WRAPPING_SCALES, 0.1, 1.0, 0.0),
        lambda q: q.native_centroid_proxy_axis_rewards(
            [], [], [UNIT], [IDENTITY], WRAPPING_SCALES, 0.1, 1.0, 0.0, 1.0, 1.0),
    ],
)
def test_reward_arrays_too_large_to_exist_are_refused(q, call):
    with pytest.raises(ValueError, match="^action array is too large$"):
        call(q)


@pytest.mark.parametrize(
    "call, message",
    [
        (lambda q: q.native_bbox_volumes([]), "native bbox volume calculation failed"),
        (lambda q: q.native_bbox_valid_mask([]), "native bbox valid-mask calculation failed"),
        (lambda q: q.native_total_bbox_volume([]), "native bbox total-volume calculation failed"),
        (lambda q: q.native_bbox_union_bounds([]), "bounds must not be empty"),
        (lambda q: q.native_bbox_union_volume([]), "bounds must not be empty"),
        (lambda q: q.native_bbox_volumes([UNIT, UNIT, [0, 0, 0, 1, 1]]),
         "bounds rows must have width 6"),
        (lambda q: q.native_bbox_union_bounds([[0, 0, 0, 1, 1]]), "bounds rows must have width 6"),
        (lambda q: q.native_coverage_mask([[1, 2]], [0, 0, 0, 1, 1]), "bounds must have length 6"),
        (lambda q: q.native_coverage_mask([[1, 2]], UNIT), "points rows must have width 3"),
        (lambda q: q.native_apply_axis_action([UNIT], 13, 2, 0.1), "native axis-action apply failed"),
        (lambda q: q.native_apply_axis_action([UNIT], 0, 3, 0.1), "native axis-action apply failed"),
        (lambda q: q.native_apply_axis_action([], 0, 2, 0.1), "native axis-action apply failed"),
        (lambda q: q.native_action_upper_rewards([UNIT], 3, 0.1, 1.0, 0.0),
         "native action upper-reward calculation failed"),
        (lambda q: q.native_action_upper_rewards([UNIT], 2, 0.1, 0.0, 0.0),
         "native action upper-reward calculation failed"),
        (lambda q: q.native_action_upper_rewards([], 2, 0.1, 1.0, 0.0),
         "native action upper-reward calculation failed"),
        (lambda q: q.native_bbox_action_upper_rewards([UNIT], 1, 2, 0.1, 1.0, 0.0),
         "native bbox action upper-reward calculation failed"),
        (lambda q: q.native_bavf_scores([1, 2], [1, 2, 3]),
         "part_volumes and bbox_volumes must have same length"),
        (lambda q: q.native_bavf_scores([], []), "native BAVF score calculation failed"),
        (lambda q: q.native_merge_bavf_reward(1.0, 0.5, 0.5, 1.0, 0.0),
         "native BAVF merge-reward calculation failed"),
        (lambda q: q.native_merge_bavf_reward(1.0, 0.5, 0.5, 1.0, math.nan),
         "native BAVF merge-reward calculation failed"),
        (lambda q: q.native_symmetric_chamfer([[0, 0]], [[0, 0, 0]]), "left rows must have width 3"),
        (lambda q: q.native_symmetric_chamfer([[0, 0, 0]], [[0, 0]]), "right rows must have width 3"),
        (lambda q: q.native_symmetric_chamfer([], [[0, 0, 0]]),
         "native symmetric Chamfer calculation failed"),
        (lambda q: q.native_centroid_proxy_axis_rewards(
            [[0, 0, 0]], [], [UNIT], [IDENTITY], 2, 0.1, 1.0, 0.0, 1.0, 1.0),
         "centroids and volumes must have same length"),
        # lengths are compared before any width check
        (lambda q: q.native_centroid_proxy_axis_rewards(
            [[0, 0]], [1.0], [UNIT, [0]], [IDENTITY], 2, 0.1, 1.0, 0.0, 1.0, 1.0),
         "bounds and rotations must have same length"),
        (lambda q: q.native_centroid_proxy_axis_rewards(
            [[0, 0]], [1.0], [UNIT], [IDENTITY], 2, 0.1, 1.0, 0.0, 1.0, 1.0),
         "centroids rows must have width 3"),
        (lambda q: q.native_centroid_proxy_axis_rewards(
            [], [], [UNIT], [IDENTITY[:8]], 2, 0.1, 1.0, 0.0, 1.0, 1.0),
         "rotations rows must have width 9"),
        (lambda q: q.native_centroid_proxy_axis_rewards(
            [], [], [], [], 2, 0.1, 1.0, 0.0, 1.0, 1.0),
         "native centroid-proxy action reward calculation failed"),
    ],
)
def test_failures(q, call, message):
    with pytest.raises(RuntimeError) as info:
        call(q)
    assert str(info.value) == message
