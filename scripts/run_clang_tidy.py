"""Runs clang-tidy over the project's own translation units in a build directory's
compile_commands.json (two at a time), with the checks of .clang-tidy. Prints every
finding and exits non-zero if there was any.

    python scripts/run_clang_tidy.py BUILD_DIR
"""

import json
import subprocess
import sys
from concurrent.futures import ThreadPoolExecutor
from pathlib import Path

REPO = Path(__file__).resolve().parents[1]
OWN = ("shm/", "throwslab/", "python/", "tests/cpp/", "tests/cpp_package/", "examples/cpp/")


def own_sources(build_dir: Path) -> list[str]:
    commands = json.loads((build_dir / "compile_commands.json").read_text())
    files = {str(Path(c["directory"], c["file"]).resolve()) for c in commands}
    return sorted(
        f
        for f in files
        if Path(f).is_relative_to(REPO) and Path(f).relative_to(REPO).as_posix().startswith(OWN)
    )


def tidy(build_dir: Path, source: str) -> tuple[str, int, str]:
    result = subprocess.run(
        ["clang-tidy", "--quiet", "-p", str(build_dir), source],
        stdout=subprocess.PIPE,
        stderr=subprocess.STDOUT,
        text=True,
    )
    return source, result.returncode, result.stdout


def main() -> int:
    build_dir = Path(sys.argv[1]).resolve()
    sources = own_sources(build_dir)
    failed = 0
    with ThreadPoolExecutor(max_workers=2) as pool:
        for _source, returncode, output in pool.map(lambda s: tidy(build_dir, s), sources):
            findings = [line for line in output.splitlines() if "warnings generated" not in line]
            if returncode != 0:
                failed += 1
                print("\n".join(findings))
    print(f"clang-tidy: {len(sources)} files, {failed} with findings")
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
