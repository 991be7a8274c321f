"""Box meshes and recenter point sets."""
import math

import numpy as np
import pytest

IDENTITY = [1.0, 0.0, 0.0, 0.0, 1.0, 0.0, 0.0, 0.0, 1.0]
TRIANGLES = [[1, 3, 0], [1, 5, 7], [4, 6, 7], [0, 2, 6], [2, 3, 7], [0, 5, 1],
             [3, 2, 0], [1, 7, 3], [4, 7, 5], [0, 6, 4], [2, 7, 6], [0, 4, 5]]


def signed_volume(vertices, faces):
    v = np.asarray(vertices)
    return sum(np.dot(v[a], np.cross(v[b], v[c])) for a, b, c in faces) / 6.0


@pytest.mark.parametrize(
    "args, volume",
    [
        ((0, 0, 0, 1, 2, 3, IDENTITY), 6.0),
        ((0, 0, 0, -1, 2, 3, IDENTITY), -6.0),
        ((1, -2, 0.5, 1, 2, 3, [0, 1, 0, -1, 0, 0, 0, 0, 1]), 6.0),
    ],
)
def test_box_mesh_orientation(q, args, volume):
    vertices, faces = q.native_box_mesh(*args)
    assert faces == TRIANGLES
    assert signed_volume(vertices, faces) == pytest.approx(volume)


def test_box_mesh_vertex_order_and_keywords(q):
    vertices, _ = q.native_box_mesh(x=0, y=0, z=0, lx=1, ly=2, lz=3, rotation=IDENTITY)
    assert vertices == [[0, 0, 0], [0, 0, 3], [0, 2, 0], [0, 2, 3],
                        [1, 0, 0], [1, 0, 3], [1, 2, 0], [1, 2, 3]]
    with pytest.raises(RuntimeError, match="^rotation must have 9 values$"):
        q.native_box_mesh(0, 0, 0, 1, 1, 1, IDENTITY[:8])


@pytest.fixture
def two_tets():
    vertices = np.array([[0, 0, 0], [1, 0, 0], [0, 1, 0], [0, 0, 1],
                         [4, 4, 4], [5, 4, 4], [4, 5, 4], [4, 4, 5]], dtype=np.float64)
    voxels = np.array([[0, 1, 2, 3], [4, 5, 6, 7]], dtype=np.int64)
    centroids = np.array([vertices[v].mean(axis=0) for v in voxels])
    return vertices, voxels, centroids


def test_recenter_points_select_by_centroid(q, two_tets):
    vertices, voxels, centroids = two_tets
    # The first centroid (0.25, 0.25, 0.25) lies exactly on the box's face.
    out = q.native_recenter_points_for_box(vertices, voxels, centroids,
                                           [0.25, 0, 0, 1, 1, 1], IDENTITY)
    assert isinstance(out, np.ndarray) and out.dtype == np.float64
    assert out.tolist() == vertices[:4].tolist()
    # Plain nested lists, integer vertices: converted.
    lists = q.native_recenter_points_for_box(
        vertices.astype(int).tolist(), voxels.tolist(), centroids.tolist(),
        [3, 3, 3, 6, 6, 6], IDENTITY)
    assert lists.tolist() == vertices[4:].tolist()
    empty = q.native_recenter_points_for_box(vertices, np.zeros((0, 4), dtype=np.int64),
                                             np.zeros((0, 3)), [0, 0, 0, 1, 1, 1], IDENTITY)
    assert empty.shape == (0, 3)


def test_recenter_points_nan_centroid_and_bad_index(q, two_tets):
    vertices, voxels, centroids = two_tets
    with_nan = centroids.copy()
    with_nan[1, 2] = math.nan
    out = q.native_recenter_points_for_box(vertices, voxels, with_nan, [-9, -9, -9, 9, 9, 9],
                                           IDENTITY)
    assert out.shape == (0, 3)
    bad = voxels.copy()
    bad[1, 3] = 8
    # The bad tetrahedron is not selected: never read.
    assert q.native_recenter_points_for_box(vertices, bad, centroids, [0, 0, 0, 1, 1, 1],
                                            IDENTITY).shape == (4, 3)
    with pytest.raises(RuntimeError, match="^voxel vertex index is out of range$"):
        q.native_recenter_points_for_box(vertices, bad, centroids, [3, 3, 3, 6, 6, 6], IDENTITY)
    bad[1, 3] = -1
    with pytest.raises(RuntimeError, match="^voxel vertex index is out of range$"):
        q.native_recenter_points_for_box(vertices, bad, centroids, [3, 3, 3, 6, 6, 6], IDENTITY)


@pytest.mark.parametrize(
    "change, message",
    [
        (lambda v, t, c, b: (v, t, c, b[:5]), "bounds and rotation must have lengths 6 and 9"),
        (lambda v, t, c, b: ("bad", t, c, b[:5]), None),  # TypeError before anything
        (lambda v, t, c, b: (v[:, :2], t, c, b), "vertices must have shape (N, 3)"),
        (lambda v, t, c, b: (v, t[:, :3], c, b), "voxels must have shape (M, 4)"),
        (lambda v, t, c, b: (v, t, np.vstack([c, c[:1]]), b), "centroids must have shape (M, 3)"),
        (lambda v, t, c, b: (v, t, c[:, :2], b), "centroids must have shape (M, 3)"),
    ],
)
def test_recenter_points_checks(q, two_tets, change, message):
    vertices, voxels, centroids = two_tets
    args = change(vertices, voxels, centroids, [0, 0, 0, 1, 1, 1])
    if message is None:
        with pytest.raises((TypeError, ValueError)):
            q.native_recenter_points_for_box(*args, IDENTITY)
        return
    with pytest.raises(RuntimeError) as err:
        q.native_recenter_points_for_box(*args, IDENTITY)
    assert str(err.value) == message
