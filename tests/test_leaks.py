"""Construct-use-destroy cycles of every class leave nothing behind: open descriptors,
mappings, semaphores and /dev/shm entries end where they began, and resident memory
within a small tolerance. Each kind runs in a fresh child (tests/children/cycler.py), so
nothing else the test run does shows up in its figures; a warm-up first lets allocator
pools and caches reach their steady size.
"""

import json
import os

import pytest

from childproc import run_module
from soak.knobs import MODES, child_timeout

# Cycles in `make test`, with a reason where fewer than 10,000: every DoubleBufferShm
# and ProducerConsumer maps a fresh 24 MB segment and allocates a 24 MB private image,
# which costs 60 to 70 ms a cycle (10,000 would take over ten minutes each).
KINDS = {
    "seqlock": 10_000,
    "cyclic": 10_000,
    "time_series": 10_000,
    "image": 1_000,
    "double_buffer": 150,
    "producer_consumer": 150,
}
SOAK_CYCLES = 10_000
RSS_TOLERANCE_KB = 4 * 1024


@pytest.mark.parametrize("mode", MODES)
@pytest.mark.parametrize("kind", list(KINDS))
def test_cycles_leave_nothing_behind(shm_name, kind, mode):
    cycles = mode.pick(KINDS[kind], SOAK_CYCLES)
    out = run_module("cycler", shm_name, kind, cycles, timeout=child_timeout(cycles * 0.15))
    result = json.loads(out.strip().splitlines()[-1])
    start, end = result["start"], result["end"]
    print(f"\n{kind}: {cycles} cycles, {start} -> {end}")
    assert start["entries"] == end["entries"] == []
    assert end["fds"] == start["fds"]
    assert end["maps"] == start["maps"]
    if not os.environ.get("VELMORA_SANITIZED"):
        # AddressSanitizer keeps freed memory in quarantine on purpose, so resident
        # memory says nothing about leaks in that build; its other figures still do.
        assert end["rss_kb"] - start["rss_kb"] <= RSS_TOLERANCE_KB
