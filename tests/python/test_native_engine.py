"""NativeKuboxEngine: construction from arrays and from Gmsh files, box
accessors, rescoring and statistics."""
import math

import pytest

from native_engine_support import IDENTITY, GridMesh

FRESH_STATS_KEYS = {
    "engine_constructed", "quarn_native", "native_recenter_enabled", "last_bbox_score",
    "best_bbox_score", "num_boxes", "volume_sum", "native_recenter_applies",
    "native_recenter_invalid", "manifold_reward_cache_size", "manifold_reward_cache_hits",
    "manifold_reward_cache_misses", "manifold_version", "manifold_state_hash",
    "manifold_except_union_builds", "manifold_except_union_cache_hits",
    "manifold_ordered_prefix_builds", "manifold_ordered_prefix_cache_hits",
}


@pytest.fixture(scope="module")
def grid():
    return GridMesh(2, 2, 2, cell=(0.5, 0.5, 0.5))


def test_defaults_statistics_and_snapshot_of_a_fresh_engine(q, grid):
    bounds = [[0.1, 0.1, 0.1, 0.6, 0.6, 0.6], [0.4, 0.4, 0.4, 0.9, 0.9, 0.9]]
    engine = q.NativeKuboxEngine(grid.vertices, grid.faces, grid.voxels, grid.tet_volumes,
                                 grid.centroids, bounds, [IDENTITY, IDENTITY])
    stats = engine.stats()
    assert set(stats) == FRESH_STATS_KEYS
    assert all(isinstance(v, float) for v in stats.values())
    # volume_sum 0 is replaced by the sum of the tetrahedron volumes
    assert stats["volume_sum"] == pytest.approx(1.0)
    assert stats["num_boxes"] == 2.0
    assert stats["native_recenter_enabled"] == 1.0
    assert stats["last_bbox_score"] == stats["best_bbox_score"] == 0.0
    assert engine.boxes() == (bounds, [IDENTITY, IDENTITY], 0.0)
    assert engine.best_boxes() == (bounds, [IDENTITY, IDENTITY], 0.0)


@pytest.mark.parametrize("voxels, centroids, enabled", [
    ("all", "all", 1.0),
    ("none", "none", 0.0),
    ("all", "none", 0.0),
    ("all", "short", 0.0),
])
def test_recentering_needs_tetrahedra_and_one_centroid_each(q, grid, voxels, centroids, enabled):
    pick = {"all": lambda rows: rows, "none": lambda rows: [], "short": lambda rows: rows[:-1]}
    engine = q.NativeKuboxEngine(grid.vertices, grid.faces, pick[voxels](grid.voxels),
                                 grid.tet_volumes, pick[centroids](grid.centroids),
                                 [[0, 0, 0, 1, 1, 1]], [IDENTITY])
    assert engine.stats()["native_recenter_enabled"] == enabled


def _construct(q, grid, **override):
    args = dict(vertices=grid.vertices, faces=grid.faces, voxels=grid.voxels,
                tet_volumes=grid.tet_volumes, centroids=grid.centroids,
                bounds=[[0, 0, 0, 1, 1, 1]], rotations=[IDENTITY])
    args.update(override)
    return q.NativeKuboxEngine(**args)


@pytest.mark.parametrize("override, message", [
    (dict(vertices=[[0.0, 0.0]]), "vertices rows must have width 3"),
    (dict(faces=[[0, 1]]), "faces rows must have width 3"),
    (dict(bounds=[[0, 0, 0, 1, 1]]), "bounds rows must have width 6"),
    (dict(rotations=[[1, 0, 0]]), "rotations rows must have width 9"),
    (dict(voxels=[[0, 1, 2]]), "voxels rows must have width 4"),
    (dict(centroids=[[0.0]]), "centroids rows must have width 3"),
    # width checks come before the volume test
    (dict(vertices=[[0.0]], tet_volumes=[]), "vertices rows must have width 3"),
    (dict(tet_volumes=[]), "NativeKuboxEngine volume_sum must be positive"),
    (dict(tet_volumes=[], volume_sum=-2.0), "NativeKuboxEngine volume_sum must be positive"),
    (dict(bounds=[], rotations=[]), "native opposite-action generation failed"),
    (dict(num_action_scale=3), "num_action_scale must be a positive even number"),
    (dict(volume_method="voxels"), "volume_method must be 'mesh' or 'properties'"),
    (dict(bounds=[[0, 0, 0, 1, 1, 1]] * 2), "bounds and rotations must have the same length"),
])
def test_construction_errors(q, grid, override, message):
    with pytest.raises(RuntimeError) as caught:
        _construct(q, grid, **override)
    assert str(caught.value) == message


@pytest.mark.parametrize("override", [
    dict(faces=[[0, -1, 2]]),
    dict(num_action_scale=-2),
    dict(cache_capacity=-1),
])
def test_negative_counts_fail_at_conversion(q, grid, override):
    with pytest.raises(TypeError):
        _construct(q, grid, **override)


def test_given_volume_sum_wins_and_negative_is_replaced(q, grid):
    assert _construct(q, grid, volume_sum=2.5).stats()["volume_sum"] == 2.5
    assert _construct(q, grid, volume_sum=-1.0).stats()["volume_sum"] == pytest.approx(1.0)


def test_recompute_score_rebases_state_initial_configuration_and_snapshot(q, grid):
    bounds = [[0.0, 0.0, 0.0, 1.0, 1.0, 0.5]]
    engine = grid.engine(bounds)
    score = engine.recompute_score(2.0)
    # half the cube: bbox term -0.5, half uncovered at penalty 2 * pen_rate 1
    assert score == pytest.approx(-0.5 - 0.5 * 2.0)
    assert engine.boxes()[2] == score
    assert engine.best_boxes() == (bounds, [IDENTITY], score)
    assert engine.stats()["native_recompute_score_runs"] == 1.0
    # A search with no steps ends on the initial configuration, which the
    # rescoring committed.
    result = engine.run_mcts(3, 0, 2.0)
    assert result["best_reward"] == 0.0
    assert engine.boxes() == (bounds, [IDENTITY], score)


def test_gmsh_factory_scores_against_the_outward_boundary(q, grid, tmp_path):
    """The loader's boundary faces carry no orientation; the factory turns
    them outward, so the shape is the solid itself."""
    path = grid.write_gmsh(str(tmp_path / "grid.msh"))
    bounds = [[0.0, 0.0, 0.0, 1.0, 1.0, 0.5], [0.0, 0.0, 0.5, 0.5, 1.0, 1.0]]
    from_file = q.native_kubox_engine_from_gmsh(path, bounds, [IDENTITY, IDENTITY])
    from_rows = grid.engine(bounds)
    assert from_file.stats()["volume_sum"] == pytest.approx(1.0)
    assert from_file.stats()["native_recenter_enabled"] == 1.0
    expected = -abs(0.75 - 1.0) - 0.25 * 1.5
    assert from_file.recompute_score(1.5) == pytest.approx(expected)
    assert from_rows.recompute_score(1.5) == pytest.approx(expected)


@pytest.mark.parametrize("content, message", [
    (None, "native KUBOX engine Gmsh count failed"),
    ("$MeshFormat\n2.2 0 8\n$EndMeshFormat\n", "native KUBOX engine Gmsh count failed"),
    ("$MeshFormat\n2.2 0 8\n$EndMeshFormat\n$Nodes\n1\n1 0 0 0\n$EndNodes\n"
     "$Elements\n0\n$EndElements\n", "native KUBOX engine Gmsh load failed"),
])
def test_gmsh_factory_errors(q, tmp_path, content, message):
    path = tmp_path / "bad.msh"
    if content is not None:
        path.write_text(content)
    with pytest.raises(RuntimeError) as caught:
        q.native_kubox_engine_from_gmsh(str(path), [[0, 0, 0, 1, 1, 1]], [IDENTITY])
    assert str(caught.value) == message


def test_cache_capacity_zero_is_accepted(q, grid):
    engine = _construct(q, grid, cache_capacity=0)
    assert math.isfinite(engine.recompute_score(1.0))
