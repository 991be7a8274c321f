"""Tetrahedral-mesh and Gmsh functions."""
import os

import pytest

TET = [[0, 0, 0], [1, 0, 0], [0, 1, 0], [0, 0, 1]]
# Two tetrahedra sharing the face {1, 2, 3}, listed in different orders.
PAIR_VERTICES = TET + [[1, 1, 1]]
PAIR_VOXELS = [[0, 1, 2, 3], [4, 3, 2, 1]]


def test_single_tetrahedron(q):
    assert q.native_tetra_volumes(TET, [[0, 1, 2, 3]]) == pytest.approx([1 / 6])
    assert q.native_tetra_centroids(TET, [[0, 1, 2, 3]]) == [0.25, 0.25, 0.25]
    assert q.native_tetra_surface_faces([[0, 1, 2, 3]]) == [[0, 1, 2], [0, 1, 3], [0, 2, 3],
                                                            [1, 2, 3]]
    assert q.native_tetra_adjacency([[0, 1, 2, 3]]) == [[]]
    assert q.native_tetra_adjacency([]) == []


def test_shared_face(q):
    assert q.native_tetra_adjacency(PAIR_VOXELS) == [[1], [0]]
    faces = q.native_tetra_surface_faces(PAIR_VOXELS)
    assert len(faces) == 6
    assert sorted(sorted(f) for f in faces).count([1, 2, 3]) == 0


@pytest.mark.parametrize(
    "name, args, message",
    [
        ("native_tetra_volumes", (TET, [[0, 1, 2, 7]]), "native tetra volume calculation failed"),
        ("native_tetra_volumes", (TET, [[0, 1, 2]]), "voxels rows must have width 4"),
        ("native_tetra_volumes", ([[0, 0]], [[0, 1, 2, 3]]), "vertices rows must have width 3"),
        ("native_tetra_volumes", ([], []), "native tetra volume calculation failed"),
        ("native_tetra_centroids", (TET, []), "native tetra centroid calculation failed"),
        ("native_tetra_surface_faces", ([],), "native tetra surface-face extraction failed"),
        ("native_tetra_adjacency", ([[0, 1]],), "voxels rows must have width 4"),
        ("native_partition_summaries", (TET, [[0, 1, 2, 3]], [], [[0]]),
         "volumes must have same length as voxels"),
        ("native_partition_summaries", (TET, [[0, 1, 2, 3]], [0.5], [[0], []]),
         "partition must not be empty"),
        ("native_partition_summaries", (TET, [[0, 1, 2, 3]], [0.5], []),
         "native partition summary calculation failed"),
        ("native_partition_summaries", (TET, [[0, 1, 2, 3]], [0.5], [[1]]),
         "native partition summary calculation failed"),
    ],
)
def test_errors(q, name, args, message):
    with pytest.raises(RuntimeError) as err:
        getattr(q, name)(*args)
    assert str(err.value) == message


def test_partition_summaries(q):
    volumes, bounds, points = q.native_partition_summaries(TET, [[0, 1, 2, 3]], [1 / 6],
                                                           [[0], [0]])
    assert volumes == [1 / 6, 1 / 6]
    assert bounds == [[0, 0, 0, 1, 1, 1], [0, 0, 0, 1, 1, 1]]
    assert [len(p) for p in points] == [12, 12]
    assert points[0] == [0, 0, 0, 1, 0, 0, 0, 1, 0, 0, 0, 1]
    _, _, unique = q.native_partition_summaries(
        vertices=PAIR_VERTICES, voxels=PAIR_VOXELS, volumes=[1 / 6, 1 / 6], partitions=[[0, 1]],
        unique_points=True)
    assert len(unique[0]) == 15
    _, _, repeated = q.native_partition_summaries(PAIR_VERTICES, PAIR_VOXELS, [1.0, 1.0],
                                                  [[0, 1]])
    assert len(repeated[0]) == 24


def test_gmsh_round_trip_derives_boundary_faces(q, tmp_path):
    path = str(tmp_path / "pair.msh")
    assert q.native_save_gmsh(path, PAIR_VERTICES, [], PAIR_VOXELS) is None
    vertices, faces, voxels = q.native_load_gmsh(path)
    assert vertices == PAIR_VERTICES and voxels == PAIR_VOXELS
    assert faces == q.native_tetra_surface_faces(PAIR_VOXELS)
    with pytest.raises(RuntimeError, match="^native Gmsh save failed$"):
        q.native_save_gmsh(str(tmp_path / "bad.msh"), TET, [], [[0, 1, 2, 4]])
    with pytest.raises(RuntimeError, match="^faces rows must have width 3$"):
        q.native_save_gmsh(path, TET, [[0, 1]], [[0, 1, 2, 3]])
    missing = str(tmp_path / "missing.msh")
    with pytest.raises(RuntimeError, match="^native Gmsh count failed$"):
        q.native_load_gmsh(missing)
    assert not os.path.exists(missing)
