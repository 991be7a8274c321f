"""BBoxState and CandidateBitsetState."""
import copy
import math
import pickle

import pytest

from comma_locale import build_comma_locale, run_under_comma_locale

IDENTITY = [1.0, 0.0, 0.0, 0.0, 1.0, 0.0, 0.0, 0.0, 1.0]
UNIT = [0.0, 0.0, 0.0, 1.0, 1.0, 1.0]


@pytest.fixture
def state(q):
    return q.BBoxState([UNIT], 2, 0.1, 2.0, 0.0)


def test_bbox_state_accessors(q, state):
    assert (state.num_bbox(), state.num_actions()) == (1, 13)
    assert state.bounds() == [UNIT] and state.volumes() == [1.0]
    assert (state.total_volume(), state.bvs(), state.last_bbox_score()) == (1.0, 0.5, 0.0)
    assert state.valid_mask() == [True] and state.valid_count() == 1
    rewards = state.action_upper_rewards()
    assert len(rewards) == 13
    assert rewards[12] == pytest.approx(-0.5) and rewards[0] == pytest.approx(-0.45)
    assert state.bbox_action_upper_rewards(0) == rewards
    mixed = q.BBoxState([UNIT, [0, 0, 0, -1, 1, 1]], 2, 0.1, 2.0, 0.0)
    assert mixed.volumes() == [1.0, 0.0] and mixed.valid_mask() == [True, False]
    assert mixed.valid_count() == 1


def test_bbox_state_actions(q, state):
    assert state.apply_axis_action(0) == [[-0.1, 0, 0, 1, 1, 1]]
    assert state.bounds() == [UNIT]
    after = state.after_axis_action(0)
    assert after.total_volume() == pytest.approx(1.1) and after.last_bbox_score() == 0.0
    after.apply_axis_action_in_place(11)
    assert state.bounds() == [UNIT]
    assert after.bounds()[0][5] == pytest.approx(1.1)
    assert state.apply_axis_action(12) == [UNIT]
    state.apply_axis_action_in_place(1)
    assert state.bounds() == [[0.1, 0, 0, 1, 1, 1]]
    assert state.total_volume() == pytest.approx(0.9) and state.volumes() == [pytest.approx(0.9)]


def test_bbox_state_scores_and_copies(q, state):
    other = state.with_last_bbox_score(0.25)
    assert (other.last_bbox_score(), state.last_bbox_score()) == (0.25, 0.0)
    state.set_last_bbox_score(0.25)
    assert state.last_bbox_score() == 0.25
    assert state.action_upper_rewards()[12] == pytest.approx(-0.75)
    for attempt in (copy.copy, copy.deepcopy, pickle.dumps):
        with pytest.raises(TypeError):
            attempt(state)
    with pytest.raises(AttributeError):
        state.extra = 1


@pytest.mark.parametrize(
    "bounds, expected",
    [
        ([UNIT], "0.000000,0.000000,0.000000,1.000000,1.000000,1.000000,|"),
        ([[-0.5, -0.0, 1e6, 1, 1, 1]],
         "-0.500000,-0.000000,1000000.000000,1.000000,1.000000,1.000000,|"),
        ([[0.1234564, 0, 0, 1, 1, 1], [math.inf, 0, 0, 1, 1, 1]],
         "0.123456,0.000000,0.000000,1.000000,1.000000,1.000000,|"
         "inf,0.000000,0.000000,1.000000,1.000000,1.000000,|"),
    ],
)
def test_bbox_state_key(q, bounds, expected):
    assert q.BBoxState(bounds, 2, 0.1, 2.0, 0.0).state_key() == expected


@pytest.mark.parametrize(
    "call, message",
    [
        (lambda q: q.BBoxState([UNIT], 2, 0.1, 0.0, 0.0), "volume_sum must be positive"),
        (lambda q: q.BBoxState([], 2, 0.1, 1.0, 0.0), "native bbox volume calculation failed"),
        (lambda q: q.BBoxState([UNIT[:5]], 2, 0.1, 1.0, 0.0), "bounds rows must have width 6"),
        (lambda q: q.BBoxState([UNIT], 3, 0.1, 1.0, 0.0).action_upper_rewards(),
         "native action upper-reward calculation failed"),
        (lambda q: q.BBoxState([UNIT], 2, 0.1, 1.0, 0.0).bbox_action_upper_rewards(1),
         "native bbox action upper-reward calculation failed"),
        (lambda q: q.BBoxState([UNIT], 2, 0.1, 1.0, 0.0).apply_axis_action(13),
         "native axis-action apply failed"),
        (lambda q: q.BBoxState([UNIT], 2, 0.1, 1.0, 0.0).after_axis_action(13),
         "native axis-action apply failed"),
    ],
)
def test_bbox_state_errors(q, call, message):
    with pytest.raises(RuntimeError) as err:
        call(q)
    assert str(err.value) == message


def test_bbox_state_in_place_failure_changes_nothing(q, state):
    with pytest.raises(RuntimeError):
        state.apply_axis_action_in_place(13)
    assert state.bounds() == [UNIT] and state.total_volume() == 1.0
    assert q.BBoxState([UNIT], 3, 0.1, 1.0, 0.0).num_actions() == 19


def test_bbox_state_argument_rules(q, state):
    with pytest.raises(TypeError):
        q.BBoxState([UNIT], 2, 0.1, 2.0)
    for method in ("set_last_bbox_score", "with_last_bbox_score"):
        with pytest.raises(TypeError):
            getattr(state, method)(last_bbox_score=0.1)
    for method in ("bbox_action_upper_rewards", "apply_axis_action", "after_axis_action",
                   "apply_axis_action_in_place"):
        with pytest.raises(TypeError):
            getattr(state, method)(-1)
        with pytest.raises(TypeError):
            getattr(state, method)(action=0)
    s = q.BBoxState(bounds=[UNIT], num_action_scale=2, action_unit=0.1, volume_sum=2.0,
                    last_bbox_score=0.0)
    assert s.num_bbox() == 1


@pytest.fixture
def bitset(q):
    return q.CandidateBitsetState([[0.5, 0.5, 0.5]], [1.0], 2.0)


GROW = [0, 2, 4, 7, 9, 11]


def test_bitset_axis_rewards(q, bitset):
    pairs = bitset.axis_rewards([UNIT], [IDENTITY], 2, 0.1, 0.0, 1.0, 1.0)
    assert [a for a, _ in pairs] == list(range(12))
    for action, reward in pairs:
        assert reward == pytest.approx(-0.95 if action in GROW else -1.05)
    assert (bitset.num_centroids(), bitset.volume_sum()) == (1, 2.0)


def test_bitset_top_k(q, bitset):
    args = ([UNIT], [IDENTITY], 2, 0.1, 0.0, 1.0, 1.0)
    top = bitset.topk_axis_actions(*args, -1, 3)
    assert [a for a, _ in top] == [0, 2, 4]
    assert all(r == pytest.approx(-0.95) for _, r in top)
    everything = bitset.topk_axis_actions(*args, bbox_idx=-1, top_k=100)
    assert [a for a, _ in everything] == GROW + [1, 3, 5, 6, 8, 10]
    two = q.CandidateBitsetState([[0.5, 0.5, 0.5]], [1.0], 2.0)
    per_box = two.topk_axis_actions([UNIT, [2, 2, 2, 3, 3, 3]], [IDENTITY] * 2, 2, 0.1, 0.0,
                                    1.0, 1.0, 1, 100)
    assert sorted(a for a, _ in per_box) == list(range(13, 25))
    flat = bitset.axis_rewards([[0, 0, 0, 0.1, 1, 1]], [IDENTITY], 2, 0.1, 0.0, 1.0, 1.0)
    assert [a for a, r in flat if r == -math.inf] == [1, 6]
    kept = bitset.topk_axis_actions([[0, 0, 0, 0.1, 1, 1]], [IDENTITY], 2, 0.1, 0.0, 1.0, 1.0,
                                    -1, 100)
    assert sorted(a for a, _ in kept) == [0, 2, 3, 4, 5, 7, 8, 9, 10, 11]


@pytest.mark.parametrize(
    "call, message",
    [
        (lambda q, s: q.CandidateBitsetState([[0, 0, 0]] * 3, [1.0, 1.0], 1.0),
         "centroids and volumes must have the same length"),
        (lambda q, s: q.CandidateBitsetState([], [], -1.0), "volume_sum must be positive"),
        (lambda q, s: q.CandidateBitsetState([[0, 0]], [1.0], 1.0),
         "centroids rows must have width 3"),
        (lambda q, s: s.topk_axis_actions([UNIT], [IDENTITY], 2, 0.1, 0.0, 1.0, 1.0, 1, 3),
         "bbox_idx is out of range"),
        (lambda q, s: s.axis_rewards([UNIT], [], 2, 0.1, 0.0, 1.0, 1.0),
         "bounds and rotations must have same length"),
        (lambda q, s: s.axis_rewards([], [], 2, 0.1, 0.0, 1.0, 1.0),
         "native centroid-proxy action reward calculation failed"),
        (lambda q, s: s.topk_axis_actions([UNIT], [IDENTITY], 3, 0.1, 0.0, 1.0, 1.0, -1, 3),
         "native centroid-proxy action reward calculation failed"),
    ],
)
def test_bitset_errors(q, bitset, call, message):
    with pytest.raises(RuntimeError) as err:
        call(q, bitset)
    assert str(err.value) == message


def test_bitset_edges(q, bitset):
    assert bitset.topk_axis_actions([UNIT], [IDENTITY], 2, 0.1, 0.0, 1.0, 1.0, 1, 0) == []
    empty = q.CandidateBitsetState([], [], 1.0)
    assert empty.num_centroids() == 0
    assert len(empty.axis_rewards([UNIT], [IDENTITY], 2, 0.1, 0.0, 1.0, 1.0)) == 12
    with pytest.raises(TypeError):
        bitset.topk_axis_actions([UNIT], [IDENTITY], 2, 0.1, 0.0, 1.0, 1.0, -1, -1)


_PRINT_STATE_KEY = """
from kubox import _quarn as q
print(q.BBoxState([[0.1234564, -0.5, 0, 1, 2.5, 1e6]], 2, 0.1, 2.0, 0.0).state_key())
"""


def test_state_key_keeps_decimal_points_under_a_comma_locale(q, tmp_path):
    locale_dir = build_comma_locale(tmp_path / "locales")
    key = run_under_comma_locale(locale_dir, q, _PRINT_STATE_KEY).strip()
    assert key == "0.123456,-0.500000,0.000000,1.000000,2.500000,1000000.000000,|"
