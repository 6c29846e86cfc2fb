"""Frames per second handed from one process to another, 4K RGB (24,883,216 bytes).

ProducerConsumer copies each frame twice (producer into the segment, consumer out of
it) with strict turn-taking, so the two copies never overlap: its floor is the time of
two NumPy copies of one frame, measured here in the same run. The other rows move the
same uint8 frame with the standard library: a Pipe (send_bytes / recv_bytes_into a
preallocated array), a Queue (pickled), and a hand-rolled multiprocessing.shared_memory
slot with two multiprocessing semaphores (the same protocol as ProducerConsumer).
The consumer is this process; the producer is a forked child. Goals (reported, not
asserted): at least 0.8 of the two-copy bound, 5x a Pipe, and at least the hand-rolled
shared memory.
"""

import multiprocessing as mp
import os
import platform
import time
import uuid
from multiprocessing import shared_memory

import numpy as np

import pixelswap

from common import per_run_ns, print_table

SHAPE = (2160, 3840, 3)
RECORD_BYTES = 24_883_216
WARMUP = 3
ctx = mp.get_context("fork")


# Producers cycle through frames built beforehand, so every row times only the hand-off.
CYCLE = 3
FRAMES = [np.full(SHAPE, k, dtype=np.uint8) for k in range(CYCLE)]


def frame_array(k: int) -> np.ndarray:
    return FRAMES[k % CYCLE]


def two_copy_bound_fps() -> float:
    src = np.ones(RECORD_BYTES, dtype=np.uint8)
    mid = np.empty_like(src)
    dst = np.empty_like(src)

    def two_copies():
        np.copyto(mid, src)
        np.copyto(dst, mid)

    return 1e9 / per_run_ns(two_copies, repeats=15)


# Each transport: a producer run in the child and a consumer run here, the latter
# returning the frame numbers it saw so a broken transport cannot look fast.


def pc_producer(name, frames, done):
    pc = pixelswap.ProducerConsumer(name)
    image = pixelswap.Image4K_RGB()
    image.set_data(frame_array(1))
    for k in range(frames):
        image.frame_number = k
        pc.store(image)
    done.wait()


def pipe_producer(conn, frames, done):
    for k in range(frames):
        conn.send_bytes(frame_array(k).reshape(-1))
    done.wait()


def queue_producer(q, frames, done):
    for k in range(frames):
        q.put(frame_array(k))
    done.wait()


def shm_producer(name, empty, full, frames, done):
    segment = shared_memory.SharedMemory(name=name, track=False)
    view = np.ndarray(SHAPE, dtype=np.uint8, buffer=segment.buf)
    for k in range(frames):
        empty.acquire()
        np.copyto(view, frame_array(k))
        full.release()
    del view
    segment.close()
    done.wait()


def timed(consume, frames: int, check) -> float:
    """Frames per second over the frames after the warm-up ones."""
    for k in range(WARMUP):
        check(consume(), k)
    start = time.perf_counter_ns()
    for k in range(WARMUP, frames):
        check(consume(), k)
    return (frames - WARMUP) * 1e9 / (time.perf_counter_ns() - start)


def run_producer_consumer(frames: int) -> float:
    name = f"bench_pc_{os.getpid()}_{uuid.uuid4().hex[:8]}"
    pc = pixelswap.ProducerConsumer(name)
    done = ctx.Event()
    child = ctx.Process(target=pc_producer, args=(name, frames, done), daemon=True)
    child.start()

    def check(seen, k):
        assert seen == k, (seen, k)

    fps = timed(lambda: pc.load().frame_number, frames, check)
    done.set()
    child.join()
    del pc
    return fps


def run_pipe(frames: int) -> float:
    receiver, sender = ctx.Pipe(duplex=False)
    done = ctx.Event()
    child = ctx.Process(target=pipe_producer, args=(sender, frames, done), daemon=True)
    child.start()
    # recv_bytes_into sizes its target by len(), so it gets the flat pixel block.
    buffer = np.empty(np.prod(SHAPE), dtype=np.uint8)
    pixels = buffer.reshape(SHAPE)

    def consume():
        receiver.recv_bytes_into(buffer)
        return int(pixels[0, 0, 0])

    fps = timed(consume, frames, lambda seen, k: _same(seen, k % CYCLE))
    done.set()
    child.join()
    return fps


def run_queue(frames: int) -> float:
    q = ctx.Queue(maxsize=1)
    done = ctx.Event()
    child = ctx.Process(target=queue_producer, args=(q, frames, done), daemon=True)
    child.start()
    fps = timed(lambda: int(q.get()[0, 0, 0]), frames, lambda seen, k: _same(seen, k % CYCLE))
    done.set()
    child.join()
    return fps


def run_shared_memory(frames: int) -> float:
    segment = shared_memory.SharedMemory(create=True, size=RECORD_BYTES)
    empty, full = ctx.Semaphore(1), ctx.Semaphore(0)
    done = ctx.Event()
    child = ctx.Process(target=shm_producer, args=(segment.name, empty, full, frames, done), daemon=True)
    child.start()
    view = np.ndarray(SHAPE, dtype=np.uint8, buffer=segment.buf)
    local = np.empty(SHAPE, dtype=np.uint8)

    def consume():
        full.acquire()
        np.copyto(local, view)
        empty.release()
        return int(local[0, 0, 0])

    fps = timed(consume, frames, lambda seen, k: _same(seen, k % CYCLE))
    done.set()
    child.join()
    del view
    segment.close()
    segment.unlink()
    return fps


def _same(seen, expected):
    assert seen == expected, (seen, expected)


def cpu_model() -> str:
    try:
        with open("/proc/cpuinfo") as f:
            for line in f:
                if line.startswith("model name"):
                    return line.split(":", 1)[1].strip()
    except OSError:
        pass
    return platform.processor() or "unknown CPU"


def main():
    bound = two_copy_bound_fps()
    pc = run_producer_consumer(80)
    rows = [
        ("two NumPy copies (bound)", bound),
        ("ProducerConsumer", pc),
        ("shared_memory + 2 Semaphores", run_shared_memory(80)),
        ("Pipe send_bytes/recv_bytes_into", run_pipe(40)),
        ("Queue (pickled)", run_queue(20)),
    ]
    print(f"\n{cpu_model()}, {os.cpu_count()} cores; frame {RECORD_BYTES} bytes")
    print_table(
        "Frame hand-off between two processes",
        ["transport", "frames/s", "ms/frame", "of two-copy bound", "ProducerConsumer is x faster"],
        [(label, fps, 1e3 / fps, f"{fps / bound:.2f}", f"{pc / fps:.2f}") for label, fps in rows],
    )
    by_label = dict(rows)
    print(
        f"\ngoals: >= 0.80 of the two-copy bound: {pc / bound:.2f}; "
        f">= 5x Pipe: {pc / by_label['Pipe send_bytes/recv_bytes_into']:.2f}x; "
        f">= hand-rolled shared memory: "
        f"{pc / by_label['shared_memory + 2 Semaphores']:.2f}x"
    )


if __name__ == "__main__":
    main()
