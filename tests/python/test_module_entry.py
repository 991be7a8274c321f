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
