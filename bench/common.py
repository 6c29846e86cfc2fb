"""Shared measuring tools for the benchmarks.

Every figure is a median of several repetitions, and every table shows ratios to a
floor measured in the same run, because absolute times on a shared machine say little.
"""

import os
import statistics
import time
from typing import Callable, Iterable, Sequence

import velmora_py

REPEATS = 7


def per_call_ns(fn: Callable[[], object], calls: int = 20000, repeats: int = REPEATS) -> float:
    """Median over `repeats` runs of the mean cost of one call of fn, in nanoseconds."""
    samples = []
    for _ in range(repeats):
        start = time.perf_counter_ns()
        for _ in range(calls):
            fn()
        samples.append((time.perf_counter_ns() - start) / calls)
    return statistics.median(samples)


def per_run_ns(fn: Callable[[], object], repeats: int = REPEATS) -> float:
    """Median wall time of one call of fn, in nanoseconds (for bulk operations)."""
    samples = []
    for _ in range(repeats):
        start = time.perf_counter_ns()
        fn()
        samples.append(time.perf_counter_ns() - start)
    return statistics.median(samples)


def crossing_floor_ns() -> float:
    """Cost of one call into the module that does nothing but read the clock."""
    return per_call_ns(velmora_py.monotonic_now_ns)


def syscall_floor_ns() -> float:
    """Cost of one Python call that makes one system call."""
    return per_call_ns(os.getppid)


def print_table(title: str, header: Sequence[str], rows: Iterable[Sequence[object]]) -> None:
    rows = [[_cell(c) for c in row] for row in rows]
    widths = [max(len(h), *(len(r[i]) for r in rows)) for i, h in enumerate(header)]
    print(f"\n{title}")
    print("  ".join(h.ljust(w) for h, w in zip(header, widths)))
    print("  ".join("-" * w for w in widths))
    for row in rows:
        print("  ".join(c.ljust(w) for c, w in zip(row, widths)))


def _cell(value: object) -> str:
    if isinstance(value, float):
        return f"{value:.2f}"
    return str(value)
