"""Typed channels side by side with today's classes and the peers, in one run.

- a 7-double pose, store and load per call: RecordWriter/RecordReader against
  SeqlockWriterStampedF64/SeqlockReaderStampedF64, multiprocessing.shared_memory
  with a NumPy copy and iceoryx2's blackboard (when installed);
- 4K RGB frames through a frame ring: the producer copies each frame into the borrowed
  slot, the reader reads it in place and checks it; frames/s against the one-copy
  floor (and iceoryx2 with loan_uninit, when installed);
- in-place hand-offs per second (the producer changes only a header field), against
  iceoryx2 writing the same field into its loaned sample;
- distinct frames per reader with 1, 2 and 3 reader processes;
- the reader's private resident memory against one frame.

Figures on a shared machine are noisy: rerun on a quiet one before quoting them.

    python bench/bench_channels.py --window 1.0
"""

import argparse
import multiprocessing as mp
import os
import queue
import statistics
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


def interleaved(fns, calls=20000, rounds=7):
    """Per-call ns of each function, measured in alternating rounds so that a noisy
    moment hits every candidate alike; the median of the rounds."""
    samples = [[] for _ in fns]
    for _ in range(rounds):
        for fn, out in zip(fns, samples):
            out.append(per_call_ns(fn, calls, repeats=1))
    return [statistics.median(s) for s in samples]


def blackboard_pose(tag):
    """iceoryx2's blackboard for the pose, or the reason there is none."""
    if not peers.have_module("iceoryx2"):
        return None, "iceoryx2 not installed"
    try:
        return peers.iceoryx2_blackboard_pose(f"{tag}/pose"), ""
    except Exception as exc:  # the row says what went wrong instead
        return None, f"iceoryx2 blackboard failed: {type(exc).__name__}: {exc}"


def pose_rows(tag):
    w = v.RecordWriter(f"{tag}_pose", "<f8", (7,))
    r = v.RecordReader(f"{tag}_pose")
    pose, out = np.arange(7.0), np.empty(7)
    sw = v.SeqlockWriterStampedF64(f"{tag}_stamped")
    sr = v.SeqlockReaderStampedF64(f"{tag}_stamped")
    s = v.stamp_f64(1.0, 1)
    sw.store(s)
    w.store(pose)
    board, board_note = blackboard_pose(tag)
    shm = shared_memory.SharedMemory(create=True, size=56)
    try:
        view = np.ndarray((7,), np.float64, buffer=shm.buf)
        # Every row calls its candidates alike: through a lambda where the record's call
        # takes arguments, directly where it takes none. The blackboard has no load into
        # an existing value, so both load rows time its get().decode_as.
        store = [lambda: w.store(pose), lambda: sw.store(s), lambda: np.copyto(view, pose)]
        load_out = [lambda: r.load(out=out), lambda: sr.load(), lambda: np.copyto(out, view)]
        load_new = [r.load, sr.load, view.copy]
        if board is not None:
            board_store, board_load = board
            pose_c = peers.PoseC()
            pose_c.v[:] = pose.tolist()
            store.append(lambda: board_store(pose_c))
            load_out.append(board_load)
            load_new.append(board_load)
        rows = []
        for op, fns in (("store", store), ("load(out=)", load_out), ("load()", load_new)):
            ns = interleaved(fns)
            board_ns = ns[3] if board is not None else board_note
            rows.append([op, ns[0], ns[1], ns[0] / ns[1], ns[2], board_ns])
        store = load_out = load_new = view = None  # the segment closes only unexported
    finally:
        shm.close()
        shm.unlink()
    print_table(
        "7-double pose, ns per call (RecordWriter/Reader vs SeqlockStampedF64, "
        "multiprocessing.shared_memory + NumPy copy (no consistency) and iceoryx2's blackboard "
        "(update_with_copy / get().decode_as); goal: ratio <= 1.5, record below both peers)",
        ["op", "record", "stamped f64", "ratio", "shared_memory", "iceoryx2 blackboard"],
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
    cpu = time.process_time()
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
    cpu = (time.process_time() - cpu) / window
    with open("/proc/self/status") as f:
        status = dict(line.split(":", 1) for line in f if ":" in line)
    anon_kb = int(status.get("RssAnon", "0 kB").split()[0])
    result.put(("reader", seen / window, bad, anon_kb, cpu))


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


def iceoryx2_rate(tag, window, mode):
    """iceoryx2's rate in one mode of peers.frames_iceoryx2, and a note: the subscriber's
    distinct frames/s, or the producer's hand-offs/s for "in_place". A rate of None
    comes with the reason (not installed, or the error a side reported)."""
    if not peers.have_module("iceoryx2"):
        return None, "not installed"
    barrier, results = CTX.Barrier(2), CTX.Queue()
    args = (f"{tag}/iox_{mode}", window, mode)
    procs = [
        CTX.Process(target=peers.child, args=("frames_iceoryx2", role, barrier, results, args), daemon=True)
        for role in ("a", "b")
    ]
    for p in procs:
        p.start()
    got = {}
    try:
        for _ in procs:
            role, res = results.get(timeout=window + 120)
            got[role] = res
    except queue.Empty:
        got.setdefault("a", {"error": "no answer"})
    finally:
        for p in procs:
            p.join(10)
            if p.is_alive():
                p.kill()
    errors = [f"{role}: {res['error']}" for role, res in sorted(got.items()) if "error" in res]
    if errors:
        return None, "; ".join(errors)
    side = got["a"] if mode == "in_place" else got["b"]
    key = "written" if mode == "in_place" else "received"
    return side[key] / side["elapsed"], ""


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--window", type=float, default=1.0)
    args = parser.parse_args()
    tag = f"vbc{os.getpid()}"
    pose_rows(tag)
    floor = 1e9 / peers.copy_floor_ns()
    rate, readers = ring_run(tag, args.window, 1)
    iox, iox_note = iceoryx2_rate(tag, args.window, "every")
    frames = [
        ["frame ring (one copy in, read in place)", readers[0][0], readers[0][0] / floor, readers[0][1]],
        [
            "iceoryx2 loan_uninit, lossless, read in place",
            iox if iox is not None else iox_note,
            iox / floor if iox else "",
            "",
        ],
        ["one-copy floor", floor, 1.0, ""],
    ]
    print_table(
        "4K RGB frames, distinct frames/s at one reader", ["impl", "frames/s", "x floor", "bad"], frames
    )
    handoffs, _ = ring_run(tag, args.window, 1, in_place=True)
    iox_handoffs, iox_note = iceoryx2_rate(tag, args.window, "in_place")
    print_table(
        "in-place hand-offs (header field only), producer's rate",
        ["impl", "hand-offs/s"],
        [
            ["frame ring", handoffs],
            ["iceoryx2 loan_uninit, send", iox_handoffs if iox_handoffs is not None else iox_note],
        ],
    )
    scaling = []
    for n in (1, 2, 3):
        produced, rs = ring_run(tag, args.window, n)
        per = [r[0] for r in rs]
        scaling.append(
            [
                n,
                produced,
                min(per),
                max(per),
                sum(r[1] for r in rs),
                max(r[3] for r in rs),
                max(r[2] for r in rs) / 1024,
            ]
        )
    print_table(
        "readers: frames/s published, distinct frames/s per reader, bad frames, a reader's "
        f"CPU (cores), reader private RSS (MB; one frame is {FRAME_BYTES / 2**20:.1f} MB)",
        ["readers", "published fps", "min fps", "max fps", "bad", "reader CPU", "RssAnon MB"],
        scaling,
    )


if __name__ == "__main__":
    main()
