"""Installing a build: the program and the Python package land under a
prefix (directly, or staged under DESTDIR) and work from there with nothing
of the build tree on any search path."""
import os
import shutil
import subprocess
import sys

import pytest


def cmake_cache_value(build_dir, name):
    with open(os.path.join(build_dir, "CMakeCache.txt"), encoding="utf-8") as cache:
        for line in cache:
            key, _, value = line.rstrip("\n").partition("=")
            if key.split(":")[0] == name:
                return value
    raise AssertionError(f"{name} is not in the CMake cache of {build_dir}")


def clean_environment(**extra):
    """The caller's environment without any route back into the build tree."""
    env = {k: v for k, v in os.environ.items()
           if k not in ("PYTHONPATH", "KUBOX_BUILD_DIR", "DESTDIR")}
    env.update(extra)
    return env


def elf_search_paths(path):
    """RPATH and RUNPATH entries of an ELF file, as readelf shows them."""
    dynamic = subprocess.run(["readelf", "-d", path], capture_output=True, text=True, check=True)
    return [line for line in dynamic.stdout.splitlines() if "RPATH" in line or "RUNPATH" in line]


# (case, install command arguments after the build dir, DESTDIR or None,
#  prefix as the installed files see it)
INSTALL_CASES = [
    ("prefix", ["--prefix", "{tmp}/opt/kubox"], None, "{tmp}/opt/kubox"),
    ("destdir", ["--prefix", "/usr/local"], "{tmp}/stage", "{tmp}/stage/usr/local"),
]


@pytest.mark.parametrize("case,args,destdir,root", INSTALL_CASES, ids=[c[0] for c in INSTALL_CASES])
def test_installed_program_and_package_run_without_the_build_tree(
        build_dir, tmp_path, case, args, destdir, root):
    if not build_dir:
        pytest.skip("KUBOX_BUILD_DIR names no build directory")
    tmp = str(tmp_path)
    extra = {"DESTDIR": destdir.format(tmp=tmp)} if destdir else {}
    subprocess.run(["cmake", "--install", build_dir] + [a.format(tmp=tmp) for a in args],
                   env=clean_environment(**extra), check=True, capture_output=True)
    root = root.format(tmp=tmp)

    program = os.path.join(root, "bin", "kubox-quarn-native")
    help_run = subprocess.run([program, "--help"], capture_output=True, text=True, cwd=tmp)
    assert help_run.returncode == 0, help_run.stderr
    assert help_run.stdout.splitlines()[0] == "kubox-quarn-native commands:"
    assert not os.path.exists(os.path.join(root, "bin", "standin-ftetwild"))

    package_root = os.path.join(root, cmake_cache_value(build_dir, "KUBOX_PYTHON_INSTALL_DIR"))
    probe = ("import kubox, kubox._quarn as q\n"
             "print(kubox.__file__)\nprint(q.__file__)\n"
             "print(q.native_action_count(3, 2))\n")
    imported = subprocess.run([sys.executable, "-s", "-c", probe], capture_output=True, text=True,
                              cwd=tmp, env=clean_environment(PYTHONPATH=package_root))
    assert imported.returncode == 0, imported.stderr
    package_file, module_file, action_count = imported.stdout.splitlines()
    for loaded in (package_file, module_file):
        assert loaded.startswith(os.path.join(package_root, "kubox") + os.sep)
    assert action_count == "39"

    if shutil.which("readelf") is None:
        pytest.skip("readelf is not available to inspect the installed files")
    build_root = os.path.realpath(build_dir)
    for installed in (program, module_file):
        for entry in elf_search_paths(installed):
            assert build_root not in entry, f"{installed} searches the build tree: {entry}"


def test_package_directory_is_searched_by_the_interpreter_for_usr_local(build_dir):
    if not build_dir:
        pytest.skip("KUBOX_BUILD_DIR names no build directory")
    package_dir = cmake_cache_value(build_dir, "KUBOX_PYTHON_INSTALL_DIR")
    if os.path.isabs(package_dir):
        pytest.skip("the package directory was set to an absolute path")
    searched = subprocess.run(
        [sys.executable, "-s", "-c", "import sys; print('\\n'.join(sys.path))"],
        capture_output=True, text=True, check=True, env=clean_environment()).stdout.splitlines()
    assert os.path.join("/usr/local", package_dir) in searched
