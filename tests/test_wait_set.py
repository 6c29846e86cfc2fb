"""WaitSet: one thread sleeping on many channels, written by other processes."""

import asyncio
import platform
import signal
import threading
import time

import numpy as np
import pytest

import pixelswap
import velmora_py as v

from childproc import finish, read_line, spawn

# How to open a reader of each kind that has a wait, and what its writer does.
KINDS = {
    "seqlock_f64": ("v.SeqlockReaderF64(n)", "v.SeqlockWriterF64(n)", "w.store(float(k))"),
    "seqlock_stamped": (
        "v.SeqlockReaderStampedF64(n)",
        "v.SeqlockWriterStampedF64(n)",
        "w.store(v.stamp_f64(float(k), k))",
    ),
    "cyclic_buffer": (
        "v.CyclicBufferReaderStampedF64(n)",
        "v.CyclicBufferWriterStampedF64(n)",
        "w.insert(v.stamp_f64(float(k), k))",
    ),
    "time_series": (
        "v.TimeSeriesStampedF64(n)",
        "v.CyclicBufferWriterStampedF64(n)",
        "w.insert(v.stamp_f64(float(k), k))",
    ),
    "record": ("v.RecordReader(n)", "v.RecordWriter(n, '<f8')", "w.store(float(k))"),
    "record_stream": (
        "v.RecordStreamReader(n)",
        "v.RecordStreamWriter(n, '<f8', capacity=8)",
        "w.insert(float(k))",
    ),
    # pixelswap's readers, which a WaitSet learns of when pixelswap is imported
    "frame_ring": (
        "p.FrameRingReader(n)",
        "p.FrameRingWriter(n, np.uint8, (4, 4), 4)",
        "w.write(np.full((4, 4), k, np.uint8))",
    ),
    "lossless_ring": (
        "p.LosslessFrameRingReader(n)",
        "p.LosslessFrameRingWriter(n, np.uint8, (4, 4), 4)",
        "w.write(np.full((4, 4), k, np.uint8))",
    ),
}

# Opens a writer for every kind (so that readers can open), says ready, then for each
# line "i" of its input makes one change on channel i.
WRITE_ON_REQUEST = """
import sys, numpy as np, pixelswap as p, velmora_py as v
base, kinds = sys.argv[1], sys.argv[2:]
writers = []
for i, (make, write) in enumerate(kinds[j:j + 2] for j in range(0, len(kinds), 2)):
    n = f"{base}_{i}"
    writers.append((eval(make), write))
print("ready", flush=True)
k = 0
for line in sys.stdin:
    k += 1
    w, write = writers[int(line)]
    exec(write)
    print("done", flush=True)
"""


# Opens a reader of every kind in one WaitSet and reports, for each wait, the kinds
# that changed. It sleeps without slices, so a wake that does not come (a writer that
# wakes only declared sleepers, say) shows as a wait that took its whole timeout.
REPORT_CHANGES = """
import os, sys, time
os.environ["VELMORA_UNSLICED_WAITS"] = "1"
import pixelswap as p, velmora_py as v
base, makes = sys.argv[1], sys.argv[2:]
readers = [eval(make, {"v": v, "p": p, "n": f"{base}_{i}"}) for i, make in enumerate(makes)]
ws = v.WaitSet()
assert [ws.add(r) for r in readers] == list(range(len(readers))) and len(ws) == len(readers)
assert ws.wait(timeout=0) is None
print("ready", flush=True)
for line in sys.stdin:
    start = time.monotonic()
    changed = ws.wait(timeout=5)
    if changed is None or time.monotonic() - start >= 5:
        sys.exit("lost wake-up: asleep for 5 s")
    print(" ".join(str(readers.index(r)) for r in changed), flush=True)
    assert ws.wait(timeout=0) is None  # reported once
"""


def test_the_set_reports_the_reader_of_each_kind_that_another_process_changed(shm_name):
    kinds = list(KINDS.values())
    writer = spawn(WRITE_ON_REQUEST, shm_name, *(part for _, make, write in kinds for part in (make, write)))
    reader = None
    try:
        assert read_line(writer) == "ready"
        reader = spawn(REPORT_CHANGES, shm_name, *(make for make, _, _ in kinds))
        assert read_line(reader) == "ready"
        for i in [0, 5, 6, 2, 4, 7, 1, 3, 4, 6, 7]:
            reader.stdin.write("wait\n")
            reader.stdin.flush()
            time.sleep(0.02)  # most often the reader is asleep before the change
            writer.stdin.write(f"{i}\n")
            writer.stdin.flush()
            assert read_line(writer) == "done"
            assert read_line(reader) == str(i)
    finally:
        finish(writer)  # its input ends here
        if reader is not None:
            finish(reader)


# 128 channels, each stored 1..COUNT by one of two writer processes, which pause
# now and then. The reader sleeps without slices, so a lost wake shows as a wait that
# took its whole timeout.
MANY_WRITER = """
import random, sys, time, velmora_py as v
base, first, last, count = sys.argv[1], int(sys.argv[2]), int(sys.argv[3]), int(sys.argv[4])
writers = [v.SeqlockWriterF64(f"{base}_{i}") for i in range(first, last)]
rng = random.Random(first)
for k in range(1, count + 1):
    for w in rng.sample(writers, len(writers)):
        w.store(float(k))
        if rng.random() < 0.05:
            time.sleep(rng.random() * 0.001)
"""

MANY_READER = """
import os, sys, time
os.environ["VELMORA_UNSLICED_WAITS"] = "1"
import velmora_py as v
base, channels, count = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
readers = [v.SeqlockReaderF64(f"{base}_{i}") for i in range(channels)]
index = {id(r): i for i, r in enumerate(readers)}
ws = v.WaitSet()
for r in readers:
    ws.add(r)
print("ready", flush=True)
last = [0.0] * channels
wakes = 0
while min(last) < count:
    start = time.monotonic()
    changed = ws.wait(timeout=5)
    if changed is None or time.monotonic() - start >= 5:
        sys.exit(f"lost wake-up: asleep for 5 s with {sum(x == count for x in last)} channels done")
    wakes += 1
    for r in changed:
        value = r.load()
        assert value >= last[index[id(r)]], "a channel went back"
        last[index[id(r)]] = value
print(wakes, flush=True)
"""


def test_one_thread_sees_every_channel_of_128_written_by_two_processes(shm_name):
    channels, count = 128, 300
    reader = spawn(MANY_READER, shm_name, channels, count)
    assert read_line(reader) == "ready"
    writers = [spawn(MANY_WRITER, shm_name, a, b, count) for a, b in [(0, 64), (64, 128)]]
    for w in writers:
        finish(w, timeout=120)
    wakes = int(finish(reader, timeout=120))
    assert wakes >= count  # at least one wake per round of stores


def test_bad_readers_and_limits_are_refused(shm_name):
    ws = v.WaitSet()
    for bad in [object(), v.SeqlockWriterF64(shm_name + "_w"), "name"]:
        with pytest.raises(TypeError, match="readers that have a wait"):
            ws.add(bad)
    readers = [v.SeqlockReaderF64(f"{shm_name}_{i}") for i in range(128)]
    for r in readers:
        ws.add(r)
    with pytest.raises(RuntimeError, match="at most 128"):
        ws.add(readers[0])
    for bad in [-1.0, float("nan")]:
        with pytest.raises(ValueError):
            ws.wait(timeout=bad)
    ring_writer = pixelswap.FrameRingWriter(shm_name + "_ring", np.uint8, (2,), 2)
    for closed in [v.SeqlockReaderF64(shm_name + "_closed"), pixelswap.FrameRingReader(shm_name + "_ring")]:
        closed.close()
        with pytest.raises(RuntimeError, match="closed"):
            v.WaitSet().add(closed)
    ring_writer.close()
    with pytest.raises(TypeError, match="readers that have a wait"):
        v.WaitSet().add(ring_writer)
    assert len(ws) == 128


@pytest.mark.parametrize("kind", KINDS)
def test_a_reader_closed_while_the_set_waits_ends_the_wait_with_an_error(shm_name, kind):
    # A careless shutdown: another thread closes a reader the set sleeps on. The wait
    # must end with an error, never read the unmapped word (a crash), and the close must
    # not hang; the set refuses later waits the same way.
    make_reader, make_writer, _ = KINDS[kind]
    names = {"n": shm_name, "p": pixelswap, "v": v, "np": np}
    writer = eval(make_writer, names)
    reader, other = eval(make_reader, names), v.SeqlockReaderF64(shm_name + "_other")
    ws = v.WaitSet()
    ws.add(other)
    ws.add(reader)
    outcome = []

    def waiter():
        try:
            outcome.append(ws.wait(timeout=30))
        except RuntimeError as e:
            outcome.append(str(e))

    thread = threading.Thread(target=waiter)
    thread.start()
    deadline = time.monotonic() + 10
    while not sleeping_in_the_kernel(thread):
        assert time.monotonic() < deadline, "the wait never slept"
        time.sleep(0.001)
    reader.close()
    thread.join(5)
    assert not thread.is_alive(), "the wait went on after its reader was closed"
    assert outcome == ["WaitSet: a reader in the set was closed"]
    for _ in range(2):
        with pytest.raises(RuntimeError, match="a reader in the set was closed"):
            ws.wait(timeout=0.01)
    writer.close()


@pytest.mark.parametrize("timeout", [0, 0.05])
def test_a_wait_without_changes_times_out(shm_name, timeout):
    ws = v.WaitSet()
    ws.add(v.CyclicBufferReaderStampedF64(shm_name))
    start = time.monotonic()
    assert ws.wait(timeout=timeout) is None
    assert time.monotonic() - start >= timeout
    assert v.WaitSet().wait(timeout=timeout) is None  # an empty set sleeps too


# The calls a set sleeps in: io_uring_enter (its armed waits) or futex_waitv.
SLEEP_CALLS = {"x86_64": {"426", "449"}, "aarch64": {"426", "449"}}[platform.machine()]


def sleeping_in_the_kernel(thread: threading.Thread) -> bool:
    with open(f"/proc/self/task/{thread.native_id}/syscall") as f:
        return f.read().split()[:1][0] in SLEEP_CALLS


def test_close_ends_a_wait_in_another_thread_and_a_second_waiter_is_refused(shm_name):
    reader = v.SeqlockReaderF64(shm_name)
    ws = v.WaitSet()
    ws.add(reader)
    outcome = []

    def waiter():
        try:
            outcome.append(ws.wait())
        except RuntimeError as e:
            outcome.append(str(e))

    thread = threading.Thread(target=waiter, daemon=True)
    thread.start()
    deadline = time.monotonic() + 10
    try:
        while not sleeping_in_the_kernel(thread):
            assert time.monotonic() < deadline, "the wait never slept"
            time.sleep(0.001)
        with pytest.raises(RuntimeError, match="another thread is waiting"):
            ws.wait(timeout=0)
        with pytest.raises(RuntimeError, match="another thread is waiting"):
            ws.add(v.SeqlockReaderF64(shm_name + "_2"))
    finally:
        ws.close()
    thread.join(10)
    assert outcome == ["WaitSet is closed"]
    ws.close()  # idempotent
    assert ws.closed
    with pytest.raises(RuntimeError, match="closed"):
        ws.wait(timeout=0)
    assert reader.sequence() == 0  # the reader stays open


def test_ctrl_c_ends_a_wait_set_wait(shm_name):
    child = spawn(
        """
        import sys, velmora_py as v
        ws = v.WaitSet()
        ws.add(v.SeqlockReaderF64(sys.argv[1]))
        print("ready", flush=True)
        try:
            ws.wait()
            print("returned")
        except KeyboardInterrupt:
            print("interrupted", flush=True)
        """,
        shm_name,
    )
    assert read_line(child) == "ready"
    time.sleep(0.2)
    child.send_signal(signal.SIGINT)
    assert read_line(child, timeout=10) == "interrupted"
    finish(child)


def set_threads():
    return sum(t.name == "velmora-wait-set" for t in threading.enumerate())


def set_threads_once_idle():
    """The serving threads of sets still there once idle ones have had time to end."""
    deadline = time.monotonic() + 10
    while set_threads() and time.monotonic() < deadline:
        time.sleep(0.01)
    return set_threads()


@pytest.fixture
def no_set_threads():
    """A set's serving thread outlives its last wait by a quarter of a second: a test
    that counts them starts once those of earlier tests have ended."""
    assert set_threads_once_idle() == 0


def test_async_waits_of_a_set_share_one_thread_that_ends_when_idle(shm_name, no_set_threads):
    """Awaiting a busy set in a loop: every wait runs on the same serving thread (a
    thread started per wait cost more than the wake-up), which ends soon after the
    last one."""
    writer, reader = v.SeqlockWriterF64(shm_name), v.SeqlockReaderF64(shm_name)
    ws = v.WaitSet()
    ws.add(reader)
    threads = set()

    async def main():
        for k in range(20):
            waiting = asyncio.ensure_future(ws.wait_async(timeout=10))
            await asyncio.sleep(0.001)
            threads.update(t.native_id for t in threading.enumerate() if t.name == "velmora-wait-set")
            writer.store(float(k))
            assert await waiting == [reader]

    asyncio.run(main())
    assert len(threads) == 1
    assert set_threads_once_idle() == 0


@pytest.mark.filterwarnings("ignore::pytest.PytestUnraisableExceptionWarning")
def test_a_loop_that_refuses_a_result_leaves_the_serving_thread_working(shm_name):
    """The serving thread outlives a loop whose call_soon_threadsafe fails in a way
    nobody foresaw: the next wait, on the same thread, is served."""

    class Refusing(asyncio.SelectorEventLoop):
        refusals = 1

        def call_soon_threadsafe(self, *args, **kwargs):
            if self.refusals:
                self.refusals -= 1
                raise ValueError("refused")
            return super().call_soon_threadsafe(*args, **kwargs)

    writer, reader = v.SeqlockWriterF64(shm_name), v.SeqlockReaderF64(shm_name)
    ws = v.WaitSet()
    ws.add(reader)

    async def main():
        lost = asyncio.ensure_future(ws.wait_async(timeout=0.05))
        with pytest.raises(asyncio.TimeoutError):
            await asyncio.wait_for(asyncio.shield(lost), 1.0)
        waiting = asyncio.ensure_future(ws.wait_async(timeout=10))
        await asyncio.sleep(0.01)
        writer.store(1.0)
        return await asyncio.wait_for(waiting, 5.0)

    loop = Refusing()
    try:
        assert loop.run_until_complete(main()) == [reader]
    finally:
        loop.close()


def test_async_wait_reports_changes_and_cancels(shm_name, no_set_threads):
    writer_child = spawn(
        """
        import sys, time, velmora_py as v
        w = v.RecordWriter(sys.argv[1], "<f8")
        print("ready", flush=True)
        sys.stdin.readline()
        w.store(1.0)
        print("done", flush=True)
        sys.stdin.readline()
        """,
        shm_name,
    )
    assert read_line(writer_child) == "ready"
    reader = v.RecordReader(shm_name)
    ws = v.WaitSet()
    ws.add(reader)

    async def main():
        waiting = asyncio.ensure_future(ws.wait_async(timeout=20))
        await asyncio.sleep(0.05)
        assert not waiting.done() and set_threads() == 1
        writer_child.stdin.write("\n")
        writer_child.stdin.flush()
        assert await waiting == [reader]
        assert float(reader.load()) == 1.0
        # A cancelled wait ends its thread and leaves the set usable.
        task = asyncio.ensure_future(ws.wait_async())
        await asyncio.sleep(0.05)
        task.cancel()
        with pytest.raises(asyncio.CancelledError):
            await task
        assert await ws.wait_async(timeout=0.01) is None

    try:
        asyncio.run(main())
    finally:
        finish(writer_child)
    assert set_threads_once_idle() == 0
    assert ws.wait(timeout=0) is None
    assert np.isfinite(float(reader.load()))
