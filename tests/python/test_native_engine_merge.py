"""NativeKuboxEngine partition adjacency, box merges and partition merges."""
import pytest

from native_engine_support import IDENTITY, GridMesh

# Three unit cells in a row along x: shape volume 3.
ROW = GridMesh(3, 1, 1)
CELL0, CELL1, CELL2 = ROW.cell_tets
UNIT_BOXES = [[float(i), 0.0, 0.0, i + 1.0, 1.0, 1.0] for i in range(3)]
CHAIN = [[0, 1], [1, 2]]


@pytest.fixture()
def row_engine():
    return ROW.engine(UNIT_BOXES)


@pytest.mark.parametrize("partitions, only_nearby, expected", [
    ([CELL0, CELL1, CELL2], True, [[0, 1], [1, 2]]),
    ([CELL0, CELL2], True, []),  # not touching
    ([CELL0, CELL2], False, [[0, 1]]),
    ([CELL0, [], CELL2], False, [[0, 2]]),  # empty partitions pair with nothing
    ([CELL0], True, []),
    ([], False, []),
    # a tetrahedron listed twice belongs to the later partition: the first
    # one keeps only cell 0, which does not touch cell 2
    ([CELL0 + CELL1, CELL2, CELL1], True, [[0, 2], [1, 2]]),
    ([CELL0 + [999], CELL1], True, [[0, 1]]),  # unknown tetrahedra are skipped
])
def test_partition_adjacency(row_engine, partitions, only_nearby, expected):
    assert row_engine.partition_adjacency_pairs(partitions, only_nearby) == expected


def test_partition_adjacency_default_is_nearby_only(row_engine):
    assert row_engine.partition_adjacency_pairs([CELL0, CELL2]) == []


@pytest.mark.parametrize("kwargs, merges, bounds", [
    # each merge keeps the total volume: reward 0, refused without epsilon
    (dict(), [], UNIT_BOXES),
    (dict(merge_eps=0.01), [(0, 1), (0, 2)], [[0.0, 0.0, 0.0, 3.0, 1.0, 1.0]]),
    (dict(merge_eps=-0.01), [(0, 1), (0, 2)], [[0.0, 0.0, 0.0, 3.0, 1.0, 1.0]]),
    (dict(final_k=2), [(0, 1)], [[0.0, 0.0, 0.0, 2.0, 1.0, 1.0], UNIT_BOXES[2]]),
])
def test_box_merge(row_engine, kwargs, merges, bounds):
    before = row_engine.boxes()
    result = row_engine.run_merge(CHAIN, **kwargs)
    assert list(result) == ["merges", "rewards", "active_indices", "bounds", "heap",
                            "ordered_delta_queue", "candidate_inserts", "candidate_erases",
                            "candidate_queries"]
    assert result["merges"] == merges
    assert result["rewards"] == [0.0] * len(merges)
    assert result["bounds"] == bounds
    assert len(result["active_indices"]) == len(bounds)
    assert result["heap"] is True and result["ordered_delta_queue"] is True
    # merges never move the engine's boxes
    assert row_engine.boxes() == before
    stats = row_engine.stats()
    assert stats["native_merge_runs"] == 1.0
    assert stats["native_merge_steps"] == len(merges)
    assert stats["native_merge_candidate_queries"] == result["candidate_queries"]


@pytest.mark.parametrize("final_k, merges, rewards, bounds", [
    (0, [(0, 1), (0, 2)], [0.5 / 3, 0.2 / 3], [[0, 0, 0, 3, 1, 1]]),
    (2, [(0, 1)], [0.5 / 3], [[0, 0, 0, 2.2, 1, 1], [2, 0, 0, 3, 1, 1]]),
])
def test_box_merge_takes_the_pair_closest_to_the_shape_volume(final_k, merges, rewards, bounds):
    # Overlapping boxes of 1.5, 1.2 and 1.0 against a shape of 3: merging
    # (0, 1) gives up 0.5 of the 0.7 excess, (1, 2) only 0.2.
    engine = ROW.engine([[0, 0, 0, 1.5, 1, 1], [1, 0, 0, 2.2, 1, 1], [2, 0, 0, 3, 1, 1]])
    result = engine.run_merge(CHAIN, shape_volume=3.0, final_k=final_k)
    assert result["merges"] == merges
    assert result["rewards"] == pytest.approx(rewards)
    assert result["bounds"] == [pytest.approx(row) for row in bounds]


def test_box_merge_counters_without_steps(row_engine):
    no_step = row_engine.run_merge(CHAIN, final_k=3)
    assert no_step["merges"] == [] and no_step["candidate_queries"] == 0
    assert no_step["candidate_inserts"] == 2
    single = ROW.engine(UNIT_BOXES[:1]).run_merge([])
    assert (single["candidate_inserts"], single["candidate_erases"],
            single["candidate_queries"]) == (0, 0, 0)
    ignored = row_engine.run_merge([[0, 0], [1, 7]], merge_eps=0.5)
    assert ignored["merges"] == [] and ignored["candidate_queries"] == 0


def test_merges_check_adjacency_width(row_engine):
    with pytest.raises(RuntimeError, match="^adjacency_pairs rows must have width 2$"):
        row_engine.run_merge([[0, 1, 2]])
    with pytest.raises(RuntimeError, match="^adjacency_pairs rows must have width 2$"):
        row_engine.run_partition_merge([CELL0, CELL1], [[0]])


@pytest.mark.parametrize("final_k, merges, partitions, bounds", [
    (0, [(0, 1), (0, 2)], [sorted(CELL0 + CELL1 + CELL2)], [[0, 0, 0, 3, 1, 1]]),
    (2, [(0, 1)], [sorted(CELL0 + CELL1), CELL2], [[0, 0, 0, 2, 1, 1], [2, 0, 0, 3, 1, 1]]),
])
def test_partition_merge(row_engine, final_k, merges, partitions, bounds):
    before = row_engine.boxes()
    result = row_engine.run_partition_merge([CELL0, CELL1, CELL2], CHAIN, merge_eps=0.01,
                                            final_k=final_k)
    assert list(result) == ["merges", "rewards", "active_indices", "partitions", "bounds",
                            "rotations", "tilted", "ordered_delta_queue", "candidate_inserts",
                            "candidate_erases", "candidate_queries"]
    assert result["merges"] == merges
    assert result["partitions"] == partitions
    assert result["bounds"] == [[float(v) for v in row] for row in bounds]
    assert result["rotations"] == [IDENTITY] * len(bounds)
    assert result["tilted"] is False
    assert row_engine.boxes() == before
    stats = row_engine.stats()
    assert stats["native_partition_merge_runs"] == 1.0
    assert stats["native_partition_merge_steps"] == len(merges)
    assert stats["native_partition_merge_tilted"] == 0.0


@pytest.mark.parametrize("cell, tilted, bounds, rotation", [
    # spread 1, 3, 2 along x, y, z: the principal axes come as y, z, x
    ((1.0, 3.0, 2.0), True, [0, 0, 0, 3, 2, 1], [0, 1, 0, 0, 0, 1, 1, 0, 0]),
    ((1.0, 3.0, 2.0), False, [0, 0, 0, 1, 3, 2], IDENTITY),
    # equal spreads: the world axes
    ((1.0, 1.0, 1.0), True, [0, 0, 0, 1, 1, 1], IDENTITY),
])
def test_partition_fit_pca_and_axis_aligned(cell, tilted, bounds, rotation):
    block = GridMesh(1, 1, 1, cell=cell)
    result = block.engine([[0, 0, 0, 1, 1, 1]]).run_partition_merge(
        [block.cell_tets[0]], [], tilted=tilted)
    assert result["bounds"] == [pytest.approx(bounds)]
    assert result["rotations"] == [pytest.approx(rotation)]
    assert result["tilted"] is tilted


@pytest.mark.parametrize("partitions", [[CELL0, []], [CELL0, [999]]])
def test_partition_merge_needs_a_fit_for_every_partition(row_engine, partitions):
    with pytest.raises(RuntimeError, match="^partition has no valid bbox fit$"):
        row_engine.run_partition_merge(partitions, [[0, 1]])
    assert "native_partition_merge_runs" not in row_engine.stats()


def test_partition_merge_with_found_adjacency(row_engine):
    partitions = [CELL0, CELL2, CELL1]
    result = row_engine.run_partition_merge_auto_adjacency(partitions, merge_eps=0.01)
    assert list(result)[-3:] == ["adjacency_pairs", "adjacency_pair_count",
                                 "adjacency_only_nearby"]
    assert result["adjacency_pairs"] == [[0, 2], [1, 2]]
    assert result["adjacency_pair_count"] == 2
    assert result["adjacency_only_nearby"] is True
    assert result["merges"] == [(0, 2), (0, 1)]
    assert result["bounds"] == [[0.0, 0.0, 0.0, 3.0, 1.0, 1.0]]
