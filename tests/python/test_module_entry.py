"""Import, interpreter check, docstring and the directly bound kernels."""
import ctypes
import sys

import pytest


def test_import_docstring_and_availability(q):
    doc = q.__doc__
    assert doc and "\n" not in doc
    assert "KUBOX" in doc and "native core" in doc and "volume bridge" in doc
    assert q.native_core_available() is True
    assert q.manifold_bridge_available() is True


def test_built_for_this_interpreter(q):
    # The module loads only into the interpreter version it was built for.
    tag = "cpython-%d%d" % sys.version_info[:2]
    assert tag in q.__file__


def test_no_state_of_its_own(q):
    with pytest.raises(AttributeError):
        q.__version__  # noqa: B018


# Exported kernels stay callable from the module's dynamic symbol table.
EXPORTED = [
    "kubox_native_action_count",
    "kubox_native_incremental_average",
    "kubox_native_load_gmsh",
    "kubox_native_save_gmsh",
    "kubox_manifold_cube_volume",
    "kubox_manifold_state_new",
    "kubox_manifold_state_delete",
    "kubox_manifold_best_axis_actions_for_mask",
]


@pytest.mark.parametrize("symbol", EXPORTED)
def test_kernels_are_exported(q, symbol):
    lib = ctypes.CDLL(q.__file__)
    assert hasattr(lib, symbol)


def test_exported_kernel_is_the_bound_one(q):
    lib = ctypes.CDLL(q.__file__)
    count = lib.kubox_native_action_count
    count.restype = ctypes.c_size_t
    count.argtypes = [ctypes.c_size_t, ctypes.c_size_t]
    assert count(3, 2) == q.native_action_count(3, 2) == 39


def test_direct_kernel_bindings(q):
    assert q.native_action_count(3, 2) == 39
    assert q.native_action_count(0, 2) == 0
    assert q.native_incremental_average(2.0, 3, 6.0) == 3.0
    assert q.native_incremental_average(5.0, 0, 7.0) == 7.0
    assert q.manifold_cube_volume(1.0, 2.0, 3.0) == 6.0
    narrowed = q.manifold_cube_volume(0.1, 1.0, 1.0)
    assert narrowed != 0.1
    assert narrowed == pytest.approx(0.1, rel=1e-6)
    assert ctypes.c_float(narrowed).value == narrowed


@pytest.mark.parametrize(
    "call",
    [
        lambda q: q.native_action_count(num_bbox=3, num_action_scale=2),
        lambda q: q.native_action_count(-1, 2),
        lambda q: q.native_action_count(1.5, 2),
        lambda q: q.native_action_count(3),
        lambda q: q.native_incremental_average(previous=1.0, count=1, value=1.0),
        lambda q: q.manifold_cube_volume(1.0, 1.0),
        lambda q: q.native_bbox_volumes(None),
        lambda q: q.native_bbox_volumes("abc"),
        lambda q: q.native_discounted_reward(rewards=[1.0], gamma=0.5),
    ],
)
def test_argument_conversion_errors_are_type_errors(q, call):
    with pytest.raises(TypeError):
        call(q)
