"""Construct-use-destroy cycles of one kind of object, with the process's resources
counted before and after.

Arguments: PREFIX KIND CYCLES. Runs a warm-up, counts, runs CYCLES cycles of KIND (one
of CYCLES_OF below) on segments named PREFIX_c, counts again and prints both counts as
JSON.
"""

import gc
import json
import os
import sys

import pixelswap
import velmora_py as v


def stamped(k):
    s = v.StampedF64()
    s.timestamp_ns, s.sequence, s.data = 10 * k, k, k + 0.5
    return s


def seqlock(name):
    for W, R, value in (
        (v.SeqlockWriterF64, v.SeqlockReaderF64, 1.5),
        (v.SeqlockWriterStampedF64, v.SeqlockReaderStampedF64, stamped(3)),
    ):
        w, r = W(name), R(name)
        w.store(value)
        r.load()
        r.sequence()
        del w, r


def cyclic(name):
    w = v.CyclicBufferWriterStampedF64(name)
    r = v.CyclicBufferReaderStampedF64(name)
    w.insert(stamped(1))
    r.get_latest(), r.get(0), r.try_get(0), r.available(), r.total_writes(), w.total_writes()


def time_series(name):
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


FRAME = pixelswap.Image4K_RGB()
FRAME.frame_number, FRAME.timestamp = 7, 70


def image(name):
    img = pixelswap.Image4K_RGB()
    img.frame_number = 1
    data = img.get_data()
    data[0, 0, 0]
    del img, data


def double_buffer(name):
    b = pixelswap.DoubleBufferShm(name)
    b.store(FRAME)
    snapshot = b.load()
    b.wait()
    assert snapshot.frame_number() == 7
    snapshot.get_data()[0, 0]
    repr(b), repr(snapshot)


def producer_consumer(name):
    pc = pixelswap.ProducerConsumer(name)
    pc.store(FRAME)
    assert pc.load().frame_number == 7


CYCLES_OF = {f.__name__: f for f in (seqlock, cyclic, time_series, image, double_buffer, producer_consumer)}
SANITIZED = bool(os.environ.get("VELMORA_SANITIZED"))


def state(prefix):
    gc.collect()
    with open("/proc/self/maps") as f:
        lines = f.readlines()
    # Under AddressSanitizer the allocator maps and unmaps large blocks on its own
    # schedule; there, only the mappings of shared-memory files are ours to count.
    maps = len([m for m in lines if "/dev/shm/" in m] if SANITIZED else lines)
    with open("/proc/self/status") as f:
        rss = next(int(line.split()[1]) for line in f if line.startswith("VmRSS:"))
    entries = [e for e in os.listdir("/dev/shm") if e.startswith(prefix) or e.startswith("sem." + prefix)]
    return dict(fds=len(os.listdir("/proc/self/fd")), maps=maps, entries=entries, rss_kb=rss)


def main(prefix, kind, cycles):
    cycles = int(cycles)
    name = prefix + "_c"
    cycle = CYCLES_OF[kind]
    for _ in range(max(20, cycles // 20)):
        cycle(name)
    start = state(prefix)
    for _ in range(cycles):
        cycle(name)
    end = state(prefix)
    print(json.dumps(dict(cycles=cycles, start=start, end=end)))


if __name__ == "__main__":
    main(*sys.argv[1:])
