"""ManifoldBridgeMesh and the stateless volume functions."""
import copy
import math
import pickle

import pytest

S = 2
CP, PR = 1.0, 1.0


def corners(bounds, rotation=None):
    """The 8 world corners of a box, corner c taking the maximum on x for
    bit 2, y for bit 1 and z for bit 0."""
    r = rotation or [1, 0, 0, 0, 1, 0, 0, 0, 1]
    out = []
    for c in range(8):
        local = [bounds[3] if c & 4 else bounds[0],
                 bounds[4] if c & 2 else bounds[1],
                 bounds[5] if c & 1 else bounds[2]]
        out.append([r[a] * local[0] + r[3 + a] * local[1] + r[6 + a] * local[2]
                    for a in range(3)])
    return out


@pytest.fixture
def mesh(q, cube):
    return q.ManifoldBridgeMesh(vertices=cube.vertices, faces=cube.faces)


def test_volumes_and_empty_box_lists(mesh):
    assert mesh.volume() == pytest.approx(1.0)
    assert mesh.volume_properties() == pytest.approx(1.0, rel=1e-6)
    assert mesh.residual_volume_for_boxes([]) == mesh.volume()
    assert mesh.residual_volume_for_boxes_properties([]) == mesh.volume_properties()
    assert mesh.residual_volume_for_boxes_pair([]) == (mesh.volume(), mesh.volume_properties())
    assert mesh.residual_volume_for_box_params([], []) == mesh.volume()


def test_corner_and_parameter_forms_agree(mesh, cube):
    half, corner = cube.boxes["half"], cube.boxes["corner"]
    by_corners = mesh.residual_volume_for_boxes([corners(half), corners(corner)])
    by_params = mesh.residual_volume_for_box_params([half, corner], cube.rotations(2))
    assert by_corners == by_params == pytest.approx(0.375)
    pair = mesh.residual_volume_for_box_params_pair([half], cube.rotations(1))
    assert pair[0] == pytest.approx(0.5) and pair[1] == pytest.approx(0.5, rel=1e-6)
    assert mesh.residual_volume_for_box_params_properties([half], cube.rotations(1)) == pair[1]
    assert mesh.residual_volume_for_boxes_properties([corners(half)]) == pair[1]
    # a mirrored box (maxima below minima) is the same positive box
    mirrored = half[3:] + half[:3]
    assert mesh.residual_volume_for_box_params([mirrored], cube.rotations(1)) == pytest.approx(0.5)


def test_rotated_box(mesh):
    c, s = math.cos(math.pi / 4), math.sin(math.pi / 4)
    rotation = [c, s, 0.0, -s, c, 0.0, 0.0, 0.0, 1.0]
    bounds = [0.0, -0.5, -1.0, 2.0, 0.5, 2.0]
    by_params = mesh.residual_volume_for_box_params([bounds], [rotation])
    by_corners = mesh.residual_volume_for_boxes([corners(bounds, rotation)])
    assert by_params == pytest.approx(by_corners, abs=1e-6)
    # the rotated slab covers the band |y - x| <= 0.5*sqrt(2) of the cube
    d = 0.5 * math.sqrt(2.0)
    assert by_params == pytest.approx((1.0 - d) ** 2, abs=1e-5)


def test_covered_for_bounds(mesh, cube):
    flat = cube.boxes["flat"]
    assert mesh.covered_for_bounds([flat], cube.rotations(1), 1.0) == 0.0
    assert mesh.covered_for_bounds([cube.boxes["cover"]], cube.rotations(1), 1.0) == \
        pytest.approx(1.0)
    half = [cube.boxes["half"], flat]
    assert mesh.covered_for_bounds(half, cube.rotations(2), 1.0) == pytest.approx(0.5)
    assert mesh.covered_for_bounds(half, cube.rotations(2), 2.0, "properties") == \
        pytest.approx(0.75, rel=1e-6)
    # rotation rows beyond the bounds rows are ignored
    assert mesh.covered_for_bounds(bounds=[cube.boxes["half"]], rotations=cube.rotations(3),
                                   volume_sum=1.0) == pytest.approx(0.5)


def test_best_axis_actions(mesh, cube):
    bounds = [cube.boxes["half"], cube.boxes["corner"]]
    rotations = cube.rotations(2)
    start = -0.625
    actions, rewards = mesh.best_axis_actions_for_mask(
        bounds, rotations, [True, True], S, 0.25, 1.0, start, CP, PR, -1.0)
    assert actions[0] == 11 and rewards[0] == pytest.approx(0.4375)
    assert actions[1] >= 13 and rewards[1] > -1.0
    best = mesh.best_axis_action(bounds, rotations, -1, S, 0.25, 1.0, start, CP, PR, -1.0)
    assert best == (actions[0], rewards[0])
    only_second = mesh.best_axis_action(bounds, rotations, 1, S, 0.25, 1.0, start, CP, PR, -1.0)
    assert only_second == (actions[1], rewards[1])
    # nothing beats a high floor
    assert mesh.best_axis_action(bounds, rotations, -1, S, 0.25, 1.0, start, CP, PR, 5.0) == \
        (-1, 5.0)
    props = mesh.best_axis_action(bounds, rotations, -1, S, 0.25, 1.0, start, CP, PR, -1.0,
                                  volume_method="properties")
    assert props[0] == 11 and props[1] == pytest.approx(0.4375, rel=1e-5)


def test_greedy_refine_segment(mesh, cube):
    # A step must beat the current coverage penalty: with a light penalty
    # the half box grows twice to the full cube and then stops.
    cp = 0.1
    bounds = [cube.boxes["half"]]
    rotations = cube.rotations(1)
    start = -0.5 - 0.5 * cp
    out_bounds, out_rot, rewards, actions, last = mesh.greedy_axis_refine_segment(
        bounds, rotations, S, 0.25, 1.0, start, cp, PR, 4)
    assert actions == [11, 11] and out_bounds == [[0.0, 0.0, 0.0, 1.0, 1.0, 1.0]]
    assert rewards == pytest.approx([0.275, 0.275]) and out_rot == rotations
    assert last == pytest.approx(0.0)
    assert bounds == [cube.boxes["half"]]  # the caller's list is untouched
    assert mesh.greedy_axis_refine_segment(bounds, rotations, S, 0.25, 1.0, start, cp, PR, 0) == \
        (bounds, rotations, [], [], start)
    # with the full penalty no step beats the current penalty
    assert mesh.greedy_axis_refine_segment(bounds, rotations, S, 0.25, 1.0, -1.0, CP, PR, 4)[3] \
        == []
    with pytest.raises(TypeError):
        mesh.greedy_axis_refine_segment(bounds, rotations, S, 0.25, 1.0, start, cp, PR, 1,
                                        volume_method="mesh")


@pytest.mark.parametrize("volume_sum", [0.0, -1.0])
@pytest.mark.parametrize(
    "call",
    [
        lambda m, c, v: m.covered_for_bounds([c.boxes["half"]], c.rotations(1), v, "nope"),
        lambda m, c, v: m.best_axis_actions_for_mask(
            [c.boxes["half"]], c.rotations(1), [True], S, 0.25, v, 0.0, CP, PR, -1.0),
        lambda m, c, v: m.best_axis_action(
            [c.boxes["half"]], c.rotations(1), -1, S, 0.25, v, 0.0, CP, PR, -1.0),
        lambda m, c, v: m.greedy_axis_refine_segment(
            [c.boxes["half"]], c.rotations(1), S, 0.25, v, 0.0, CP, PR, 3),
    ],
    ids=["covered", "mask", "best", "greedy"],
)
def test_volume_sum_must_be_positive(mesh, cube, call, volume_sum):
    with pytest.raises(RuntimeError) as info:
        call(mesh, cube, volume_sum)
    assert str(info.value) == "volume_sum must be positive"


def test_nan_volume_sum_passes_the_positivity_test(mesh, cube):
    result = mesh.best_axis_action([cube.boxes["half"]], cube.rotations(1), -1, S, 0.25,
                                   math.nan, 0.0, CP, PR, -1.0)
    assert result == (-1, -1.0)


@pytest.mark.parametrize(
    "call, message",
    [
        (lambda m, c: m.residual_volume_for_boxes([corners(c.boxes["half"])[:7]]),
         "each bridge box must contain exactly 8 vertices"),
        (lambda m, c: m.residual_volume_for_boxes([[[0, 0]] + corners(c.boxes["half"])[1:]]),
         "bridge box vertices must be [x, y, z] rows"),
        (lambda m, c: m.residual_volume_for_boxes_pair([[[0, 0, 0]] * 9]),
         "each bridge box must contain exactly 8 vertices"),
        (lambda m, c: m.residual_volume_for_box_params([c.boxes["half"]], []),
         "bounds and rotations must have the same length"),
        (lambda m, c: m.residual_volume_for_box_params([[0.0] * 5], c.rotations(1)),
         "bounds rows must have width 6"),
        (lambda m, c: m.residual_volume_for_box_params_pair([c.boxes["half"]], [[1.0] * 8]),
         "rotations rows must have width 9"),
        (lambda m, c: m.covered_for_bounds([c.boxes["half"]], [[1.0] * 8], 1.0),
         "invalid bridge bbox params"),
        (lambda m, c: m.covered_for_bounds([c.boxes["half"]] * 2, c.rotations(1), 1.0),
         "invalid bridge bbox params"),
        (lambda m, c: m.covered_for_bounds([c.boxes["half"]], c.rotations(1), 1.0, "Mesh"),
         "volume_method must be 'mesh' or 'properties'"),
        (lambda m, c: m.best_axis_action([c.boxes["half"]], c.rotations(1), 1, S, 0.25, 1.0,
                                         0.0, CP, PR, -1.0),
         "bbox_idx is out of range"),
        (lambda m, c: m.best_axis_action([], [], 0, S, 0.25, 1.0, 0.0, CP, PR, -1.0),
         "bbox_idx is out of range"),
        (lambda m, c: m.best_axis_actions_for_mask([c.boxes["half"]], c.rotations(1), [True], 3,
                                                   0.25, 1.0, 0.0, CP, PR, -1.0),
         "native action-scale generation failed"),
        (lambda m, c: m.best_axis_actions_for_mask([c.boxes["half"]], c.rotations(1), [], S,
                                                   0.25, 1.0, 0.0, CP, PR, -1.0),
         "bounds, rotations, and bbox_mask must have the same length"),
        (lambda m, c: m.best_axis_actions_for_mask([c.boxes["half"]], c.rotations(1), [True], S,
                                                   0.25, 1.0, 0.0, CP, PR, -1.0, "volume"),
         "volume_method must be 'mesh' or 'properties'"),
        (lambda m, c: m.greedy_axis_refine_segment([], [], S, 0.25, 1.0, 0.0, CP, PR, 1),
         "native bbox total-volume calculation failed"),
    ],
)
def test_failures(mesh, cube, call, message):
    with pytest.raises(RuntimeError) as info:
        call(mesh, cube)
    assert str(info.value) == message


@pytest.mark.parametrize(
    "faces",
    [
        "out-of-range",
        "beyond-32-bits",
        "open",
    ],
)
def test_refused_shapes(q, cube, faces):
    rows = [list(f) for f in cube.faces]
    if faces == "out-of-range":
        rows[0] = [0, 1, 8]
    elif faces == "beyond-32-bits":
        rows[0] = [0, 1, (1 << 32) + 3]
    else:
        rows = rows[1:]
    with pytest.raises(RuntimeError) as info:
        q.ManifoldBridgeMesh(cube.vertices, rows)
    assert str(info.value) == "Manifold bridge mesh construction failed"
    assert math.isnan(q.manifold_mesh_volume(cube.vertices, rows))
    assert math.isnan(q.manifold_axis_box_intersection_volume(cube.vertices, rows,
                                                              cube.boxes["half"]))


def test_stateless_functions(q, cube):
    assert q.manifold_mesh_volume(cube.vertices, cube.faces) == pytest.approx(1.0)
    assert q.manifold_mesh_volume(cube.np_vertices, cube.np_faces) == pytest.approx(1.0)
    assert q.manifold_axis_box_intersection_volume(
        cube.vertices, cube.faces, cube.boxes["half"]) == pytest.approx(0.5)
    assert q.manifold_axis_box_intersection_volume(
        cube.vertices, cube.faces, [0.5, 0.5, 0.5, 2.0, 2.0, 2.0]) == pytest.approx(0.125)


@pytest.mark.parametrize(
    "call, message",
    [
        (lambda q, c: q.ManifoldBridgeMesh([[0.0, 0.0]], c.faces), "vertices rows must have width 3"),
        (lambda q, c: q.ManifoldBridgeMesh(c.vertices, [[0, 1]]), "faces rows must have width 3"),
        (lambda q, c: q.manifold_mesh_volume(c.vertices, [[0, 1, 2, 3]]),
         "faces rows must have width 3"),
        # the bounds length is tested first
        (lambda q, c: q.manifold_axis_box_intersection_volume([[0.0]], [[0]], [0.0] * 5),
         "bounds must have length 6"),
        (lambda q, c: q.manifold_axis_box_intersection_volume([[0.0]], c.faces, [0.0] * 6),
         "vertices rows must have width 3"),
    ],
)
def test_stateless_failures(q, cube, call, message):
    with pytest.raises(RuntimeError) as info:
        call(q, cube)
    assert str(info.value) == message


def test_binding_forms(q, mesh, cube):
    half = [cube.boxes["half"]]
    for call in (
        lambda: mesh.residual_volume_for_boxes(box_vertices=[]),
        lambda: mesh.residual_volume_for_box_params(bounds=half, rotations=cube.rotations(1)),
        lambda: q.manifold_mesh_volume(vertices=cube.vertices, faces=cube.faces),
        lambda: copy.copy(mesh),
        lambda: pickle.dumps(mesh),
    ):
        with pytest.raises(TypeError):
            call()
    # bbox_idx is signed here
    assert mesh.best_axis_action(bounds=half, rotations=cube.rotations(1), bbox_idx=-1,
                                 num_action_scale=S, action_unit=0.25, volume_sum=1.0,
                                 last_bbox_score=-1.0, cover_penalty=CP, pen_rate=PR,
                                 initial_best=-1.0)[0] == 11
