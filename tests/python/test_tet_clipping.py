"""Tetrahedral clipping metrics, checked against the residual-volume state."""
import math

import numpy as np
import pytest

IDENTITY = [1.0, 0.0, 0.0, 0.0, 1.0, 0.0, 0.0, 0.0, 1.0]
# Unit cube: corner c at (bit 2, bit 1, bit 0); six tetrahedra around 0-7.
CUBE_TETS = [[0, 4, 6, 7], [0, 6, 2, 7], [0, 2, 3, 7], [0, 3, 1, 7], [0, 1, 5, 7], [0, 5, 4, 7]]
KEYS = {"num_box", "BVS", "MOV", "Covered", "TOV", "vIoU", "tet_volume_sum", "surface_volume",
        "box_union_volume", "shape_box_union_intersection"}


def voxel_solid(cells, size):
    """Cells of edge `size` as tetrahedra on a shared grid, with the
    boundary triangles oriented outward (positive signed volume)."""
    index = {}
    vertices, voxels = [], []
    for cx, cy, cz in cells:
        corner = []
        for c in range(8):
            p = (cx + (c >> 2 & 1), cy + (c >> 1 & 1), cz + (c & 1))
            if p not in index:
                index[p] = len(vertices)
                vertices.append([size * p[0], size * p[1], size * p[2]])
            corner.append(index[p])
        voxels += [[corner[i] for i in tet] for tet in CUBE_TETS]
    v = np.array(vertices)
    faces = []
    for tet in voxels:
        for a, b, c, d in ((0, 1, 2, 3), (0, 1, 3, 2), (0, 2, 3, 1), (1, 2, 3, 0)):
            faces.append(((tet[a], tet[b], tet[c]), tet[d]))
    counts = {}
    for tri, _ in faces:
        counts[tuple(sorted(tri))] = counts.get(tuple(sorted(tri)), 0) + 1
    surface = []
    for (a, b, c), d in faces:
        if counts[tuple(sorted((a, b, c)))] != 1:
            continue
        inward = np.dot(np.cross(v[b] - v[a], v[c] - v[a]), v[d] - v[a]) > 0
        surface.append([a, c, b] if inward else [a, b, c])
    return vertices, voxels, surface, len(cells) * size ** 3


def rotation(axis, angle):
    c, s = math.cos(angle), math.sin(angle)
    x, y, z = np.asarray(axis, dtype=float) / np.linalg.norm(axis)
    r = np.array([[c + x * x * (1 - c), x * y * (1 - c) - z * s, x * z * (1 - c) + y * s],
                  [y * x * (1 - c) + z * s, c + y * y * (1 - c), y * z * (1 - c) - x * s],
                  [z * x * (1 - c) - y * s, z * y * (1 - c) + x * s, c + z * z * (1 - c)]])
    return r.reshape(-1).tolist()


L_SHAPE = voxel_solid([(0, 0, 0), (1, 0, 0), (0, 1, 0), (0, 0, 1)], 0.5)


def manifold_covered(q, solid, bounds, rotations):
    vertices, _, faces, volume = solid
    state = q.ManifoldState(vertices, faces, bounds, rotations, 2, 0.125, volume, 0.0)
    return state.covered()


@pytest.mark.parametrize(
    "bounds, rotations",
    [
        ([[0, 0, 0, 1, 1, 1]], [IDENTITY]),
        ([[0.125, 0, 0, 0.75, 0.5, 0.375]], [IDENTITY]),
        ([[-0.25, -0.25, -0.25, 0.375, 0.875, 0.625], [0.25, 0, 0.125, 1.25, 0.375, 0.5]],
         [IDENTITY, IDENTITY]),
        # axes permuted and mirrored: exact in single precision
        ([[0, -1, 0, 0.5, -0.125, 0.75], [0.125, 0.25, -0.875, 0.625, 0.875, 0]],
         [[0, 1, 0, -1, 0, 0, 0, 0, 1], [0, 0, 1, 1, 0, 0, 0, -1, 0]]),
        ([[0.25, 0.25, 0.25, 0.5, 0.5, 0.5], [0, 0, 0, 0.375, 0.375, 0.375],
          [0.125, 0.125, 0.125, 0.625, 0.75, 0.875]], [IDENTITY] * 3),
    ],
)
def test_covered_agrees_with_residual_state_on_exact_coordinates(q, bounds, rotations):
    vertices, voxels, _, volume = L_SHAPE
    state = q.TetClippingState(vertices, voxels, volume)
    covered = state.covered_for_boxes(bounds, rotations, 8)
    reference = manifold_covered(q, L_SHAPE, bounds, rotations)
    assert covered == pytest.approx(reference, rel=1e-9, abs=1e-12)
    metrics = state.metrics_for_boxes(bounds, rotations, 8)
    assert metrics["Covered"] == covered


def test_covered_agrees_with_residual_state_on_general_boxes(q):
    rng = np.random.default_rng(7)
    vertices, voxels, _, volume = L_SHAPE
    state = q.TetClippingState(vertices, voxels, volume)
    for trial in range(6):
        n = 1 + trial % 3
        bounds, rotations = [], []
        for _ in range(n):
            lo = rng.uniform(-0.4, 0.6, 3)
            bounds.append(lo.tolist() + (lo + rng.uniform(0.2, 0.9, 3)).tolist())
            rotations.append(rotation(rng.normal(size=3), rng.uniform(0, math.pi)))
        covered = state.covered_for_boxes(bounds, rotations, 8)
        assert covered == pytest.approx(manifold_covered(q, L_SHAPE, bounds, rotations),
                                        abs=1e-6)


def test_metrics_of_typical_box_sets(q):
    vertices, voxels, _, volume = voxel_solid([(0, 0, 0)], 1.0)
    state = q.TetClippingState(vertices=vertices, voxels=voxels, surface_volume=volume)
    m = state.metrics_for_boxes([[0, 0, 0, 1, 1, 1]], [IDENTITY], 1)
    assert set(m) == KEYS
    assert m["Covered"] == pytest.approx(1) and m["TOV"] == pytest.approx(0, abs=1e-12)
    assert m["vIoU"] == pytest.approx(1) and m["MOV"] == pytest.approx(0, abs=1e-12)
    far = state.metrics_for_boxes([[5, 5, 5, 6, 6, 7]], [IDENTITY], 1)
    assert (far["Covered"], far["MOV"], far["vIoU"]) == (0, 0, 0)
    assert far["TOV"] == pytest.approx(2.0)
    twice = state.metrics_for_boxes([[0, 0, 0, 0.5, 1, 2]], [IDENTITY], 1)
    assert twice["MOV"] == pytest.approx(1.0)
    assert state.covered_for_boxes([], [], 0) == 0.0
    inverted = state.metrics_for_boxes([[0, 0, 0, 0.5, 1, 1], [1, 1, 1, 0, 0, 0]],
                                       [IDENTITY, IDENTITY], 2)
    assert inverted["num_box"] == 2 and inverted["Covered"] == pytest.approx(0.5)


def test_point_boxes_function_and_state_agree(q):
    vertices, voxels, _, volume = L_SHAPE
    boxes = [[[x, y, z] for x in (0, 0.5) for y in (0, 0.75) for z in (0, 0.25)],
             [[0.25, 0.25, 0.25], [1, 0.25, 0.25], [0.25, 1, 0.25], [0.25, 0.25, 1]]]
    state = q.TetClippingState(vertices, voxels, volume)
    expected = state.metrics(boxes, 2)
    assert q.tet_clipping_metrics(vertices, voxels, boxes, volume, 2) == expected
    given = q.tet_clipping_metrics(vertices=vertices, voxels=voxels, box_vertices=boxes,
                                   surface_volume=volume, max_boxes=2, box_volumes=(1.0, 2.0))
    assert given["BVS"] == pytest.approx(3.0 / volume)
    assert given["box_union_volume"] == expected["box_union_volume"]
    assert state.metrics(boxes, 2, None) == expected


def test_flat_point_box_covers_nothing(q):
    vertices, voxels, _, volume = voxel_solid([(0, 0, 0)], 1.0)
    flat = [[-1, -1, 0.5], [2, -1, 0.5], [-1, 2, 0.5], [2, 2, 0.5]]
    m = q.tet_clipping_metrics(vertices, voxels, [flat], volume, 1)
    assert (m["Covered"], m["box_union_volume"], m["BVS"]) == (0.0, 0.0, 0.0)


@pytest.mark.parametrize(
    "call, message",
    [
        (lambda q, v, t: q.TetClippingState(v, t, 0.0), "surface_volume must be positive"),
        (lambda q, v, t: q.TetClippingState(v, [[0, 1, 2]], 1.0),
         "voxels must be tetrahedron index rows"),
        (lambda q, v, t: q.TetClippingState(v, [[0, 1, 2, len(v)]], 1.0),
         "voxel index is out of range"),
        (lambda q, v, t: q.TetClippingState(v, t, 1.0).metrics_for_boxes([], [], 3),
         "bounds must not be empty"),
        (lambda q, v, t: q.TetClippingState(v, t, 1.0).metrics([], 3),
         "box_vertices must not be empty"),
        (lambda q, v, t: q.TetClippingState(v, t, 1.0).metrics([v], 0),
         "box count exceeds max_boxes"),
        (lambda q, v, t: q.TetClippingState(v, t, 1.0).metrics([v], 1, [1.0, 2.0]),
         "box_volumes length does not match box count"),
        (lambda q, v, t: q.TetClippingState(v, t, 1.0).metrics([v[:3]], 1),
         "convex polyhedron needs at least 4 points"),
        (lambda q, v, t: q.TetClippingState(v, t, 1.0).covered_for_boxes([[0] * 6], [], 1),
         "rotations length must match bounds length"),
        (lambda q, v, t: q.TetClippingState(v, t, 1.0).covered_for_boxes(
            [[0] * 6], [[0.0] * 9], 1), "rotation axis has near-zero length"),
        (lambda q, v, t: q.tet_clipping_metrics(v, t, [v], -1.0, 1),
         "surface_volume must be positive"),
        (lambda q, v, t: q.tet_clipping_metrics(v, t, [], 1.0, 1),
         "box_vertices must not be empty"),
    ],
)
def test_errors(q, call, message):
    vertices, voxels, _, _ = voxel_solid([(0, 0, 0)], 1.0)
    with pytest.raises(RuntimeError) as err:
        call(q, vertices, voxels)
    assert str(err.value) == message


def test_box_volumes_that_do_not_convert(q):
    vertices, voxels, _, _ = voxel_solid([(0, 0, 0)], 1.0)
    state = q.TetClippingState(vertices, voxels, 1.0)
    with pytest.raises(RuntimeError):
        state.metrics([vertices], 1, "many")
    with pytest.raises(TypeError):
        state.metrics([vertices], -1)
