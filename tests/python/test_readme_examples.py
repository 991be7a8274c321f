"""The Python examples of README.md, run as they stand.

Every code block marked `<!-- readme-example -->` is executed in a fresh
interpreter in an empty directory, and what it prints must equal the block
marked `<!-- readme-output -->` that follows it.  An example marked
`<!-- readme-example: needs runs/chair -->` reads the work directory of the
README's pipeline walkthrough, which is made first with the stand-in tools.
"""
import os
import re
import subprocess
import sys
from pathlib import Path

import pytest

REPO = Path(__file__).resolve().parents[2]
README = REPO / "README.md"

EXAMPLE_MARK = re.compile(r"^<!-- readme-example(?:: needs (?P<needs>\S+))? -->$")
OUTPUT_MARK = "<!-- readme-output -->"


def fenced_block(lines, start, language):
    """Text of the fenced block opening at lines[start] with ```language."""
    if start >= len(lines) or lines[start].strip() != "```" + language:
        raise AssertionError(f"README line {start + 1}: expected a ```{language} block")
    end = start + 1
    while end < len(lines) and lines[end].strip() != "```":
        end += 1
    if end == len(lines):
        raise AssertionError(f"README line {start + 1}: unterminated block")
    return "\n".join(lines[start + 1:end]) + "\n", end


def readme_examples():
    """(line number, needs, code, expected output) of every marked example."""
    lines = README.read_text(encoding="utf-8").splitlines()
    examples = []
    i = 0
    while i < len(lines):
        mark = EXAMPLE_MARK.match(lines[i].strip())
        if mark is None:
            i += 1
            continue
        code, end = fenced_block(lines, i + 1, "python")
        j = end + 1
        while j < len(lines) and lines[j].strip() != OUTPUT_MARK:
            if EXAMPLE_MARK.match(lines[j].strip()):
                raise AssertionError(f"README example at line {i + 1} has no output block")
            j += 1
        if j == len(lines):
            raise AssertionError(f"README example at line {i + 1} has no output block")
        expected, end = fenced_block(lines, j + 1, "text")
        examples.append((i + 1, mark.group("needs"), code, expected))
        i = end + 1
    return examples


EXAMPLES = readme_examples()


def test_readme_has_the_module_examples():
    # The ManifoldState, engine and callback-search examples, and the look
    # at a pipeline result.
    assert len(EXAMPLES) >= 4
    assert sum(1 for _, needs, _, _ in EXAMPLES if needs is None) >= 3


def package_root(q):
    return str(Path(q.__file__).resolve().parent.parent)


def make_chair_work_dir(build_dir, cwd):
    if not build_dir:
        pytest.skip("KUBOX_BUILD_DIR names no build directory with the program and stand-ins")
    bin_dir = Path(build_dir) / "bin"
    run = subprocess.run(
        [str(bin_dir / "kubox-quarn-native"), "run-pipeline",
         "--input", str(REPO / "samples" / "chair.obj"), "--work_dir", "runs/chair",
         "--manifoldplus_bin", str(bin_dir / "standin-manifoldplus"),
         "--ftetwild_bin", str(bin_dir / "standin-ftetwild"),
         "--coacd_bin", str(bin_dir / "standin-coacd")],
        cwd=cwd, capture_output=True, text=True)
    assert run.returncode == 0, run.stderr


@pytest.mark.parametrize("line,needs,code,expected", EXAMPLES,
                         ids=[f"README line {e[0]}" for e in EXAMPLES])
def test_readme_example_prints_what_the_readme_shows(q, build_dir, tmp_path, line, needs, code,
                                                     expected):
    if needs == "runs/chair":
        make_chair_work_dir(build_dir, tmp_path)
    elif needs is not None:
        raise AssertionError(f"README line {line}: unknown prerequisite {needs}")
    env = {k: v for k, v in os.environ.items() if k != "PYTHONPATH"}
    env["PYTHONPATH"] = package_root(q)
    run = subprocess.run([sys.executable, "-c", code], cwd=tmp_path, env=env,
                         capture_output=True, text=True, timeout=300)
    assert run.returncode == 0, f"README example at line {line} failed:\n{run.stderr}"
    assert run.stdout.rstrip() == expected.rstrip()
