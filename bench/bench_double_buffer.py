"""DoubleBufferShm: a frame's two copies against a plain copy of the same bytes.

Goals: store and load+wait within 1.15x of one NumPy copy of a whole record
(24,883,216 bytes); load() itself returns in under 20 us, since the copy runs on the
reader's runner thread.
"""

import os
import statistics
import time

import numpy as np

import pixelswap

from common import per_run_ns, print_table

RECORD_BYTES = 24_883_216
REPEATS = 21


def load_return_ns(buffer, repeats=REPEATS):
    samples = []
    for _ in range(repeats):
        start = time.perf_counter_ns()
        buffer.load()
        samples.append(time.perf_counter_ns() - start)
        buffer.wait()
    return statistics.median(samples)


def load_and_wait(buffer):
    buffer.load()
    buffer.wait()


def main():
    name = f"bench_dbuf_{os.getpid()}"
    src = np.random.default_rng(1).integers(0, 256, RECORD_BYTES, dtype=np.uint8)
    dst = np.empty_like(src)
    image = pixelswap.Image4K_RGB()
    image.set_data(src[16:].reshape(2160, 3840, 3))
    buffer = pixelswap.DoubleBufferShm(name)
    try:
        # Touch every page once so no figure pays for first faults.
        np.copyto(dst, src)
        buffer.store(image)
        load_and_wait(buffer)

        floor = per_run_ns(lambda: np.copyto(dst, src), repeats=REPEATS)
        store = per_run_ns(lambda: buffer.store(image), repeats=REPEATS)
        both = per_run_ns(lambda: load_and_wait(buffer), repeats=REPEATS)
        load = load_return_ns(buffer)
    finally:
        del buffer

    print_table(
        "DoubleBufferShm (median of %d runs; floor = one NumPy copy of a record)" % REPEATS,
        ["operation", "time (us)", "x floor", "goal"],
        [
            ["numpy copy (floor)", floor / 1e3, 1.0, ""],
            ["store", store / 1e3, store / floor, "<= 1.15x"],
            ["load + wait", both / 1e3, both / floor, "<= 1.15x"],
            ["load returns", load / 1e3, load / floor, "< 20 us"],
        ],
    )


if __name__ == "__main__":
    main()
