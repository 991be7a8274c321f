"""NativeKuboxEngine exports: box directories, single OBJ files, and the box
parameter file read back by the command-line program."""
import json
import math
import os
import subprocess
import sys

import pytest

from native_engine_support import IDENTITY, GridMesh, program_path

GRID = GridMesh(2, 2, 2, cell=(0.5, 0.5, 0.5))
# Rows y, z, x: local (a, b, c) is world (c, a, b).
YZX = [0.0, 1.0, 0.0, 0.0, 0.0, 1.0, 1.0, 0.0, 0.0]


def _obj_lines(path):
    with open(path) as handle:
        return handle.read().splitlines()


def test_box_directory_files(tmp_path):
    engine = GRID.engine([[0.1, 0.0, 0.0, 2.0, 1.0, 1.0], [0.0, 0.0, 0.0, 1.0, 2.0, 3.0]],
                         [IDENTITY, YZX])
    out = tmp_path / "boxes"
    assert engine.export_bbox_dir(str(out)) == 2
    assert sorted(os.listdir(out)) == ["bbox0.obj", "bbox1.obj", "bbox_params.json"]
    text = (out / "bbox_params.json").read_text()
    assert text == (
        '{\n'
        '  "schema_version": 1,\n'
        '  "source": "kubox._quarn.NativeKuboxEngine",\n'
        '  "boxes": [\n'
        '    {"index": 0, "bounds": [0.10000000000000001,0,0,2,1,1], '
        '"rotation": [1,0,0,0,1,0,0,0,1]},\n'
        '    {"index": 1, "bounds": [0,0,0,1,2,3], "rotation": [0,1,0,0,0,1,1,0,0]}\n'
        '  ]\n'
        '}\n')
    assert len(json.loads(text)["boxes"]) == 2
    lines = _obj_lines(out / "bbox1.obj")
    assert lines[0] == "o bbox_1"
    vertices = [[float(v) for v in line.split()[1:]] for line in lines[1:9]]
    # corner 7 is the local maximum (1, 2, 3): world (3, 1, 2)
    assert vertices[0] == [0.0, 0.0, 0.0] and vertices[7] == [3.0, 1.0, 2.0]
    assert lines[9:] == ["f %d %d %d" % (a + 1, b + 1, c + 1) for a, b, c in (
        (0, 2, 3), (0, 3, 1), (4, 5, 7), (4, 7, 6), (0, 1, 5), (0, 5, 4),
        (2, 6, 7), (2, 7, 3), (0, 4, 6), (0, 6, 2), (1, 3, 7), (1, 7, 5))]


@pytest.mark.parametrize("directory", ["out/a/b", "out/a/b/"])
def test_box_directory_is_created_with_its_parents(tmp_path, monkeypatch, directory):
    monkeypatch.chdir(tmp_path)
    assert GRID.engine([[0, 0, 0, 1, 1, 1]]).export_bbox_dir(directory) == 1
    assert sorted(os.listdir(tmp_path / "out" / "a" / "b")) == ["bbox0.obj", "bbox_params.json"]


def test_empty_directory_means_the_working_directory(tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)
    GRID.engine([[0, 0, 0, 1, 1, 1]]).export_bbox_dir("")
    assert sorted(os.listdir(tmp_path)) == ["bbox0.obj", "bbox_params.json"]


def test_single_obj_file_numbers_vertices_across_boxes(tmp_path):
    boxes = [[i, 0, 0, i + 1, 1, 1] for i in range(3)]
    path = tmp_path / "all.obj"
    assert GRID.engine(boxes).export_obj(str(path)) == 3
    lines = _obj_lines(path)
    assert [line for line in lines if line.startswith("o ")] == ["o bbox_0", "o bbox_1", "o bbox_2"]
    assert sum(line.startswith("v ") for line in lines) == 24
    faces = [line for line in lines if line.startswith("f ")]
    assert len(faces) == 36 and faces[24] == "f 17 19 20"
    assert lines[lines.index("o bbox_2") + 8] == "v 3 1 1"


@pytest.mark.parametrize("bad", [math.nan, math.inf])
def test_non_finite_boxes_are_refused_before_anything_is_written(tmp_path, bad):
    engine = GRID.engine([[0, 0, 0, 1, 1, 1], [0, 0, 0, bad, 1, 1]])
    with pytest.raises(RuntimeError, match="box 1 has a value that is not finite"):
        engine.export_bbox_dir(str(tmp_path / "new"))
    assert not (tmp_path / "new").exists()
    old = tmp_path / "old.obj"
    old.write_text("previous\n")
    with pytest.raises(RuntimeError, match="box 1 has a value that is not finite"):
        engine.export_obj(str(old))
    assert old.read_text() == "previous\n"


def test_write_failures_name_the_file_and_leave_no_partial_file(tmp_path):
    engine = GRID.engine([[0, 0, 0, 1, 1, 1]])
    blocker = tmp_path / "plain"
    blocker.write_text("x")
    with pytest.raises(RuntimeError, match="^failed to open native bbox OBJ output: "):
        engine.export_bbox_dir(str(blocker))
    with pytest.raises(RuntimeError, match="^failed to open native KUBOX OBJ output: "):
        engine.export_obj(str(tmp_path / "missing" / "all.obj"))
    # The parameter file cannot replace a directory of its name: the box
    # files already written stay, and no temporary file is left behind.
    out = tmp_path / "out"
    (out / "bbox_params.json").mkdir(parents=True)
    with pytest.raises(RuntimeError, match="^failed to open native bbox params output: "):
        engine.export_bbox_dir(str(out))
    assert sorted(os.listdir(out)) == ["bbox0.obj", "bbox_params.json"]


def test_export_replaces_a_previous_export_whole(tmp_path):
    out = tmp_path / "boxes"
    GRID.engine([[0, 0, 0, 1, 1, 1]]).export_bbox_dir(str(out))
    GRID.engine([[0, 0, 0, 0.5, 0.5, 0.5]]).export_bbox_dir(str(out))
    assert json.loads((out / "bbox_params.json").read_text())["boxes"][0]["bounds"] == [
        0, 0, 0, 0.5, 0.5, 0.5]
    assert "v 0.5 0.5 0.5" in _obj_lines(out / "bbox0.obj")


@pytest.mark.parametrize("command, options", [
    ("refine", []),
    ("mcts", ["--mcts_iter", "5", "--mcts_max_step", "3"]),
])
def test_program_reads_the_exported_box_directory(build_dir, tmp_path, command, options):
    if not build_dir:
        pytest.skip("KUBOX_BUILD_DIR is not set")
    program = program_path(build_dir)
    mesh = GRID.write_gmsh(str(tmp_path / "grid.msh"))
    engine = GRID.engine([[0.1, 0.1, 0.1, 0.6, 0.6, 0.6], [0.4, 0.4, 0.4, 0.9, 0.9, 0.9]])
    engine.run_refine(3, 1.0)
    engine.export_bbox_dir(str(tmp_path / "module_boxes"))
    out = tmp_path / "program_boxes"
    done = subprocess.run(
        [program, command, "--msh", mesh,
         "--bbox_params", str(tmp_path / "module_boxes" / "bbox_params.json"),
         "--output_dir", str(out)] + options,
        capture_output=True, text=True, timeout=300)
    assert done.returncode == 0, done.stderr
    line = json.loads(done.stdout)
    assert line["status"] == "success" and line["command"] == command
    written = json.loads((out / "bbox_params.json").read_text())
    assert [box["index"] for box in written["boxes"]] == [0, 1]
    assert sorted(os.listdir(out))[:2] == ["bbox0.obj", "bbox1.obj"]


def test_program_reads_rotated_boxes_back_exactly(build_dir, tmp_path):
    """Bounds and rotations written with 17 digits come back bit for bit,
    and the program places the box corners where the module did."""
    if not build_dir:
        pytest.skip("KUBOX_BUILD_DIR is not set")
    h = math.sqrt(0.5)
    turned = [h, h, 0.0, -h, h, 0.0, 0.0, 0.0, 1.0]
    bounds = [[0.1, -0.3, 0.1, 0.8, 0.3, 0.9], [0.05, 0.05, 0.05, 0.5, 0.5, 1.0 / 3.0]]
    engine = GRID.engine(bounds, [turned, YZX])
    module_dir = tmp_path / "module_boxes"
    engine.export_bbox_dir(str(module_dir))
    out = tmp_path / "program_boxes"
    done = subprocess.run(
        [program_path(build_dir), "refine", "--msh", GRID.write_gmsh(str(tmp_path / "grid.msh")),
         "--bbox_params", str(module_dir / "bbox_params.json"), "--output_dir", str(out),
         "--max_step", "0"],
        capture_output=True, text=True, timeout=300)
    assert done.returncode == 0, done.stderr
    written = json.loads((out / "bbox_params.json").read_text())["boxes"]
    assert [box["bounds"] for box in written] == bounds
    assert [box["rotation"] for box in written] == [turned, YZX]
    for i in range(2):
        ours = [[float(v) for v in line.split()[1:]]
                for line in _obj_lines(module_dir / ("bbox%d.obj" % i)) if line.startswith("v ")]
        theirs = [[float(v) for v in line.split()[1:]]
                  for line in _obj_lines(out / ("bbox%d.obj" % i)) if line.startswith("v ")]
        assert ours == [pytest.approx(row, abs=1e-6) for row in theirs]


@pytest.fixture(scope="module")
def comma_locale_dir(tmp_path_factory):
    """A directory holding a compiled locale whose decimal separator is a
    comma (glibc finds it through LOCPATH); skips when none can be built."""
    where = tmp_path_factory.mktemp("locales")
    try:
        subprocess.run(["localedef", "-i", "de_DE", "-f", "UTF-8", str(where / "de_DE.UTF-8")],
                       capture_output=True, timeout=120)
    except (OSError, subprocess.TimeoutExpired):
        pytest.skip("localedef is not available")
    if not (where / "de_DE.UTF-8").exists():
        pytest.skip("no locale with a decimal comma could be built")
    return where


_EXPORT_UNDER_COMMA_LOCALE = """
import locale, sys
locale.setlocale(locale.LC_ALL, "de_DE.UTF-8")
assert locale.localeconv()["decimal_point"] == ","
sys.path[:0] = sys.argv[1:3]
from native_engine_support import GridMesh
engine = GridMesh(1, 1, 1).engine([[0.1, 0.0, 0.0, 1.0, 1.0, 2.5]])
engine.export_bbox_dir(sys.argv[3])
engine.export_obj(sys.argv[4])
"""


def test_exports_ignore_the_callers_numeric_locale(q, comma_locale_dir, tmp_path):
    """A Python caller may switch the process to a locale with a decimal
    comma; the files must still be written with decimal points."""
    env = dict(os.environ, LOCPATH=str(comma_locale_dir))
    out = tmp_path / "boxes"
    done = subprocess.run(
        [sys.executable, "-c", _EXPORT_UNDER_COMMA_LOCALE,
         os.path.dirname(os.path.dirname(os.path.abspath(q.__file__))),
         os.path.dirname(os.path.abspath(__file__)), str(out), str(tmp_path / "all.obj")],
        env=env, capture_output=True, text=True, timeout=120)
    if "locale.Error" in done.stderr:
        pytest.skip("the built locale cannot be loaded")
    assert done.returncode == 0, done.stderr
    boxes = json.loads((out / "bbox_params.json").read_text())["boxes"]
    assert boxes[0]["bounds"] == [0.1, 0.0, 0.0, 1.0, 1.0, 2.5]
    for path in (out / "bbox0.obj", tmp_path / "all.obj"):
        assert "v 0.1 0 2.5" in _obj_lines(path)
