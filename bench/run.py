"""Runs every bench/bench_*.py in name order; each prints its own table.

Results files go to build/bench/ unless --update-results asks for the committed ones in
bench/results/ to be replaced. Naming scripts (e.g. `bench_peers.py`) runs only those.
"""

import argparse
import os
import pathlib
import subprocess
import sys

here = pathlib.Path(__file__).resolve().parent
parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
parser.add_argument(
    "--update-results",
    action="store_true",
    help="write results to bench/results/ (committed) instead of build/bench/",
)
parser.add_argument("scripts", nargs="*", help="scripts to run (default: every bench_*.py)")
args = parser.parse_args()
results = here / "results" if args.update_results else here.parent / "build" / "bench"
env = dict(os.environ, VELMORA_BENCH_RESULTS=str(results))
scripts = [here / s for s in args.scripts] or sorted(here.glob("bench_*.py"))
status = 0
for script in scripts:
    status |= subprocess.call([sys.executable, str(script)], cwd=here, env=env)
sys.exit(status)
