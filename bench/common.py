"""Shared measuring tools for the benchmarks.

Every figure is a median of several repetitions, and every table shows ratios to a
floor measured in the same run, because absolute times on a shared machine say little.
"""

import os
import resource
import statistics
import time
from collections.abc import Callable, Iterable, Sequence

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


class OthersLoad:
    """How much CPU processes other than this one and its waited-for children used over
    an interval, in cores: the machine's busy time from /proc/stat minus our own. Our
    children count as ours once they have been joined, so stop() after joining them."""

    BUSY_FIELDS = (0, 1, 2, 5, 6, 7)  # user nice system irq softirq steal

    def __init__(self):
        self.wall = self.machine = self.ours = 0.0

    @classmethod
    def _machine_busy_s(cls) -> float:
        with open("/proc/stat") as f:
            fields = f.readline().split()[1:]
        return sum(int(fields[i]) for i in cls.BUSY_FIELDS) / os.sysconf("SC_CLK_TCK")

    @staticmethod
    def _ours_s() -> float:
        own = resource.getrusage(resource.RUSAGE_SELF)
        children = resource.getrusage(resource.RUSAGE_CHILDREN)
        return own.ru_utime + own.ru_stime + children.ru_utime + children.ru_stime

    def start(self) -> "OthersLoad":
        self.wall, self.machine, self.ours = time.monotonic(), self._machine_busy_s(), self._ours_s()
        return self

    def stop(self) -> float:
        """Cores' worth of CPU the others used since start()."""
        wall = time.monotonic() - self.wall
        others = (self._machine_busy_s() - self.machine) - (self._ours_s() - self.ours)
        return max(0.0, others / wall) if wall > 0 else 0.0
