"""Runs every bench/bench_*.py in name order; each prints its own table."""

import pathlib
import subprocess
import sys

here = pathlib.Path(__file__).resolve().parent
status = 0
for script in sorted(here.glob("bench_*.py")):
    status |= subprocess.call([sys.executable, str(script)], cwd=here)
sys.exit(status)
