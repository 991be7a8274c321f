"""Running a short script in a fresh interpreter whose C locale writes
numbers with a decimal comma (a German locale built with localedef and
found through LOCPATH), for tests that files and keys keep decimal points
whatever locale a Python caller has switched to."""
import os
import subprocess
import sys

import pytest

_PRELUDE = """
import locale
locale.setlocale(locale.LC_ALL, "de_DE.UTF-8")
assert locale.localeconv()["decimal_point"] == ","
"""


def build_comma_locale(directory):
    """Builds the locale into directory; skips the test when impossible."""
    directory.mkdir(parents=True, exist_ok=True)
    try:
        subprocess.run(["localedef", "-i", "de_DE", "-f", "UTF-8",
                        str(directory / "de_DE.UTF-8")], capture_output=True, timeout=120)
    except (OSError, subprocess.TimeoutExpired):
        pytest.skip("localedef is not available")
    if not (directory / "de_DE.UTF-8").exists():
        pytest.skip("no locale with a decimal comma could be built")
    return directory


def run_under_comma_locale(locale_dir, module, script, *args):
    """Runs script (after switching the locale) with sys.argv[1:] = args and
    the module's package directory first on the path; returns its stdout."""
    package_root = os.path.dirname(os.path.dirname(os.path.abspath(module.__file__)))
    env = dict(os.environ, LOCPATH=str(locale_dir))
    env["PYTHONPATH"] = os.pathsep.join([package_root, env.get("PYTHONPATH", "")])
    done = subprocess.run([sys.executable, "-c", _PRELUDE + script, *map(str, args)],
                          env=env, capture_output=True, text=True, timeout=120)
    if "locale.Error" in done.stderr:
        pytest.skip("the built locale cannot be loaded")
    assert done.returncode == 0, done.stderr
    return done.stdout
