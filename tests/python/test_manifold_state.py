"""ManifoldState: construction, accessors, single changes, greedy and batch
operations, cross-checked against the stateless bridge functions."""
import copy
import pickle
import sys

import numpy as np
import pytest

S = 2
A = 6 * S + 1
CP, PR = 1.0, 1.0


def make_state(q, cube, names=("half", "corner"), **kwargs):
    bounds = [list(cube.boxes[n]) for n in names]
    args = dict(
        vertices=cube.vertices,
        faces=cube.faces,
        bounds=bounds,
        rotations=cube.rotations(len(bounds)),
        num_action_scale=S,
        action_unit=0.25,
        volume_sum=1.0,
        last_bbox_score=0.0,
    )
    args.update(kwargs)
    return q.ManifoldState(**args)


def ctor_args(cube, **changes):
    args = dict(
        vertices=cube.vertices,
        faces=cube.faces,
        bounds=[cube.boxes["half"]],
        rotations=cube.rotations(1),
        num_action_scale=S,
        action_unit=0.25,
        volume_sum=1.0,
        last_bbox_score=0.0,
    )
    args.update(changes)
    return args


@pytest.mark.parametrize(
    "changes, message",
    [
        (dict(volume_sum=0.0), "volume_sum must be positive"),
        (dict(volume_sum=0.0, num_action_scale=3), "volume_sum must be positive"),
        (dict(num_action_scale=0), "num_action_scale must be a positive even number"),
        (dict(num_action_scale=3), "num_action_scale must be a positive even number"),
        (dict(rotations=[]), "bounds and rotations must have the same length"),
        (dict(vertices=[[0.0, 0.0]] * 8), "vertices rows must have width 3"),
        (dict(faces=[[0, 1, 2, 3]]), "faces rows must have width 3"),
        (dict(bounds=[[0.0] * 5]), "bounds rows must have width 6"),
        (dict(rotations=[[1.0] * 8]), "rotations rows must have width 9"),
        (dict(volume_method="Mesh"), "volume_method must be 'mesh' or 'properties'"),
    ],
)
def test_construction_checks(q, cube, changes, message):
    with pytest.raises(RuntimeError) as info:
        q.ManifoldState(**ctor_args(cube, **changes))
    assert str(info.value) == message


@pytest.mark.parametrize(
    "faces",
    [
        # a face naming a ninth vertex
        [[0, 1, 8]] + [list(f) for f in
                       [[0, 3, 2], [4, 6, 7], [4, 7, 5], [0, 4, 5], [0, 5, 1],
                        [2, 3, 7], [2, 7, 6], [0, 2, 6], [0, 6, 4], [1, 5, 7], [1, 7, 3]]],
        # an index that would wrap to vertex 3 if narrowed to 32 bits
        None,
        # an open surface: one triangle missing
        "open",
    ],
    ids=["index-out-of-range", "index-beyond-32-bits", "open-surface"],
)
def test_refused_shapes_raise_the_construction_message(q, cube, faces):
    if faces is None:
        faces = [list(f) for f in cube.faces]
        faces[0] = [0, 1, (1 << 32) + 3]
    elif faces == "open":
        faces = [list(f) for f in cube.faces[1:]]
    with pytest.raises(RuntimeError) as info:
        q.ManifoldState(**ctor_args(cube, faces=faces))
    assert str(info.value) == "Manifold state construction failed"


def test_defaults_and_fresh_counters(q, cube):
    state = make_state(q, cube)
    stats = state.cache_stats()
    assert set(stats) == {
        "reward_cache_size", "reward_cache_hits", "reward_cache_misses", "version",
        "state_hash", "except_union_builds", "except_union_cache_hits",
        "ordered_prefix_builds", "ordered_prefix_cache_hits",
    }
    assert all(isinstance(v, int) for v in stats.values())
    assert stats["version"] == 1
    assert stats["reward_cache_size"] == stats["reward_cache_hits"] == 0
    assert stats["reward_cache_misses"] == 0
    # Defaults: the stateful union cache is on (scoring builds except-unions).
    state.score_axis_action(0, CP, PR)
    assert state.cache_stats()["except_union_builds"] > 0
    assert state.cache_stats()["ordered_prefix_builds"] == 0
    plain = make_state(q, cube, stateful_union_cache=False)
    plain.score_axis_action(0, CP, PR)
    assert plain.cache_stats()["ordered_prefix_builds"] > 0


def test_volume_methods(q, cube):
    mesh = make_state(q, cube)
    props = make_state(q, cube, volume_method="get_properties")
    also = make_state(q, cube, volume_method="properties")
    assert props.covered() == also.covered()
    assert props.covered() == pytest.approx(mesh.covered(), abs=1e-6)


def test_accessors_against_the_bridge(q, cube):
    state = make_state(q, cube, names=("half", "corner", "flat"))
    mesh = q.ManifoldBridgeMesh(cube.vertices, cube.faces)
    assert state.num_boxes() == 3
    assert state.valid_count() == 2
    assert state.total_volume() == 0.5 + 0.25
    assert state.bvs() == 0.75
    valid = [cube.boxes["half"], cube.boxes["corner"]]
    residual = mesh.residual_volume_for_box_params(valid, cube.rotations(2))
    assert state.covered() == pytest.approx(1.0 - residual)
    assert state.covered() == pytest.approx(0.625)
    assert state.covered() == pytest.approx(mesh.covered_for_bounds(
        state.bounds(), state.rotations(), 1.0))
    assert state.score(CP, PR) == pytest.approx(-0.25 - (1 - 0.625))
    assert state.score(cover_penalty=0.0, pen_rate=1.0) == -0.25
    bounds, rotations, last = state.state()
    assert bounds == state.bounds() == [cube.boxes[n] for n in ("half", "corner", "flat")]
    assert rotations == state.rotations() == cube.rotations(3)
    assert last == state.last_bbox_score() == 0.0
    assert state.bbox_params(1) == (cube.boxes["corner"], cube.identity)
    key = state.state_key()
    assert len(key) == 16 and set(key) <= set("0123456789abcdef")
    assert key == format(state.state_hash(), "016x")


def test_numpy_inputs(q, cube):
    state = q.ManifoldState(cube.np_vertices, cube.np_faces,
                            np.array([cube.boxes["half"]]), np.array([cube.identity]),
                            S, 0.25, 1.0, 0.0)
    assert state.covered() == pytest.approx(0.5)


def test_scores_go_through_the_reward_cache(q, cube):
    state = make_state(q, cube)
    first = state.score_axis_action(5, CP, PR)
    stats = state.cache_stats()
    assert (stats["reward_cache_misses"], stats["reward_cache_hits"]) == (1, 0)
    assert state.score_axis_action(action=5, cover_penalty=CP, pen_rate=PR) == first
    stats = state.cache_stats()
    assert (stats["reward_cache_misses"], stats["reward_cache_hits"]) == (1, 1)
    assert stats["reward_cache_size"] == 1
    assert state.score_axis_action_reward(5, CP, PR) == first - state.last_bbox_score()


def test_small_cache_capacity(q, cube):
    state = make_state(q, cube, cache_capacity=0)
    for action in (0, 1, 2):
        state.score_axis_action(action, CP, PR)
    assert state.cache_stats()["reward_cache_size"] == 1


def test_apply_and_rollback_restore_exactly(q, cube):
    state = make_state(q, cube)
    before = (state.state_key(), state.last_bbox_score(), state.bounds(), state.total_volume())
    expected = state.score_axis_action(11, CP, PR)  # max z of box 0, +0.25
    reward = state.apply_axis_action(11, CP, PR)
    assert reward == expected - before[1]
    assert state.last_bbox_score() == expected
    assert state.bounds()[0][5] == 0.75
    assert state.state_key() != before[0]
    state.rollback()
    assert (state.state_key(), state.last_bbox_score(), state.bounds(),
            state.total_volume()) == before
    with pytest.raises(RuntimeError, match="^Manifold state rollback failed$"):
        state.rollback()


def test_equal_geometry_gives_equal_keys(q, cube):
    state = make_state(q, cube)
    other = make_state(q, cube)
    state.apply_axis_action(11, CP, PR)
    state.apply_axis_action(10, CP, PR)  # max z back down
    assert state.state_key() == other.state_key()


def test_axis_delta_range(q, cube):
    state = make_state(q, cube, names=("half", "corner", "flat"))
    for action in (12, -1, 39):
        with pytest.raises(RuntimeError) as info:
            state.apply_axis_action_delta(action, CP, PR)
        assert str(info.value) == "action is out of range for axis delta apply"
    assert state.cache_stats()["version"] == 1
    reward, bbox_idx, bounds, rotation, last = state.apply_axis_action_delta(13, CP, PR)
    assert bbox_idx == 1
    assert bounds == [-0.25, 0.0, 0.0, 0.5, 0.5, 1.0]
    assert rotation == cube.identity
    assert last == state.last_bbox_score()
    # the plain apply has no range test of its own: the bridge refuses
    for action in (12, -1, 39):
        with pytest.raises(RuntimeError, match="^Manifold state apply failed$"):
            state.apply_axis_action(action, CP, PR)
        with pytest.raises(RuntimeError, match="^Manifold state action score failed$"):
            state.score_axis_action(action, CP, PR)


def test_replacements(q, cube):
    state = make_state(q, cube)
    cover = cube.boxes["cover"]
    score = state.score_replacement(0, cover, cube.identity, CP, PR)
    reward, bbox_idx, bounds, rotation, last = state.apply_replacement_delta(
        bbox_idx=0, candidate_bounds=cover, candidate_rotation=cube.identity,
        cover_penalty=CP, pen_rate=PR)
    assert (bbox_idx, bounds, rotation) == (0, cover, cube.identity)
    assert last == score and reward == score
    assert state.covered() == pytest.approx(1.0)
    state.rollback()
    assert state.bounds()[0] == cube.boxes["half"]


@pytest.mark.parametrize(
    "call, message",
    [
        (lambda s, c: s.score_replacement(0, [0.0] * 5, c.identity, CP, PR),
         "candidate bounds/rotation must have lengths 6 and 9"),
        (lambda s, c: s.apply_replacement_delta(0, c.boxes["cover"], [1.0] * 8, CP, PR),
         "candidate bounds/rotation must have lengths 6 and 9"),
        (lambda s, c: s.score_replacement(2, c.boxes["cover"], c.identity, CP, PR),
         "Manifold state replacement score failed"),
        (lambda s, c: s.apply_replacement_delta(2, c.boxes["cover"], c.identity, CP, PR),
         "Manifold state replacement apply failed"),
        (lambda s, c: s.bbox_params(2), "bbox_idx is out of range"),
        (lambda s, c: s.reset_to_state([c.boxes["half"]] * 2, c.rotations(1), 0.0),
         "bounds and rotations must have the same length"),
        (lambda s, c: s.reset_to_state([[0.0] * 7], c.rotations(1), 0.0),
         "bounds rows must have width 6"),
        (lambda s, c: s.greedy_axis_rollout_step([True], CP, PR),
         "bbox_mask length must match bbox count"),
        (lambda s, c: s.greedy_axis_rollout_segment([True] * 3, CP, PR, 1),
         "bbox_mask length must match bbox count"),
        (lambda s, c: s.score_action_batch([True], CP, PR, 0.0),
         "bbox_mask length must match bbox count"),
        (lambda s, c: s.select_replacement_batch([True, True], [c.boxes["cover"]] * 2,
                                                 c.rotations(2), [-1], [0.0, 0.0], CP, PR),
         "replacement batch lengths must match bbox count"),
        (lambda s, c: s.select_replacement_batch([True, True], [[0.0] * 5] * 2,
                                                 c.rotations(2), [-1, -1], [0.0, 0.0], CP, PR),
         "candidate_bounds rows must have width 6"),
        (lambda s, c: s.select_replacement_batch([True, True], [c.boxes["cover"]] * 2,
                                                 [[1.0] * 8] * 2, [-1, -1], [0.0, 0.0], CP, PR),
         "candidate_rotations rows must have width 9"),
    ],
)
def test_operation_failures(q, cube, call, message):
    state = make_state(q, cube)
    version = state.cache_stats()["version"]
    with pytest.raises(RuntimeError) as info:
        call(state, cube)
    assert str(info.value) == message
    assert state.cache_stats()["version"] == version


def test_binding_forms(q, cube):
    state = make_state(q, cube)
    with pytest.raises(TypeError):
        state.bbox_params(-1)
    with pytest.raises(TypeError):
        state.bbox_params(bbox_idx=0)
    with pytest.raises(TypeError):
        state.reset_to_state(bounds=state.bounds(), rotations=state.rotations(),
                             last_bbox_score=0.0)
    with pytest.raises(TypeError):
        copy.copy(state)
    with pytest.raises(TypeError):
        copy.deepcopy(state)
    with pytest.raises(TypeError):
        pickle.dumps(state)
    with pytest.raises(AttributeError):
        state.extra = 1


def test_reset_history_and_initial_configuration(q, cube):
    state = make_state(q, cube)
    initial = state.state()
    state.score_axis_action(0, CP, PR)
    state.apply_axis_action(11, CP, PR)
    cached = state.cache_stats()["reward_cache_size"]
    version = state.cache_stats()["version"]
    state.reset_to_state([cube.boxes["cover"]], cube.rotations(1), -0.5)
    assert state.cache_stats()["version"] == version + 1
    assert state.cache_stats()["reward_cache_size"] == cached
    assert state.num_boxes() == 1 and state.last_bbox_score() == -0.5
    with pytest.raises(RuntimeError, match="^Manifold state rollback failed$"):
        state.rollback()
    state.reset_to_initial()
    assert state.state() == initial


def test_empty_box_list(q, cube):
    state = make_state(q, cube, names=())
    assert state.num_boxes() == 0
    assert state.total_volume() == 0.0
    assert state.covered() == 0.0
    assert state.score(2.0, 0.5) == -1.0 - 0.5 * 2.0
    assert state.bounds() == [] and state.state() == ([], [], 0.0)
    assert state.score_action_batch([], CP, PR, 0.0) == ([], [])
    assert state.greedy_axis_refine_segment(CP, PR, 3) == ([], [], [], [], 0.0)
    assert state.greedy_axis_refine_segment_delta(CP, PR, 3) == ([], [], [], [], [], 0.0)
    for call, message in [
        (lambda: state.greedy_axis_rollout_step([], CP, PR),
         "Manifold state native rollout step failed"),
        (lambda: state.greedy_axis_rollout_segment([], CP, PR, 2),
         "Manifold state native rollout segment failed"),
        (lambda: state.greedy_axis_rollout_segment_delta([], CP, PR, 2),
         "Manifold state native rollout segment failed"),
        (lambda: state.select_replacement_batch([], [], [], [], [], CP, PR),
         "Manifold state replacement batch selection failed"),
    ]:
        with pytest.raises(RuntimeError) as info:
            call()
        assert str(info.value) == message


def test_nan_volume_sum_passes_the_test_but_scores_fail(q, cube):
    state = make_state(q, cube, volume_sum=float("nan"))
    with pytest.raises(RuntimeError, match="^Manifold state score failed$"):
        state.score(CP, PR)
    with pytest.raises(RuntimeError, match="^Manifold state action score failed$"):
        state.score_axis_action(0, CP, PR)


def test_rollout_step(q, cube):
    state = make_state(q, cube)
    # nothing searched: nothing changes
    result = state.greedy_axis_rollout_step([False, False], CP, PR)
    assert result == (-1, -sys.float_info.max, 0.0, [False, False], 0.0, -1, [], [])
    assert state.cache_stats()["version"] == 1
    # the half box grows upwards: the best move of the first box
    before = state.score(CP, PR)
    state.reset_to_state(state.bounds(), state.rotations(), before)
    action, best, applied, next_mask, last, bbox_idx, bounds, rotation = (
        state.greedy_axis_rollout_step(bbox_mask=[True, False], cover_penalty=CP, pen_rate=PR))
    assert action == 11 and bbox_idx == 0
    assert best == applied and applied > 0
    assert next_mask == [True, False]
    assert bounds == state.bounds()[0] and rotation == cube.identity
    assert last == pytest.approx(before + applied)
    state.rollback()
    assert state.last_bbox_score() == before


def test_rollout_step_without_improvement_reports_no_box(q, cube):
    # a box that already covers the cube exactly: every move loses
    state = q.ManifoldState(cube.vertices, cube.faces, [[0, 0, 0, 1, 1, 1]], cube.rotations(1),
                            S, 0.25, 1.0, 0.0)
    state.reset_to_state(state.bounds(), state.rotations(), state.score(CP, PR))
    action, best, applied, next_mask, last, bbox_idx, bounds, rotation = (
        state.greedy_axis_rollout_step([True], CP, PR))
    assert action >= 0 and best < 0 and applied == 0.0
    assert (bbox_idx, bounds, rotation) == (-1, [], [])
    assert next_mask == [False]
    assert state.cache_stats()["version"] == 2


def test_segments_and_their_delta_forms(q, cube):
    def fresh():
        state = make_state(q, cube)
        state.reset_to_state(state.bounds(), state.rotations(), state.score(CP, PR))
        return state

    full = fresh()
    actions, best, applied, next_mask, bounds, rotations, last = (
        full.greedy_axis_rollout_segment([True, True], CP, PR, 4))
    assert 0 < len(actions) <= 4 and len(best) == len(applied) == len(actions)
    assert all(r > 0 for r in applied)
    assert bounds == full.bounds() and rotations == full.rotations()
    assert last == full.last_bbox_score()

    delta = fresh()
    d = delta.greedy_axis_rollout_segment_delta([True, True], CP, PR, 4)
    assert d[:4] == (actions, best, applied, next_mask)
    touched = list(dict.fromkeys(a // A for a in actions))
    assert d[4] == touched
    assert d[5] == [bounds[i] for i in touched] and d[6] == [rotations[i] for i in touched]
    assert d[7] == last
    for _ in actions:
        delta.rollback()
    assert delta.bounds() == fresh().bounds()

    # max_steps 0: nothing runs and the mask comes back unchanged
    idle = fresh()
    assert idle.greedy_axis_rollout_segment([True, False], CP, PR, 0)[:4] == (
        [], [], [], [True, False])


def test_refine_segment_matches_the_stateless_search(q, cube):
    cp = 0.1  # light enough for the refine to take steps
    state = make_state(q, cube)
    start = state.score(cp, PR)
    state.reset_to_state(state.bounds(), state.rotations(), start)
    mesh = q.ManifoldBridgeMesh(cube.vertices, cube.faces)
    m_bounds, m_rot, m_rewards, m_actions, m_last = mesh.greedy_axis_refine_segment(
        state.bounds(), state.rotations(), S, 0.25, 1.0, start, cp, PR, 5)
    bounds, rotations, rewards, actions, last = state.greedy_axis_refine_segment(cp, PR, 5)
    assert actions == m_actions and len(actions) > 0
    assert rewards == pytest.approx(m_rewards, abs=1e-9)
    assert bounds == m_bounds and rotations == m_rot
    assert last == pytest.approx(m_last, abs=1e-9)

    again = make_state(q, cube)
    again.reset_to_state(again.bounds(), again.rotations(), start)
    d_actions, d_rewards, indices, t_bounds, t_rot, d_last = (
        again.greedy_axis_refine_segment_delta(cp, PR, 5))
    assert (d_actions, d_rewards, d_last) == (actions, rewards, last)
    assert indices == list(dict.fromkeys(a // A for a in actions))
    assert t_bounds == [bounds[i] for i in indices]


def test_batch_scoring_matches_the_stateless_search(q, cube):
    state = make_state(q, cube)
    start = state.score(CP, PR)
    state.reset_to_state(state.bounds(), state.rotations(), start)
    mesh = q.ManifoldBridgeMesh(cube.vertices, cube.faces)
    floor = -1.0
    actions, rewards = state.score_action_batch([True, False], CP, PR, floor)
    m_actions, m_rewards = mesh.best_axis_actions_for_mask(
        state.bounds(), state.rotations(), [True, False], S, 0.25, 1.0, start, CP, PR, floor)
    assert actions == m_actions and actions[1] == -1 and actions[0] >= 0
    assert rewards == pytest.approx(m_rewards, abs=1e-9) and rewards[1] == floor
    assert state.cache_stats()["version"] == 2  # the reset only; scoring changes nothing


def test_select_replacement_batch(q, cube):
    state = make_state(q, cube)
    start = state.score(CP, PR)
    state.reset_to_state(state.bounds(), state.rotations(), start)
    current = state.bounds()
    cover = cube.boxes["cover"]
    # box 0 may become the covering box; box 1 is offered itself
    actions, rewards = state.select_replacement_batch(
        [True, True], [cover, current[1]], cube.rotations(2), [-1, 7], [-10.0, 0.0], CP, PR)
    expected = state.score_replacement(0, cover, cube.identity, CP, PR) - start
    assert actions == [6 * S, 7]
    assert rewards[0] == pytest.approx(expected) and rewards[1] == 0.0
    # an identical candidate below the threshold scores as the current state
    actions, rewards = state.select_replacement_batch(
        [False, True], [cover, current[1]], cube.rotations(2), [3, -1], [0.5, -10.0], CP, PR)
    assert actions == [3, A + 6 * S] and rewards == [0.5, 0.0]
    assert state.cache_stats()["version"] == 2


@pytest.mark.parametrize("max_steps", [1000, 2**62], ids=["ample", "unbounded"])
def test_long_segments_match_their_step_by_step_references(q, cube, max_steps):
    # The half box grows in z by 0.005 per step: 100 improving steps, and
    # a max_steps far beyond any buffer the state could allocate means
    # "until nothing improves".
    unit = 0.005

    def fresh(cp):
        state = make_state(q, cube, names=("half",), action_unit=unit)
        state.reset_to_state(state.bounds(), state.rotations(), state.score(cp, PR))
        return state

    # Rollout segment against single rollout steps on their own mask.
    cp = 0.1
    rolled = fresh(cp)
    actions, best, applied, next_mask, bounds, _, last = (
        rolled.greedy_axis_rollout_segment([True], cp, PR, max_steps))
    stepper = fresh(cp)
    mask, ref_actions, ref_applied = [True], [], []
    while True:
        action, best_reward, applied_reward, mask, _, _, _, _ = (
            stepper.greedy_axis_rollout_step(mask, cp, PR))
        if action < 0 or best_reward <= 0 or not applied_reward > 0:
            break
        ref_actions.append(action)
        ref_applied.append(applied_reward)
    assert len(actions) == 100 and actions == ref_actions
    assert applied == ref_applied and best == applied
    assert next_mask == mask
    assert bounds == stepper.bounds() == [[0.0, 0.0, 0.0, 1.0, 1.0, pytest.approx(1.0)]]
    assert last == stepper.last_bbox_score()

    # Refine segment (no coverage penalty) against the stateless search.
    cp = 0.0
    state = fresh(cp)
    mesh = q.ManifoldBridgeMesh(cube.vertices, cube.faces)
    m_bounds, _, m_rewards, m_actions, m_last = mesh.greedy_axis_refine_segment(
        state.bounds(), state.rotations(), S, unit, 1.0, state.last_bbox_score(), cp, PR, 1000)
    bounds, _, rewards, actions, last = state.greedy_axis_refine_segment(cp, PR, max_steps)
    assert len(actions) == 100 and actions == m_actions
    assert rewards == pytest.approx(m_rewards, abs=1e-12)
    assert bounds == m_bounds and last == pytest.approx(m_last, abs=1e-12)
