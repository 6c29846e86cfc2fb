"""Typed channels side by side with today's classes and the peers, in one run.

- a 7-double pose, store and load per call: RecordWriter/RecordReader against
  SeqlockWriterStampedF64/SeqlockReaderStampedF64 and multiprocessing.shared_memory
  with a NumPy copy;
- 4K RGB frames through a frame ring: the producer copies each frame into the borrowed
  slot, the reader reads it in place and checks it; frames/s against the one-copy
  floor (and iceoryx2 with loan_uninit, when installed);
- in-place hand-offs per second (the producer changes only a header field);
- distinct frames per reader with 1, 2 and 3 reader processes;
- the reader's private resident memory against one frame.

Figures on a shared machine are noisy: rerun on a quiet one before quoting them.

    python bench/bench_channels.py --window 1.0
"""

import argparse
import multiprocessing as mp
import os
import sys
import time
from multiprocessing import shared_memory

import numpy as np

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import pixelswap  # noqa: E402
import velmora_py as v  # noqa: E402

import peers  # noqa: E402
from common import per_call_ns, print_table  # noqa: E402

CTX = mp.get_context("spawn")
SHAPE = (2160, 3840, 3)
FRAME_BYTES = int(np.prod(SHAPE))


def pose_rows(tag):
    rows = []
    w = v.RecordWriter(f"{tag}_pose", "<f8", (7,))
    r = v.RecordReader(f"{tag}_pose")
    pose, out = np.arange(7.0), np.empty(7)
    ours_store = per_call_ns(lambda: w.store(pose))
    ours_load = per_call_ns(lambda: r.load(out=out))
    ours_load_new = per_call_ns(r.load)
    sw = v.SeqlockWriterStampedF64(f"{tag}_stamped")
    sr = v.SeqlockReaderStampedF64(f"{tag}_stamped")
    s = v.stamp_f64(1.0, 1)
    old_store = per_call_ns(lambda: sw.store(s))
    old_load = per_call_ns(sr.load)
    shm = shared_memory.SharedMemory(create=True, size=56)
    try:
        view = np.ndarray((7,), np.float64, buffer=shm.buf)
        mp_store = per_call_ns(lambda: np.copyto(view, pose))
        mp_load = per_call_ns(view.copy)
        del view
    finally:
        shm.close()
        shm.unlink()
    rows.append(["store", ours_store, old_store, ours_store / old_store, mp_store])
    rows.append(["load(out=)", ours_load, old_load, ours_load / old_load, mp_load])
    rows.append(["load()", ours_load_new, old_load, ours_load_new / old_load, mp_load])
    print_table(
        "7-double pose, ns per call (RecordWriter/Reader vs SeqlockStampedF64 vs "
        "shared_memory+NumPy; iceoryx2 blackboard not measured here)",
        ["op", "record", "stamped f64", "ratio", "shared_memory"],
        rows,
    )


def producer(name, window, in_place, ready, go, result):
    ring = pixelswap.FrameRingWriter(name, "u1", SHAPE, 4)
    frame = np.full(SHAPE, 42, np.uint8)
    header = frame.reshape(-1)[:8].view("<u8")
    ready.put("producer")
    go.wait(60)
    n = 0
    end = time.perf_counter() + window
    while time.perf_counter() < end:
        n += 1
        if in_place:
            loan = ring.borrow()
            loan.array.reshape(-1)[:8].view("<u8")[0] = n
            loan.publish()
        else:
            header[0] = n
            ring.write(frame)
    result.put(("producer", n / window))
    go.wait(60)
    time.sleep(0.5)


def consumer(name, window, ready, go, result):
    while True:
        try:
            ring = pixelswap.FrameRingReader(name)
            break
        except RuntimeError:
            time.sleep(0.005)
    ready.put("reader")
    go.wait(60)
    seen = bad = 0
    end = time.perf_counter() + window
    while time.perf_counter() < end:
        lease = ring.next()
        if lease is None:
            ring.wait(timeout=0.01)
            continue
        with lease as a:
            flat = a.reshape(-1)
            number = int(flat[:8].view("<u8")[0])
            bad += int(number != lease.frame_number + 1 or flat[8::4099].min() != 42)
        seen += 1
    with open("/proc/self/status") as f:
        status = dict(line.split(":", 1) for line in f if ":" in line)
    anon_kb = int(status.get("RssAnon", "0 kB").split()[0])
    result.put(("reader", seen / window, bad, anon_kb))


def ring_run(tag, window, readers, in_place=False):
    name = f"{tag}_ring_{readers}_{int(in_place)}"
    ready, result, go = CTX.Queue(), CTX.Queue(), CTX.Event()
    procs = [CTX.Process(target=producer, args=(name, window, in_place, ready, go, result))]
    procs[0].start()
    ready.get(timeout=120)
    for _ in range(readers):
        procs.append(CTX.Process(target=consumer, args=(name, window, ready, go, result)))
        procs[-1].start()
    for _ in range(readers):
        ready.get(timeout=120)
    go.set()
    got = [result.get(timeout=window + 120) for _ in range(readers + 1)]
    for p in procs:
        p.join(60)
    rate = next(g[1] for g in got if g[0] == "producer")
    return rate, [g[1:] for g in got if g[0] == "reader"]


def iceoryx2_rate(tag, window):
    if not peers.have_module("iceoryx2"):
        return None
    barrier, results = CTX.Barrier(2), CTX.Queue()
    args = (f"{tag}_iox", window)
    procs = [
        CTX.Process(target=peers.child, args=("frames_iceoryx2", role, barrier, results, args))
        for role in ("a", "b")
    ]
    for p in procs:
        p.start()
    got = dict(results.get(timeout=window + 120) for _ in procs)
    for p in procs:
        p.join(60)
    b = got.get("b", {})
    return b["received"] / b["elapsed"] if "received" in b else None


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--window", type=float, default=1.0)
    args = parser.parse_args()
    tag = f"vbc{os.getpid()}"
    pose_rows(tag)
    floor = 1e9 / peers.copy_floor_ns()
    rate, readers = ring_run(tag, args.window, 1)
    iox = iceoryx2_rate(tag, args.window)
    frames = [
        ["frame ring (one copy in, read in place)", readers[0][0], readers[0][0] / floor, readers[0][1]],
        ["iceoryx2 loan_uninit", iox if iox is not None else "not installed", iox / floor if iox else "", ""],
        ["one-copy floor", floor, 1.0, ""],
    ]
    print_table(
        "4K RGB frames, distinct frames/s at one reader", ["impl", "frames/s", "x floor", "bad"], frames
    )
    handoffs, _ = ring_run(tag, args.window, 1, in_place=True)
    print_table("in-place hand-offs (header field only)", ["impl", "hand-offs/s"], [["frame ring", handoffs]])
    scaling = []
    for n in (1, 2, 3):
        _, rs = ring_run(tag, args.window, n)
        per = [r[0] for r in rs]
        scaling.append([n, min(per), max(per), sum(r[1] for r in rs), max(r[2] for r in rs) / 1024])
    print_table(
        "readers: distinct frames/s per reader, bad frames, reader private RSS (MB; one "
        f"frame is {FRAME_BYTES / 2**20:.1f} MB)",
        ["readers", "min fps", "max fps", "bad", "RssAnon MB"],
        scaling,
    )


if __name__ == "__main__":
    main()
