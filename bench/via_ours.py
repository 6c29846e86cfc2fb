"""Our classes other than the frame ring (bench/via_frames.py), as the benchmarks use them.

Side functions run in the processes of one measurement (common.run_sides): role "w"
writes or starts a ping-pong, role "r" reads or answers.
"""

import asyncio
import functools
import os
import subprocess
import time

import numpy as np

import pixelswap
import velmora_py as v

import common


@functools.cache
def calls() -> dict:
    """Per-call operations in this process, built once and kept alive with their objects.
    functools.partial rather than lambdas where the call takes arguments: a Python frame
    per call would be charged to the operation."""
    tag = f"vbo{os.getpid()}"
    w64, r64 = v.SeqlockWriterF64(tag + "_d"), v.SeqlockReaderF64(tag + "_d")
    ws, rs = v.SeqlockWriterStampedF64(tag + "_s"), v.SeqlockReaderStampedF64(tag + "_s")
    record = v.stamp_f64(1.5, 1)
    w64.store(1.5)
    ws.store(record)
    pose_w, pose_r = v.RecordWriter(tag + "_p", "<f8", (7,)), v.RecordReader(tag + "_p")
    pose, out = np.arange(7.0), np.empty(7)
    pose_w.store(pose)
    ring_w = v.CyclicBufferWriterStampedF64(tag + "_c")
    ring_r, series = v.CyclicBufferReaderStampedF64(tag + "_c"), v.TimeSeriesStampedF64(tag + "_c")
    sample = np.dtype([("t_ns", "<u8"), ("x", "<f8")])
    stream_w = v.RecordStreamWriter(tag + "_rs", sample, capacity=64, key_field="t_ns")
    stream_r = v.RecordStreamReader(tag + "_rs")
    stamped = v.StampedF64()
    for k in range(1, 129):  # full rings of keys 65000..128000
        stamped.timestamp_ns, stamped.sequence, stamped.data = 1000 * k, k, float(k)
        ring_w.insert(stamped)
        stream_w.insert(np.array((1000 * k, float(k)), sample))
    target = 1000 * 97 + 300  # between two samples
    keep = (w64, r64, ws, rs, pose_w, pose_r, ring_w, ring_r, series, stream_w, stream_r)
    ops = {
        "floor": v.monotonic_now_ns,
        "double store": functools.partial(w64.store, 1.5),
        "double load": r64.load,
        "stamped store": functools.partial(ws.store, record),
        "stamped load": rs.load,
        "pose store": functools.partial(pose_w.store, pose),
        "pose load": functools.partial(pose_r.load, out=out),
        "get_latest": ring_r.get_latest,
        "try_get(0)": functools.partial(ring_r.try_get, 0),
        "series find_closest": functools.partial(series.find_closest, target),
        "series find_interpolation_pair": functools.partial(series.find_interpolation_pair, target),
        "stream find_closest": functools.partial(stream_r.find_closest, target),
        "stream find_interpolation_pair": functools.partial(stream_r.find_interpolation_pair, target),
        "_keep": keep,
    }
    if series.find_interpolation_pair(target) is None or stream_r.find_interpolation_pair(target) is None:
        raise RuntimeError("the lookups' target is not inside the ring")
    return ops


def latency(role, start, name, window, wake):
    """Two seqlock cells, one per direction; each side polls its reader's sequence()
    (wake "poll") or sleeps in wait() (wake "wait") and then loads."""
    mine, theirs = (name + "_wr", name + "_rw") if role == "w" else (name + "_rw", name + "_wr")
    writer, reader = v.SeqlockWriterF64(mine), v.SeqlockReaderF64(theirs)
    start()
    seen = [reader.sequence()]
    store, sequence, load, wait = writer.store, reader.sequence, reader.load, reader.wait

    def recv():
        prev = seen[0]
        if wake == "wait":
            seen[0] = wait(prev)
        else:
            while seen[0] == prev:
                seen[0] = sequence()
        return int(load())

    def send(x):
        store(float(x))

    if role == "w":
        time.sleep(0.05)
        return common.pingpong(send, recv, window)
    return common.echo(send, recv)


def wake(role, start, name, window):
    """A stamped cell; the reader sleeps in wait() before every store."""
    if role == "w":
        writer = v.SeqlockWriterStampedF64(name)
        start()
        return common.paced_stamps(lambda k: writer.store(v.stamp_f64(0.0, k)), window)
    reader = v.SeqlockReaderStampedF64(name)
    start()
    count = [reader.sequence()]

    def next_stamp():
        count[0] = reader.wait(count[0], timeout=10)
        record = reader.load()
        return record.timestamp_ns, record.sequence

    return common.wake_latencies(next_stamp)


def wait_set(role, start, name, window, reader="wait"):
    """100 stamped cells, half of them stored by each of two writer processes (roles
    "w0", "w1"), and one reader thread in a WaitSet over all of them, blocking in wait()
    ("wait") or awaiting wait_async() in an event loop ("asyncio"); or ("tasks") one
    asyncio task per cell awaiting that reader's own wait_async()."""
    n = common.SET_CHANNELS
    if role != "r":
        first = 0 if role == "w0" else n // 2
        writers = [v.SeqlockWriterStampedF64(f"{name}_{i}") for i in range(first, first + n // 2)]
        start()
        return common.paced_channels([lambda k, w=w: w.store(v.stamp_f64(0.0, k)) for w in writers], window)
    while True:  # the writers create the cells
        try:
            readers = [v.SeqlockReaderStampedF64(f"{name}_{i}") for i in range(n)]
            break
        except RuntimeError:
            time.sleep(0.01)
    index = {id(r): i for i, r in enumerate(readers)}
    ws = v.WaitSet()
    if reader != "tasks":
        for r in readers:
            ws.add(r)
    start()

    def load(i):
        record = readers[i].load()
        return record.timestamp_ns, record.sequence

    if reader == "tasks":
        counts = [r.sequence() for r in readers]

        async def wait_changed_one(i):
            count = await readers[i].wait_async(counts[i], timeout=0.1)
            if count is None:
                return False
            counts[i] = count
            return True

        return asyncio.run(common.many_channel_tasks(wait_changed_one, load, window))

    if reader == "asyncio":

        async def wait_changed_async():
            return [index[id(r)] for r in await ws.wait_async(timeout=0.1) or ()]

        return asyncio.run(common.many_channel_wakes_async(wait_changed_async, load, window))

    def wait_changed():
        return [index[id(r)] for r in ws.wait(timeout=0.1) or ()]

    return common.many_channel_wakes(wait_changed, load, window)


CPP_EXAMPLES = os.path.join(os.path.dirname(__file__), "..", "build", "cpp", "examples", "cpp")


def wait_set_cpp(role, start, name, window):
    """wait_set's cells and writers, read by the C++ example many_cells_reader (one
    thread in a C++ WaitSet), which `make bench` builds."""
    if role != "r":
        return wait_set(role, start, name, window)
    program = os.path.join(CPP_EXAMPLES, "many_cells_reader")
    if not os.path.exists(program):
        raise RuntimeError(f"{program} is not built: make bench builds it")
    n = common.SET_CHANNELS
    reader = subprocess.Popen(
        [program, name, "--cells", str(n), "--seconds", str(window + 0.1)], stdout=subprocess.PIPE, text=True
    )
    if reader.stdout.readline() != "ready\n":
        raise RuntimeError(f"many_cells_reader exited with {reader.wait()} before it was ready")
    start()
    out, _ = reader.communicate(timeout=window + 60)
    if reader.returncode != 0:
        raise RuntimeError(f"many_cells_reader exited with {reader.returncode}")
    figures = dict(zip(*[iter(out.split())] * 2))
    seen = int(figures["seen"])
    return {
        "value": float(figures["p50_us"]),
        "p99": float(figures["p99_us"]),
        "reader_cpu": float(figures["cpu"]),
        "cpu_per_wake_us": 1e6 * float(figures["cpu"]) * (window + 0.1) / max(1, seen),
        "unseen": int(figures["never_seen"]),
        "seen": seen,
    }


def stream(role, start, name, window, wake):
    """The 64-slot ring of stamped records, written flat out. The reader polls
    total_writes() and walks back over the new slots with try_get ("poll"), or sleeps in
    wait() and takes what arrived with read_since() ("wait")."""
    if role == "w":
        w = v.CyclicBufferWriterStampedF64(name)
        start()
        insert, stamp = w.insert, v.stamp_f64

        def put_batch(n):
            for k in range(n, n + 64):
                insert(stamp(float(k), k + 1))

        result = common.write_batches(put_batch, window, 64)
        time.sleep(0.2)  # keep the segment while the reader finishes
        return result
    r = v.CyclicBufferReaderStampedF64(name)
    start()
    state = [r.total_writes(), 0]  # writes seen, last sequence taken

    def take_waiting():
        if r.wait(state[0], timeout=0.1) is None:
            return 0
        records, _missed, state[0] = r.read_since(state[0])
        return len(records)

    def take_polling():
        w = r.total_writes()
        got = 0
        for i in range(min(w - state[0], 64) - 1, -1, -1):
            s = r.try_get(i)
            if s is not None and s.sequence > state[1]:
                state[1], got = s.sequence, got + 1
        state[0] = w
        return got

    return common.count_records(take_waiting if wake == "wait" else take_polling, window)


def idle_stream(role, start, name, window, wake):
    """A 1 kHz stream and a reader taking every record, sleeping in wait() + read_since()
    ("wait") or busy-polling total_writes() ("poll"): the reader's CPU in % of a core."""
    if role == "w":
        writer = v.CyclicBufferWriterStampedF64(name)
        start()
        next_at, k = time.monotonic(), 0
        end = next_at + window
        while next_at < end:
            k += 1
            writer.insert(v.stamp_f64(float(k), k))
            next_at += 0.001
            time.sleep(max(0.0, next_at - time.monotonic()))
        return {}
    reader = v.CyclicBufferReaderStampedF64(name)
    start()
    count = read = missed = 0
    total, cpu, end = int(window * 1000), common.process_cpu(), time.monotonic() + window + 5
    while count < total and time.monotonic() < end:
        if wake == "poll":
            if reader.total_writes() == count:
                continue
        elif reader.wait(count, timeout=1.0) is None:
            continue
        values, lost, count = reader.read_since(count)
        read, missed = read + len(values), missed + lost
    return {"value": 100 * cpu(), "read": read, "missed": missed}


def _image(number=0):
    img = pixelswap.Image4K_RGB()
    img.set_data(np.full(common.FRAME_SHAPE, 42, dtype=np.uint8))
    img.frame_number = number
    return img


def producer_consumer(role, start, name, window):
    """Every frame once, in order: two copies per frame, taken in turn."""
    pc = pixelswap.ProducerConsumer(name)
    start()
    if role == "w":
        img = _image()

        def put(n):
            img.frame_number = n
            pc.store(img)

        def last():
            put(common.END)
            time.sleep(0.3)  # the consumer loads the last frame before our object goes

        return common.produce(put, window, lossy=False, last=last)
    return common.count_frames(lambda: pc.load().frame_number, window, lossless=True)


def double_buffer(role, start, name, window):
    """The newest frame, a private copy for the viewer: load() starts the viewer's copy,
    wait() waits for it."""
    db = pixelswap.DoubleBufferShm(name)
    start()
    if role == "w":
        img = _image()

        def put(n):
            img.frame_number = n
            db.store(img)

        return common.produce(put, window, lossy=True)

    def get():
        snap = db.load()
        db.wait()
        return snap.frame_number()

    return common.count_frames(get, window, lossless=False)


@functools.cache
def _double_buffer_here():
    """A DoubleBufferShm in this process with its pages touched, a frame to store, and
    the floor's source and target."""
    src = np.random.default_rng(1).integers(0, 256, common.FRAME_BYTES + 16, dtype=np.uint8)
    dst = np.empty_like(src)
    image = pixelswap.Image4K_RGB()
    image.set_data(src[16:].reshape(common.FRAME_SHAPE))
    buffer = pixelswap.DoubleBufferShm(f"vbdb{os.getpid()}")
    np.copyto(dst, src)
    buffer.store(image)
    buffer.load()
    buffer.wait()
    return buffer, image, src, dst


def double_buffer_here(op: str) -> float:
    """One round of an in-process DoubleBufferShm operation, in microseconds."""
    buffer, image, src, dst = _double_buffer_here()

    def load_wait():
        buffer.load()
        buffer.wait()

    fn = {"copy": lambda: np.copyto(dst, src), "store": lambda: buffer.store(image), "load+wait": load_wait}[
        op
    ]
    return common.per_run_ns(fn) / 1e3
