"""The shipped stubs type user code as written: every example and every Python block of
the README and of docs/ passes mypy --strict and pyright in strict mode, so a stub that
says `object` where the code returns a typed value (a `with` target, an awaitable, an
array) fails here."""

import json
import pathlib
import re
import shutil
import subprocess
import sys

import pytest

REPOSITORY = pathlib.Path(__file__).resolve().parent.parent
EXAMPLES = REPOSITORY / "examples"
# The bridge demo drives the bridge tests' host helper (tests/bridge), which is not typed;
# the plain Zenoh subscriber shows a program without velmora, on Zenoh's and lz4's own
# (partial) stubs.
UNTYPED_EXAMPLES = {"bridge_demo.py", "zenoh_plain_subscriber.py"}
BLOCK = re.compile(r"^```python\n(.*?)^```", re.M | re.S)


def documents():
    return [REPOSITORY / "README.md", *sorted((REPOSITORY / "docs").rglob("*.md"))]


def python_blocks(document: pathlib.Path) -> list[str]:
    return BLOCK.findall(document.read_text())


@pytest.fixture(scope="module")
def checked_files(tmp_path_factory):
    """The examples, and each documentation block as a file of its own named after its place."""
    blocks = tmp_path_factory.mktemp("blocks")
    files = [p for p in sorted(EXAMPLES.glob("*.py")) if p.name not in UNTYPED_EXAMPLES]
    for document in documents():
        stem = re.sub(r"\W", "_", str(document.relative_to(REPOSITORY)).removesuffix(".md"))
        for i, code in enumerate(python_blocks(document), 1):
            path = blocks / f"{stem}_block_{i}.py"
            path.write_text(code)
            files.append(path)
    return files


def tool(name):
    found = shutil.which(name, path=str(pathlib.Path(sys.executable).parent))
    if found is None:
        pytest.fail(f"{name} is not installed (scripts/setup.sh installs it)")
    return found


def test_documentation_has_python_blocks():
    assert len(python_blocks(REPOSITORY / "README.md")) >= 3


# mypy's own cache for this check, kept between runs: rebuilding its picture of NumPy's
# and the standard library's stubs from scratch was most of the check's 20 s. The
# cache follows every file it read by size, time and content, and the blocks are
# written afresh each run, so a changed stub or example is checked again.
MYPY_CACHE = REPOSITORY / "build" / f"typecheck-mypy-cache-{sys.version_info.major}.{sys.version_info.minor}"


def test_mypy_strict_passes(checked_files):
    done = subprocess.run(
        [
            tool("mypy"),
            "--strict",
            "--cache-dir",
            str(MYPY_CACHE),
            *map(str, checked_files),
        ],
        capture_output=True,
        text=True,
        cwd=EXAMPLES,
        timeout=600,
    )
    assert done.returncode == 0, done.stdout + done.stderr


def test_pyright_strict_passes(checked_files, tmp_path):
    config = tmp_path / "pyrightconfig.json"
    config.write_text(
        json.dumps(
            {
                "typeCheckingMode": "strict",
                "pythonVersion": f"{sys.version_info.major}.{sys.version_info.minor}",
                "extraPaths": [str(EXAMPLES)],
            }
        )
    )
    done = subprocess.run(
        [tool("pyright"), "--pythonpath", sys.executable, "-p", str(config), *map(str, checked_files)],
        capture_output=True,
        text=True,
        timeout=600,
    )
    assert done.returncode == 0, done.stdout + done.stderr
