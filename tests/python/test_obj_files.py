"""Vertex normalisation, OBJ normalisation copies, OBJ reading and writing."""
import os

import pytest

from comma_locale import build_comma_locale, run_under_comma_locale


def write(path, text, mode="w"):
    with open(path, mode, newline="") as f:
        f.write(text)
    return str(path)


def read_bytes(path):
    with open(path, "rb") as f:
        return f.read()


def test_normalize_vertices_raw(q):
    rows, stats = q.native_normalize_vertices_raw([[0, 0, 0], [2, 0, 0]], "bbox_diagonal",
                                                  "bbox", 1.0)
    assert rows == [[-0.5, 0.0, 0.0], [0.5, 0.0, 0.0]]
    assert len(stats) == 34
    assert stats[18] == 0.5 and stats[15:18] == [1.0, 0.0, 0.0]


@pytest.mark.parametrize(
    "vertices, mode, center, message",
    [
        ([], "bbox_diagonal", "bbox", "vertices must not be empty"),
        ([[1, 1, 1]], "bbox_diagonal", "bbox", "native vertex normalization failed"),
        ([[1, 1, 1], [1, 1, 1]], "unit_sphere", "mean", "native vertex normalization failed"),
        ([[0, 0, 0], [1, 0, 0]], "Unit_bbox", "bbox", "unsupported normalization mode"),
        ([[0, 0, 0], [1, 0, 0]], "unit_bbox", "centre", "unsupported normalization center"),
        ([[0, 0, 0], [1, 0]], "unit_bbox", "bbox", "vertices rows must have width 3"),
    ],
)
def test_normalize_vertices_raw_errors(q, vertices, mode, center, message):
    with pytest.raises(RuntimeError) as err:
        q.native_normalize_vertices_raw(vertices, mode, center, 1.0)
    assert str(err.value) == message


SOURCE = "# comment\nv 0 0 0 1 0 0\nvn 0 0 1\nv   2\t0 0\r\nf 1 2 1\r\n"
EXPECTED = b"# comment\nv -0.5 0 0 1 0 0\nvn 0 0 1\nv 0.5 0 0\nf 1 2 1\r\n"


def test_normalize_obj_file_keeps_other_lines(q, tmp_path):
    src = write(tmp_path / "in.obj", SOURCE)
    out = str(tmp_path / "out.obj")
    stats = q.native_normalize_obj_file(src, out, "bbox_diagonal", "bbox", 1.0)
    assert read_bytes(out) == EXPECTED
    assert list(stats) == ["before", "center", "scale", "after"]
    assert list(stats["before"]) == ["vertex_count", "bbox_min", "bbox_max", "bbox_extent",
                                     "bbox_diagonal", "bbox_center", "sphere_radius"]
    assert stats["before"]["vertex_count"] == 2 and isinstance(stats["before"]["vertex_count"], int)
    assert stats["center"] == [1.0, 0.0, 0.0] and stats["scale"] == 0.5
    assert stats["after"]["bbox_min"] == [-0.5, 0.0, 0.0]


def test_normalize_obj_file_onto_itself(q, tmp_path):
    src = write(tmp_path / "same.obj", SOURCE)
    q.native_normalize_obj_file(input_path=src, output_path=src, mode="bbox_diagonal",
                                center="bbox", target=1.0)
    assert read_bytes(src) == EXPECTED


@pytest.mark.parametrize(
    "text, message",
    [
        ("v 0 0\n", "malformed vertex line in OBJ: v 0 0"),
        ("vt 0 0\nf 1 1 1\n", "no vertices found in OBJ: {src}"),
        ("v 1 1 1\nv 1 1 1\n", "native OBJ normalization failed"),
    ],
)
def test_normalize_obj_file_errors_leave_output_untouched(q, tmp_path, text, message):
    src = write(tmp_path / "in.obj", text)
    out = write(tmp_path / "out.obj", "keep me\n")
    with pytest.raises(RuntimeError) as err:
        q.native_normalize_obj_file(src, out, "bbox_diagonal", "bbox", 1.0)
    assert str(err.value) == message.format(src=src)
    assert read_bytes(out) == b"keep me\n"


def test_obj_file_open_failures(q, tmp_path):
    missing = str(tmp_path / "missing.obj")
    src = write(tmp_path / "in.obj", SOURCE)
    bad_out = str(tmp_path / "no_dir" / "out.obj")
    cases = [
        (lambda: q.native_normalize_obj_file(missing, bad_out, "bbox_diagonal", "bbox", 1.0),
         "failed to open OBJ input: " + missing),
        (lambda: q.native_normalize_obj_file(src, bad_out, "bbox_diagonal", "bbox", 1.0),
         "failed to open OBJ output: " + bad_out),
        (lambda: q.native_normalize_obj_file(missing, bad_out, "diag", "bbox", 1.0),
         "unsupported normalization mode"),
        (lambda: q.native_load_obj_mesh(missing), "failed to open OBJ input: " + missing),
        (lambda: q.native_save_obj_mesh(bad_out, [[0, 0, 0]], []),
         "failed to open OBJ output: " + bad_out),
    ]
    for call, message in cases:
        with pytest.raises(RuntimeError) as err:
            call()
        assert str(err.value) == message
    assert not os.path.exists(bad_out)


@pytest.mark.parametrize("newline", ["\n", "\r\n"])
def test_load_obj_mesh_faces(q, tmp_path, newline):
    lines = ["o part", "v 0 0 0", "v 1 0 0 1", "v 1 1 0 0.5 0.5 0.5", "v 0 1 0", "vn 0 0 1",
             "f 1/5/7 2//3 3 4", "f -3 -2 -1", "g rest", ""]
    path = write(tmp_path / "mesh.obj", newline.join(lines))
    vertices, faces = q.native_load_obj_mesh(path)
    assert vertices == [[0, 0, 0], [1, 0, 0], [1, 1, 0], [0, 1, 0]]
    assert faces == [[0, 1, 2], [0, 2, 3], [1, 2, 3]]


@pytest.mark.parametrize(
    "text, error, message",
    [
        ("v 0 0 0\nv 1 0 0\nf 1 2\n", RuntimeError, "OBJ face has fewer than three vertices"),
        ("v 0 0 0\nf 1 0 1\n", RuntimeError, "OBJ face indices are 1-based; got 0"),
        ("f 1 2 3\nv 0 0 0\nv 1 0 0\nv 0 1 0\n", RuntimeError,
         "OBJ face vertex index out of range"),
        ("v 0 0 0\nf /2/3 1 1\n", RuntimeError, "empty OBJ face vertex index"),
        ("v 0 0\n", RuntimeError, "malformed OBJ vertex line: v 0 0"),
        ("v 0 0 0\nf a 1 1\n", ValueError, "stoll"),
        ("v 0 0 0\nf 99999999999999999999 1 1\n", IndexError, "stoll"),
        ("# nothing\n", RuntimeError, "no vertices found in OBJ: {path}"),
    ],
)
def test_load_obj_mesh_errors(q, tmp_path, text, error, message):
    path = write(tmp_path / "bad.obj", text)
    with pytest.raises(error) as err:
        q.native_load_obj_mesh(path)
    assert str(err.value) == message.format(path=path)


def test_save_obj_mesh(q, tmp_path):
    out = str(tmp_path / "saved.obj")
    assert q.native_save_obj_mesh(out, [[0.1, 0, 1e-12]], []) == 1
    assert read_bytes(out) == b"v 0.1 0 1e-12\n"
    n = q.native_save_obj_mesh(output_path=out, vertices=[[0, 0, 0], [1, 0, 0], [1.0 / 3, 1, 0]],
                               faces=[[0, 1, 2]])
    assert n == 3
    assert read_bytes(out) == b"v 0 0 0\nv 1 0 0\nv 0.333333333 1 0\nf 1 2 3\n"
    assert q.native_load_obj_mesh(out)[1] == [[0, 1, 2]]
    for vertices, faces, message in (([[0, 0, 0]], [[0, 1, 2, 3]], "faces rows must have width 3"),
                                     ([[0, 0]], [], "vertices rows must have width 3")):
        fresh = str(tmp_path / "never.obj")
        with pytest.raises(RuntimeError) as err:
            q.native_save_obj_mesh(fresh, vertices, faces)
        assert str(err.value) == message
        assert not os.path.exists(fresh)


def test_directory_output_cannot_be_opened_and_leaves_nothing_behind(q, tmp_path):
    # The target is a directory: it cannot be opened as a file, and no
    # temporary file is left beside it.
    target = tmp_path / "taken"
    target.mkdir()
    src = write(tmp_path / "in.obj", SOURCE)
    for path in (str(target), str(target) + "/"):
        for call in (lambda: q.native_save_obj_mesh(path, [[0, 0, 0]], []),
                     lambda: q.native_normalize_obj_file(src, path, "bbox_diagonal", "bbox",
                                                         1.0)):
            with pytest.raises(RuntimeError) as err:
                call()
            assert str(err.value) == "failed to open OBJ output: " + path
    assert sorted(p.name for p in tmp_path.iterdir()) == ["in.obj", "taken"]
    assert list(target.iterdir()) == []
    assert read_bytes(src) == SOURCE.encode()


_WRITE_OBJ_FILES = """
import sys
from kubox import _quarn as q
q.native_save_obj_mesh(sys.argv[1], [[0.1, -2.5, 1e-12]], [[0, 0, 0]])
q.native_normalize_obj_file(sys.argv[2], sys.argv[3], "bbox_diagonal", "bbox", 1.0)
"""


def test_numbers_keep_decimal_points_under_a_comma_locale(q, tmp_path):
    locale_dir = build_comma_locale(tmp_path / "locales")
    saved, normalized = tmp_path / "saved.obj", tmp_path / "normalized.obj"
    src = write(tmp_path / "in.obj", "v 0 0 0\nv 2 0 0\nv 2 1 0\n")
    run_under_comma_locale(locale_dir, q, _WRITE_OBJ_FILES, saved, src, normalized)
    assert read_bytes(saved) == b"v 0.1 -2.5 1e-12\nf 1 1 1\n"
    assert read_bytes(normalized) == \
        b"v -0.447213595 -0.223606798 0\nv 0.447213595 -0.223606798 0\n" \
        b"v 0.447213595 0.223606798 0\n"
