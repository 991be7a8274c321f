"""Shared fixtures of the Python tests: the built module and a unit cube.

The tests run against the module in the build tree (PYTHONPATH points at
<build>/python; KUBOX_BUILD_DIR names the build directory).
"""
import os
import sys

import numpy as np
import pytest

_build_dir = os.environ.get("KUBOX_BUILD_DIR")
if _build_dir:
    _python_dir = os.path.join(_build_dir, "python")
    if _python_dir not in sys.path:
        sys.path.insert(0, _python_dir)

import kubox._quarn as quarn_module  # noqa: E402


@pytest.fixture(scope="session")
def q():
    return quarn_module


# Unit cube [0, 1]^3: corner c has x = bit 2, y = bit 1, z = bit 0.
CUBE_VERTICES = [
    [float((c >> 2) & 1), float((c >> 1) & 1), float(c & 1)] for c in range(8)
]

# Twelve outward-facing triangles (two per face).
CUBE_FACES = [
    [0, 1, 3], [0, 3, 2],  # x = 0
    [4, 6, 7], [4, 7, 5],  # x = 1
    [0, 4, 5], [0, 5, 1],  # y = 0
    [2, 3, 7], [2, 7, 6],  # y = 1
    [0, 2, 6], [0, 6, 4],  # z = 0
    [1, 5, 7], [1, 7, 3],  # z = 1
]

# The same cube as six tetrahedra around the diagonal 0-7.
CUBE_TETS = [
    [0, 1, 3, 7], [0, 3, 2, 7], [0, 2, 6, 7],
    [0, 6, 4, 7], [0, 4, 5, 7], [0, 5, 1, 7],
]

IDENTITY = [1.0, 0.0, 0.0, 0.0, 1.0, 0.0, 0.0, 0.0, 1.0]

# Named boxes (bounds rows of 6) used across the tests.
BOXES = {
    # the lower half of the cube
    "half": [0.0, 0.0, 0.0, 1.0, 1.0, 0.5],
    # the whole cube with a margin: covers everything
    "cover": [-0.1, -0.1, -0.1, 1.1, 1.1, 1.1],
    # a quarter column in one corner
    "corner": [0.0, 0.0, 0.0, 0.5, 0.5, 1.0],
    # flat: maximum equal to its minimum on z, so invalid
    "flat": [0.2, 0.2, 0.5, 0.8, 0.8, 0.5],
}


class Cube:
    vertices = CUBE_VERTICES
    faces = CUBE_FACES
    tets = CUBE_TETS
    identity = IDENTITY
    boxes = BOXES
    np_vertices = np.array(CUBE_VERTICES, dtype=np.float64)
    np_faces = np.array(CUBE_FACES, dtype=np.int64)
    np_tets = np.array(CUBE_TETS, dtype=np.int64)

    @staticmethod
    def rotations(n):
        return [list(IDENTITY) for _ in range(n)]


@pytest.fixture(scope="session")
def cube():
    return Cube


@pytest.fixture(scope="session")
def build_dir():
    return _build_dir
