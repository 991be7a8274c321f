"""Readers of option attributes and context dictionaries, driven through a
test-only extension built beside the module."""
import os
import sys
import types

import pytest

_probe_dir = os.path.join(os.environ.get("KUBOX_BUILD_DIR", ""), "test_modules")


@pytest.fixture(scope="module")
def r():
    if not os.path.isdir(_probe_dir):
        pytest.skip("readers probe not built (KUBOX_BUILD_DIR unset)")
    sys.path.insert(0, _probe_dir)
    try:
        import kubox_readers_probe
    finally:
        sys.path.remove(_probe_dir)
    return kubox_readers_probe


class Raising:
    @property
    def broken(self):
        raise ValueError("lookup fails")


def test_attributes_absent_present_and_none(r):
    opts = types.SimpleNamespace(d=2, s=3, b=1, t=7, none=None)
    assert r.attr_double(opts, "d", 0.5) == 2.0
    assert r.attr_double(opts, "missing", 0.5) == 0.5
    assert r.attr_size(opts, "s", 9) == 3
    assert r.attr_size(opts, "missing", 9) == 9
    assert r.attr_bool(opts, "b", False) is True
    assert r.attr_bool(opts, "none", True) is False  # a present None reads false
    assert r.attr_string(opts, "t", "x") == "7"
    assert r.attr_string(opts, "none", "x") == "None"
    assert r.attr_string(opts, "missing", "x") == "x"
    # a failing attribute lookup counts as absent
    assert r.attr_double(Raising(), "broken", 1.5) == 1.5


@pytest.mark.parametrize(
    "call",
    [
        lambda r: r.attr_double(types.SimpleNamespace(v=None), "v", 0.0),
        lambda r: r.attr_size(types.SimpleNamespace(v=None), "v", 0),
        lambda r: r.attr_size(types.SimpleNamespace(v=-1), "v", 0),
        lambda r: r.attr_size(types.SimpleNamespace(v=1.5), "v", 0),
        lambda r: r.attr_double(types.SimpleNamespace(v="abc"), "v", 0.0),
        lambda r: r.context_double_or({"k": "abc"}, "k", 0.0),
    ],
)
def test_present_values_that_do_not_convert_are_cast_errors(r, call):
    with pytest.raises(RuntimeError):
        call(r)


def test_dictionaries(r):
    assert r.dict_get_object({"a": 1}, "a") == 1
    assert r.dict_get_object({"a": 1}, "b") is None
    assert r.dict_get_object({"a": None}, "a") is None
    for value in (0, 0.0, False, None, "", []):
        assert r.context_double_or({"k": value}, "k", 0.0) == 0.0
        assert r.object_truthy(value) is False
    assert r.context_double_or({}, "k", 1.0) == 1.0
    assert r.context_double_or({"k": 2.5}, "k", 0.0) == 2.5
    assert r.context_double_or({"k": 2}, "k", 0.0) == 2.0
    assert r.object_truthy([0]) is True


def test_python_errors_pass_through(r):
    class BadItem(dict):
        def __getitem__(self, key):
            raise KeyError("lookup fails")

    with pytest.raises(KeyError):
        r.dict_get_object(BadItem(a=1), "a")
    with pytest.raises(KeyError):
        r.context_double_or(BadItem(a=1), "a", 0.0)
