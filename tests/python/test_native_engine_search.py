"""NativeKuboxEngine greedy refine, tree search and refine-then-search."""
import math

import pytest

from native_engine_support import IDENTITY, GridMesh

S2_RECENTER_IDS = {12, 25, 38}


@pytest.fixture(scope="module")
def grid():
    return GridMesh(2, 2, 2, cell=(0.5, 0.5, 0.5))


# An oversized box: full coverage, so shrinking moves gain on the bbox term.
LOOSE = [[-0.1, -0.1, -0.1, 1.1, 1.1, 1.1]]
# Two boxes that together leave part of the cube uncovered.
PAIR = [[0.0, 0.0, 0.0, 0.55, 1.0, 1.0], [0.5, 0.0, 0.0, 1.0, 1.0, 0.6]]


def _rebased(grid, bounds, cover_penalty=1.0, **kwargs):
    engine = grid.engine(bounds, **kwargs)
    engine.recompute_score(cover_penalty)
    return engine


@pytest.mark.parametrize("recenter", [False, True])
def test_refine_applies_improving_steps(grid, recenter):
    engine = _rebased(grid, LOOSE, recenter=recenter)
    start = engine.boxes()[2]
    result = engine.run_refine(5, 1.0)
    assert list(result) == ["actions", "rewards", "last_bbox_score", "best_bbox_score",
                            "axis_only", "recenter_enabled"]
    assert len(result["actions"]) == len(result["rewards"]) == 5
    assert all(r > 0 for r in result["rewards"])
    assert result["last_bbox_score"] == pytest.approx(start + sum(result["rewards"]))
    assert result["best_bbox_score"] == result["last_bbox_score"]
    assert result["axis_only"] is (not recenter)
    assert result["recenter_enabled"] is recenter
    assert engine.best_boxes() == engine.boxes()
    stats = engine.stats()
    assert stats["native_refine_runs"] == 1.0
    assert stats["native_refine_steps"] == 5.0
    assert stats["native_refine_axis_only"] == (0.0 if recenter else 1.0)
    assert stats["native_refine_recenter_enabled"] == (1.0 if recenter else 0.0)


@pytest.mark.parametrize("recenter", [False, True])
def test_refine_without_budget_or_improvement_changes_nothing(grid, recenter):
    exact = [[0.0, 0.0, 0.0, 1.0, 1.0, 1.0]]
    for bounds, steps in ((LOOSE, 0), (exact, 10)):
        engine = _rebased(grid, bounds, recenter=recenter)
        before = engine.boxes()
        result = engine.run_refine(steps, 1.0)
        assert result["actions"] == [] and result["rewards"] == []
        assert engine.boxes() == before
        assert engine.stats()["native_refine_runs"] == 1.0


@pytest.mark.parametrize("bounds", [LOOSE, LOOSE + [[2.0, 2.0, 2.0, 2.5, 2.5, 2.5]]])
def test_refine_with_unusable_recenter_candidates_matches_the_axis_only_refine(grid, bounds):
    # A centred box's recenter candidate is itself (no gain); a box far from
    # the mesh has none.  The step-by-step loop then picks exactly the moves
    # of the state's own greedy segment.
    driven = _rebased(grid, bounds).run_refine(6, 1.0)
    segment = _rebased(grid, bounds, recenter=False).run_refine(6, 1.0)
    assert driven["actions"] == segment["actions"]
    assert driven["rewards"] == pytest.approx(segment["rewards"])
    assert len(driven["actions"]) == 6


def test_search_recenters_a_displaced_box():
    # A 2 x 1.5 x 1 block and a box of its size shifted by 0.25 along x: the
    # recenter action moves the box back onto the tetrahedra whose centroids
    # it covers (principal axes x, y, z by decreasing spread), which beats
    # every single face move.
    block = GridMesh(4, 2, 2, cell=(0.5, 0.75, 0.5))
    engine = block.engine([[0.25, 0.0, 0.0, 2.25, 1.5, 1.0]])
    start = engine.recompute_score(1.0)
    result = engine.run_mcts(13, 1, 1.0)
    assert result["actions"] == [12]
    assert result["rewards"] == [pytest.approx(0.125)]
    assert result["last_bbox_score"] == pytest.approx(start + 0.125)
    assert engine.stats()["native_recenter_applies"] == 1.0
    bounds, rotations, _ = engine.boxes()
    assert bounds == [pytest.approx([0.0, 0.0, 0.0, 2.0, 1.5, 1.0])]
    assert rotations == [pytest.approx(IDENTITY)]


def _mcts(engine, **kwargs):
    args = dict(num_iter=12, max_step=4, cover_penalty=1.0)
    args.update(kwargs)
    return engine.run_mcts(**args)


MCTS_KEYS = ["best_reward", "iterations_run", "node_count", "actions", "rewards",
             "last_bbox_score", "best_bbox_score", "axis_only", "recenter_enabled", "tree",
             "transposition_hits", "transposition_table_size"]


@pytest.mark.parametrize("settings", [
    dict(),
    dict(seed=11, transposition_table=True),
    dict(seed=3, prior_weight=0.5, action_prior_logits=[0.1 * i for i in range(26)],
         action_prior_top_k=5, value_weight=0.25, action_value_logits=[1.0, -1.0]),
])
def test_tree_search_is_deterministic_per_seed(grid, settings):
    first = _rebased(grid, PAIR)
    second = _rebased(grid, PAIR)
    a = _mcts(first, **settings)
    b = _mcts(second, **settings)
    assert list(a) == MCTS_KEYS
    assert a == b
    assert first.boxes() == second.boxes()
    # The state is left on the best snapshot.
    assert first.boxes() == first.best_boxes()
    assert a["last_bbox_score"] == a["best_bbox_score"]
    assert len(a["actions"]) == len(a["rewards"])
    assert a["best_reward"] == pytest.approx(sum(a["rewards"]))


def test_tree_search_defaults(grid):
    explicit = _mcts(_rebased(grid, PAIR), pen_rate=1.0, exp_weight=0.001, gamma=1.0,
                     seed=7777, action_prior_logits=[], action_value_logits=[],
                     prior_weight=0.0, value_weight=0.0, transposition_table=False,
                     transposition_table_size=8192, action_prior_top_k=0)
    assert _rebased(grid, PAIR).run_mcts(12, 4, 1.0) == explicit


@pytest.mark.parametrize("name", ["seed", "num_iter", "max_step", "transposition_table_size",
                                  "action_prior_top_k"])
def test_tree_search_refuses_negative_counts(grid, name):
    with pytest.raises(TypeError):
        _mcts(_rebased(grid, PAIR), **{name: -1})


def test_tree_search_without_episodes_or_steps(grid):
    engine = _rebased(grid, PAIR)
    before = engine.boxes()
    none = _mcts(engine, num_iter=0)
    assert (none["iterations_run"], none["node_count"]) == (0, 1)
    assert none["best_reward"] == -math.inf
    assert none["actions"] == [] and none["rewards"] == []
    assert engine.boxes() == before
    flat = _mcts(engine, max_step=0)
    assert flat["iterations_run"] == 0 and flat["best_reward"] == 0.0
    assert engine.boxes() == before


def test_tree_search_statistics_and_pruning(grid):
    engine = _rebased(grid, PAIR)
    logits = [float(i % 7) for i in range(26)]
    result = _mcts(engine, prior_weight=1.0, action_prior_logits=logits, action_prior_top_k=4)
    stats = engine.stats()
    assert stats["native_mcts_runs"] == 1.0
    assert stats["native_mcts_iterations"] == result["iterations_run"]
    assert stats["native_mcts_nodes"] == result["node_count"]
    assert stats["native_mcts_tree"] == 1.0
    assert stats["native_mcts_action_prior_top_k"] == 4.0
    # only the root has more than k untried actions; its children inherit
    # a mask that keeps at most k
    assert stats["native_mcts_prior_pruned_nodes"] == 1.0
    assert stats["native_mcts_prior_kept_actions"] == 4.0
    assert stats["native_mcts_prior_pruned_actions"] == 26.0 - 4.0
    kept = {i for i in range(26) if logits[i] == 6.0} | {i for i in range(26) if logits[i] == 5.0}
    assert set(result["actions"][:1]) <= kept or result["actions"] == []


def test_tree_search_offers_no_recenter_action_when_disabled(grid):
    engine = _rebased(grid, PAIR, recenter=False)
    result = _mcts(engine, num_iter=40, max_step=2, exp_weight=5.0)
    assert result["axis_only"] is True
    assert not S2_RECENTER_IDS & set(result["actions"])
    assert engine.stats()["native_mcts_nodes"] == result["node_count"]


def test_discount_zero_keeps_the_first_reward(grid):
    result = _mcts(_rebased(grid, LOOSE), gamma=0.0, num_iter=20)
    assert result["best_reward"] == result["rewards"][0]


def test_transposition_table_limit(grid):
    engine = _rebased(grid, PAIR)
    result = _mcts(engine, transposition_table=True, transposition_table_size=1, num_iter=20)
    assert result["transposition_table_size"] == 1
    stats = engine.stats()
    assert stats["native_mcts_transposition_table"] == 1.0
    assert stats["native_mcts_transposition_table_size"] == 1.0


def test_root_is_keyed_by_the_configuration_every_episode_starts_from(grid):
    """After a refine step the state holds the initial boxes plus one move.
    The root must carry the key of the initial boxes: keyed by the moved
    boxes it would share an entry with its own child that makes the same
    move, and pass its statistics to it."""
    engine = _rebased(grid, LOOSE, recenter=False)
    moved = engine.run_refine(1, 1.0)["actions"]
    assert len(moved) == 1
    # One level deep, every root action expanded once: all keys distinct.
    result = _mcts(engine, num_iter=12, max_step=1, transposition_table=True)
    assert moved[0] in range(12)
    assert result["node_count"] == 13
    assert result["transposition_hits"] == 0
    assert result["transposition_table_size"] == 13


def test_failed_move_gives_a_child_without_key(grid):
    """A recenter with no usable candidate leaves the geometry unchanged; the
    child it leads to must neither borrow nor overwrite the root's entry."""
    far = [[2.0, 2.0, 2.0, 2.5, 2.5, 2.5]]
    engine = _rebased(grid, far)
    result = _mcts(engine, num_iter=13, max_step=1, transposition_table=True)
    assert result["node_count"] == 14
    assert engine.stats()["native_recenter_invalid"] >= 1.0
    assert result["transposition_hits"] == 0
    # every node but the keyless child is stored
    assert result["transposition_table_size"] == 13


REFINE_MCTS_KEYS = ["command", "single_state_bridge", "single_engine_state", "refine", "mcts",
                    "last_bbox_score", "best_bbox_score", "stats"]


def test_refine_then_search(grid):
    engine = _rebased(grid, PAIR)
    twin = _rebased(grid, PAIR)
    result = engine.run_refine_then_mcts(3, 10, 3, 1.0, seed=5)
    assert list(result) == REFINE_MCTS_KEYS
    assert result["command"] == "refine-mcts"
    assert result["single_state_bridge"] is True and result["single_engine_state"] is True
    assert result["mcts"]["best_bbox_score"] == result["best_bbox_score"]
    assert result["last_bbox_score"] == engine.boxes()[2]
    stats = result["stats"]
    assert stats["native_refine_then_mcts_runs"] == 1.0
    assert stats["native_refine_then_mcts_single_state_bridge"] == 1.0
    assert stats["native_refine_runs"] == 1.0 and stats["native_mcts_runs"] == 1.0
    assert result == twin.run_refine_then_mcts(3, 10, 3, 1.0, seed=5)


def test_refine_then_search_starts_episodes_from_the_refined_boxes(grid):
    engine = _rebased(grid, LOOSE)
    result = engine.run_refine_then_mcts(4, 1, 0, 1.0)
    refined_score = result["refine"]["last_bbox_score"]
    # max_step 0: the single empty episode records the initial configuration
    assert result["mcts"]["best_reward"] == 0.0
    assert result["best_bbox_score"] == refined_score
    assert engine.boxes()[2] == refined_score
