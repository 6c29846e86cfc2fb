"""Running the C++ tool chain from tests: the .venv's cmake and ninja first on PATH,
and nothing preloaded (a sanitized test run preloads its run time into Python, which
compilers and build tools must not inherit)."""

import fcntl
import os
import subprocess
import sys
from pathlib import Path

REPO = Path(__file__).resolve().parents[1]


def tool_env(**extra: str) -> dict:
    """The .venv's tools when there is one (the build directories were configured with
    them, whichever interpreter runs the tests), else those beside this interpreter."""
    preloaded = ("LD_PRELOAD", "ASAN_OPTIONS", "UBSAN_OPTIONS")
    env = {k: v for k, v in os.environ.items() if k not in preloaded}
    venv = REPO / ".venv" / "bin"
    tools = venv if (venv / "cmake").exists() else Path(sys.executable).parent
    env["PATH"] = f"{tools}{os.pathsep}{env.get('PATH', '')}"
    env.update(extra)
    return env


def run_tool(*command, cwd=None, env=None, timeout: float = 900.0) -> str:
    """Runs a build command; fails with its whole output when it does."""
    result = subprocess.run(
        [str(c) for c in command],
        cwd=cwd,
        env=env or tool_env(),
        stdout=subprocess.PIPE,
        stderr=subprocess.STDOUT,
        text=True,
        timeout=timeout,
    )
    if result.returncode != 0:
        shown = " ".join(map(str, command))
        raise AssertionError(f"{shown} exited with {result.returncode}:\n{result.stdout}")
    return result.stdout


def build_examples(*targets: str) -> Path:
    """The C++ examples named (velmora_example_<name>) of the C++ build this run belongs
    to (the sanitized one under sanitizers), brought up to date; returns their directory."""
    preset = "asan" if os.environ.get("VELMORA_SANITIZED") else "cpp"
    env = tool_env()
    build = REPO / "build" / preset
    build.mkdir(parents=True, exist_ok=True)
    # Test workers of one run may bring the same build directory up to date at once;
    # two configures there overwrite each other's files half-written, and two ninjas
    # each other's logs. One at a time, then.
    with open(build.parent / f".{preset}.lock", "w") as lock:
        fcntl.flock(lock, fcntl.LOCK_EX)
        run_tool("cmake", "--preset", preset, cwd=REPO, env=env)
        run_tool(
            "cmake",
            "--build",
            "--preset",
            preset,
            "--target",
            *(f"velmora_example_{t}" for t in targets),
            cwd=REPO,
            env=env,
        )
    return build / "examples" / "cpp"
