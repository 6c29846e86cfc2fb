"""Construct-use-destroy cycles of every class leave nothing behind: open descriptors,
mappings, semaphores and /dev/shm entries end where they began, and resident memory
within a small tolerance. Each kind runs in a fresh child, so nothing else the test
run does shows up in its figures; a warm-up first lets allocator pools and caches reach
their steady size.
"""

import json
import os

import pytest

from childproc import run
from soak.knobs import MODES, child_timeout

CYCLER = """
import gc, json, os, sys
import numpy as np
import pixelswap, velmora_py as v

prefix, kind, cycles = sys.argv[1], sys.argv[2], int(sys.argv[3])
name = prefix + "_c"


def stamped(k):
    s = v.StampedF64()
    s.timestamp_ns, s.sequence, s.data = 10 * k, k, k + 0.5
    return s


def seqlock():
    for W, R, value in ((v.SeqlockWriterF64, v.SeqlockReaderF64, 1.5),
                        (v.SeqlockWriterStampedF64, v.SeqlockReaderStampedF64, stamped(3))):
        w, r = W(name), R(name)
        w.store(value)
        r.load()
        r.sequence()
        del w, r


def cyclic():
    w = v.CyclicBufferWriterStampedF64(name)
    r = v.CyclicBufferReaderStampedF64(name)
    w.insert(stamped(1))
    r.get_latest(), r.get(0), r.try_get(0), r.available(), r.total_writes(), w.total_writes()


def time_series():
    series = v.TimeSeriesStampedF64(name)
    w = v.CyclicBufferWriterStampedF64(name)
    w.insert(stamped(1))
    w.insert(stamped(2))
    closest = series.find_closest(12)
    pair = series.find_interpolation_pair(15)
    before, after = pair.before, pair.after
    del pair  # the records still hold it
    before.timestamp_ns + after.timestamp_ns + closest.timestamp_ns
    series.get_latest_if_fresh(0), series.get_latest(), series.available()
    v.stamp_f64(1.0, 2)


frame = pixelswap.Image4K_RGB()
frame.frame_number, frame.timestamp = 7, 70


def image():
    img = pixelswap.Image4K_RGB()
    img.frame_number = 1
    data = img.get_data()
    data[0, 0, 0]
    del img, data


def double_buffer():
    b = pixelswap.DoubleBufferShm(name)
    b.store(frame)
    snapshot = b.load()
    b.wait()
    assert snapshot.frame_number() == 7
    snapshot.get_data()[0, 0]
    repr(b), repr(snapshot)


def producer_consumer():
    pc = pixelswap.ProducerConsumer(name)
    pc.store(frame)
    assert pc.load().frame_number == 7


sanitized = bool(os.environ.get("VELMORA_SANITIZED"))


def state():
    gc.collect()
    with open("/proc/self/maps") as f:
        lines = f.readlines()
    # Under AddressSanitizer the allocator maps and unmaps large blocks on its own
    # schedule; there, only the mappings of shared-memory files are ours to count.
    maps = len([m for m in lines if "/dev/shm/" in m] if sanitized else lines)
    with open("/proc/self/status") as f:
        rss = next(int(line.split()[1]) for line in f if line.startswith("VmRSS:"))
    entries = [e for e in os.listdir("/dev/shm")
               if e.startswith(prefix) or e.startswith("sem." + prefix)]
    return dict(fds=len(os.listdir("/proc/self/fd")), maps=maps, entries=entries, rss_kb=rss)


cycle = globals()[kind]
for _ in range(max(20, cycles // 20)):
    cycle()
start = state()
for _ in range(cycles):
    cycle()
end = state()
print(json.dumps(dict(cycles=cycles, start=start, end=end)))
"""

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
    out = run(CYCLER, shm_name, kind, cycles, timeout=child_timeout(cycles * 0.15))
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
