"""Readers that sleep until the next store: wait() and wait_async() on every reader
class, against writers in other processes."""

import asyncio
import mmap
import signal
import struct
import sys
import threading
import time

import numpy as np
import pytest

import pixelswap
import velmora_py as v

from childproc import finish, read_line, run, spawn

# (writer class, reader class, writer method, reader's counter method, counter step)
CHANNELS = {
    "seqlock_f64": ("SeqlockWriterF64", "SeqlockReaderF64", "store", "sequence", 2),
    "seqlock_stamped": ("SeqlockWriterStampedF64", "SeqlockReaderStampedF64", "store", "sequence", 2),
    "cyclic_buffer": (
        "CyclicBufferWriterStampedF64",
        "CyclicBufferReaderStampedF64",
        "insert",
        "total_writes",
        1,
    ),
    "time_series": ("CyclicBufferWriterStampedF64", "TimeSeriesStampedF64", "insert", "total_writes", 1),
}


@pytest.fixture(params=list(CHANNELS))
def channel(request):
    return CHANNELS[request.param]


def value_for(writer_cls: str, k: int):
    return float(k) if writer_cls == "SeqlockWriterF64" else v.stamp_f64(float(k), k)


# Writes value k = 1, 2, ... every `period` seconds until the stop file appears or
# `count` values were written.
PERIODIC_WRITER = """
import os, sys, time, velmora_py as v
name, writer_cls, method = sys.argv[1:4]
period, count = float(sys.argv[4]), int(sys.argv[5])
w = getattr(v, writer_cls)(name)
put = getattr(w, method)
print("ready", flush=True)
k = 0
while k < count and not os.path.exists("/dev/shm/" + name + "_stop"):
    k += 1
    put(float(k) if writer_cls == "SeqlockWriterF64" else v.stamp_f64(float(k), k))
    if period:
        time.sleep(period)
print(k, flush=True)
"""


def stop_writer(name, proc):
    open(f"/dev/shm/{name}_stop", "w").close()
    return finish(proc, timeout=60)


def test_wait_returns_the_counter_after_a_store_in_another_process(shm_name, channel):
    writer_cls, reader_cls, method, counter, step = channel
    reader = getattr(v, reader_cls)(shm_name)
    before = getattr(reader, counter)()
    writer = spawn(PERIODIC_WRITER, shm_name, writer_cls, method, 0.05, 10**9)
    try:
        assert read_line(writer) == "ready"
        # Given explicitly, `after` cannot miss a store made before the call.
        first = reader.wait(before, timeout=30)
        assert first is not None and first >= before + step
        # The default waits for a store after the call.
        now = getattr(reader, counter)()
        later = reader.wait(timeout=30)
        assert later is not None and later > now
        assert later % step == 0
    finally:
        stop_writer(shm_name, writer)


def test_wait_with_a_past_counter_returns_at_once(shm_name, channel):
    writer_cls, reader_cls, method, counter, step = channel
    reader = getattr(v, reader_cls)(shm_name)
    writer = getattr(v, writer_cls)(shm_name)
    getattr(writer, method)(value_for(writer_cls, 1))
    assert reader.wait(0, timeout=0) == step
    assert reader.wait(step, timeout=0) is None


@pytest.mark.parametrize("timeout", [0, 0.05, 0.3])
def test_wait_without_a_store_times_out(shm_name, channel, timeout):
    reader = getattr(v, channel[1])(shm_name)
    t0 = time.monotonic()
    assert reader.wait(timeout=timeout) is None
    assert time.monotonic() - t0 >= timeout


@pytest.mark.parametrize(
    "bad, error",
    [
        (dict(timeout=-1.0), ValueError),
        (dict(timeout=float("nan")), ValueError),
        (dict(timeout="1"), TypeError),
        (dict(after=-1), TypeError),
        (dict(after=1.5), TypeError),
    ],
)
def test_wait_refuses_bad_arguments(shm_name, channel, bad, error):
    reader = getattr(v, channel[1])(shm_name)
    with pytest.raises(error):
        reader.wait(**bad)


WAITS_UNTIL_INTERRUPTED = """
import sys, threading, time, velmora_py as v
r = getattr(v, sys.argv[2])(sys.argv[1])
ticks = 0
def tick():
    global ticks
    while True:
        ticks += 1
        time.sleep(0.001)
threading.Thread(target=tick, daemon=True).start()
print("ready", flush=True)
try:
    r.wait()
    print("returned")
except KeyboardInterrupt:
    print("interrupted", ticks, flush=True)
"""


def test_ctrl_c_ends_a_wait_that_released_the_interpreter(shm_name, channel):
    child = spawn(WAITS_UNTIL_INTERRUPTED, shm_name, channel[1])
    assert read_line(child) == "ready"
    time.sleep(0.3)
    child.send_signal(signal.SIGINT)
    sent = time.monotonic()
    line = read_line(child, timeout=30)
    delay = time.monotonic() - sent
    finish(child)
    word, ticks = line.split()
    assert word == "interrupted"
    assert int(ticks) > 50, "other threads did not run while the wait slept"
    assert delay < 5, f"KeyboardInterrupt came {delay:.2f} s after the signal"


# The async form looks at the cell again and again rather than sleeping in one wait:
# the stall must still be judged across those looks.
@pytest.mark.parametrize("form", ["r.wait(timeout=20)", "asyncio.run(awaited(r.wait_async))"])
def test_wait_on_a_cell_left_odd_reports_the_stall(shm_name, form):
    keeper = v.SeqlockWriterF64(shm_name)
    with open(f"/dev/shm/{shm_name}", "r+b") as f, mmap.mmap(f.fileno(), 0) as m:
        m[0:4] = struct.pack("<I", 7)
    out = run(
        f"""
        import asyncio, sys, time, velmora_py as v
        async def awaited(wait_async):
            return await wait_async(timeout=20)
        r = v.SeqlockReaderF64(sys.argv[1])
        t0 = time.monotonic()
        try:
            {form}
            print("returned")
        except RuntimeError as e:
            print(round(time.monotonic() - t0, 2), e)
        """,
        shm_name,
        timeout=40,
    )
    elapsed, message = out.split(" ", 1)
    assert 0.9 <= float(elapsed) < 15
    assert f"/dev/shm/{shm_name}" in message and "seqlock wait" in message
    del keeper


COUNT = 20_000

# Lost wake-ups. Both children sleep without slices (VELMORA_UNSLICED_WAITS), so a
# wake that does not arrive leaves a wait asleep until its timeout instead of costing
# one 10 ms slice; a wait that took its whole timeout (even if it then found the
# store) is a lost wake. The writer stores in bursts of random length, each started after a
# random pause, then sleeps until the reader acknowledges the burst's last value on a
# second cell: no later store can rescue a reader that lost the wake of a burst.
HANDSHAKE_WRITER = """
import os, random, sys, time
os.environ["VELMORA_UNSLICED_WAITS"] = "1"
import velmora_py as v
LIMIT = 5.0
name, writer_cls, method, count = sys.argv[1], sys.argv[2], sys.argv[3], int(sys.argv[4])
writer_args = {"dtype": "f8"} if writer_cls == "RecordWriter" else {}
put = getattr(getattr(v, writer_cls)(name, **writer_args), method)
ack = v.SeqlockReaderF64(name + "_ack")
rng = random.Random(1)
k = 0
while k < count:
    pause_until = time.perf_counter() + rng.random() * 50e-6
    while time.perf_counter() < pause_until:
        pass
    for _ in range(min(rng.randint(1, 32), count - k)):
        k += 1
        put(float(k) if writer_cls in ("SeqlockWriterF64", "RecordWriter") else v.stamp_f64(float(k), k))
    while True:
        seen = ack.sequence()
        if ack.load() >= k:
            break
        start = time.monotonic()
        if ack.wait(seen, timeout=LIMIT) is None or time.monotonic() - start >= LIMIT:
            sys.exit(f"writer: lost wake-up, asleep for {LIMIT} s waiting for the reader to see {k}")
print(k, flush=True)
"""

HANDSHAKE_READER = """
import os, sys, time
os.environ["VELMORA_UNSLICED_WAITS"] = "1"
import velmora_py as v
LIMIT = 5.0
name, reader_cls, count = sys.argv[1], sys.argv[2], int(sys.argv[3])
ack = v.SeqlockWriterF64(name + "_ack")
if reader_cls == "RecordReader":
    # A typed reader needs its writer first: the first wait then returns at once.
    print("ready", flush=True)
    deadline = time.monotonic() + 30
    while True:
        try:
            reader = v.RecordReader(name)
            break
        except RuntimeError:
            if time.monotonic() > deadline:
                raise
            time.sleep(0.001)
else:
    reader = getattr(v, reader_cls)(name)
    print("ready", flush=True)
wakes, last = 0, 0
if reader_cls.startswith("Seqlock") or reader_cls == "RecordReader":
    seen = 0
    while last < count:
        start = time.monotonic()
        counter = reader.wait(seen, timeout=LIMIT)
        if counter is None or time.monotonic() - start >= LIMIT:
            sys.exit(f"reader: lost wake-up, asleep for {LIMIT} s after {last} of {count}")
        assert counter > seen and counter % 2 == 0, (seen, counter)
        value = reader.load()
        k = int(value if isinstance(value, float) else value.sequence)
        assert k >= counter // 2 and k >= last, (k, counter, last)  # never an older store
        seen, last, wakes = counter, k, wakes + 1
        ack.store(float(k))
    print(wakes, 0, flush=True)
else:
    position, expected, missed = 0, 1, 0
    while position < count:
        start = time.monotonic()
        if reader.wait(position, timeout=LIMIT) is None or time.monotonic() - start >= LIMIT:
            sys.exit(f"reader: lost wake-up, asleep for {LIMIT} s at {position} of {count}")
        values, lost, position = reader.read_since(position)
        expected += lost
        missed += lost
        for s in values:
            assert s.sequence == expected and s.data == float(expected), (s, expected)
            expected += 1
        wakes += 1
        ack.store(float(expected - 1))
    assert expected == count + 1, expected
    print(wakes, missed, flush=True)
"""

WRITER_OF = {
    "SeqlockReaderF64": ("SeqlockWriterF64", "store"),
    "SeqlockReaderStampedF64": ("SeqlockWriterStampedF64", "store"),
    "CyclicBufferReaderStampedF64": ("CyclicBufferWriterStampedF64", "insert"),
    "TimeSeriesStampedF64": ("CyclicBufferWriterStampedF64", "insert"),
    "RecordReader": ("RecordWriter", "store"),
}


@pytest.mark.parametrize("reader_cls", list(WRITER_OF))
def test_no_lost_wake_up_when_each_burst_waits_for_the_reader(shm_name, reader_cls):
    """Every value is seen in order (a ring's reader may count some missed, never
    skip one silently), and no wait sleeps through the store it waits for."""
    reader = spawn(HANDSHAKE_READER, shm_name, reader_cls, COUNT)
    assert read_line(reader) == "ready"
    writer = spawn(HANDSHAKE_WRITER, shm_name, *WRITER_OF[reader_cls], COUNT)
    wakes, missed = map(int, finish(reader, timeout=120).split())
    assert finish(writer, timeout=30).strip() == str(COUNT)
    # Each burst needs at least one wake-up of its own.
    assert wakes >= COUNT // 32 and missed == 0
    print(f"{wakes} wake-ups for {COUNT} stores")


def test_read_since_counts_what_fell_out_of_the_buffer(shm_name):
    writer = v.CyclicBufferWriterStampedF64(shm_name)
    reader = v.CyclicBufferReaderStampedF64(shm_name)
    assert reader.read_since(0) == ([], 0, 0)
    for k in range(1, 101):
        writer.insert(v.stamp_f64(float(k), k))
    values, missed, count = reader.read_since(90)
    assert [s.sequence for s in values] == list(range(91, 101)) and (missed, count) == (0, 100)
    values, missed, count = reader.read_since(0)
    # 64 slots; the oldest is the one the next insert overwrites, so a reader a whole
    # buffer behind cannot tell it from that insert and counts it missed.
    assert [s.sequence for s in values] == list(range(38, 101)) and missed == 37
    assert reader.read_since(100) == ([], 0, 100)
    assert reader.read_since(500) == ([], 0, 100)


# asyncio


def test_asyncio_reads_two_channels_in_one_loop(shm_name):
    cell = v.SeqlockReaderStampedF64(shm_name + "_pose")
    ring = v.CyclicBufferReaderStampedF64(shm_name + "_imu")
    writer = spawn(
        """
        import os, sys, time, velmora_py as v
        pose = v.SeqlockWriterStampedF64(sys.argv[1] + "_pose")
        imu = v.CyclicBufferWriterStampedF64(sys.argv[1] + "_imu")
        print("ready", flush=True)
        while not os.path.exists("/dev/shm/" + sys.argv[1] + "_go"):
            time.sleep(0.001)
        for k in range(1, 301):
            imu.insert(v.stamp_f64(float(k), k))
            if k % 3 == 0:
                pose.store(v.stamp_f64(float(k // 3), k // 3))
            time.sleep(0.001)
        """,
        shm_name,
    )

    async def poses():
        seen, last = 0, 0
        while last < 100:
            seen = await cell.wait_async(seen, timeout=20)
            assert seen is not None
            last = cell.load().sequence
        return last

    async def imu():
        count, got, lost = 0, [], 0
        while count < 300:
            assert await ring.wait_async(count, timeout=20) is not None
            values, missed, count = ring.read_since(count)
            lost += missed
            got += [s.sequence for s in values]
        return got, lost

    async def main():
        readers = asyncio.gather(poses(), imu())
        await asyncio.sleep(0.05)
        open(f"/dev/shm/{shm_name}_go", "w").close()
        return await readers

    try:
        assert read_line(writer) == "ready"
        last_pose, (samples, lost) = asyncio.run(main())
    finally:
        open(f"/dev/shm/{shm_name}_go", "w").close()
        finish(writer)
    # One sample a millisecond is slow enough for the reader, unless the machine stalls
    # it for a whole buffer's worth; either way each one is accounted for, in order.
    assert last_pose == 100 and len(samples) + lost == 300 and samples[-1] == 300
    assert all(a < b for a, b in zip(samples, samples[1:]))


def velmora_threads():
    return sum(t.name == "velmora-async-waits" for t in threading.enumerate())


def wait_for_no_waiting_threads():
    deadline = time.monotonic() + 10
    while velmora_threads() and time.monotonic() < deadline:
        time.sleep(0.01)
    return velmora_threads()


def test_async_wait_for_a_store_already_made_is_done_at_once(shm_name, channel):
    writer_cls, reader_cls, method, counter, step = channel
    writer, reader = getattr(v, writer_cls)(shm_name), getattr(v, reader_cls)(shm_name)
    before = getattr(reader, counter)()
    getattr(writer, method)(value_for(writer_cls, 1))

    async def main():
        done, nothing = reader.wait_async(before), reader.wait_async(timeout=0)
        return done.done() and nothing.done(), await done, await nothing

    assert asyncio.run(main()) == (True, before + step, None)


def test_cancelling_async_waits_ends_their_threads(shm_name, channel):
    reader = getattr(v, channel[1])(shm_name)

    async def main():
        tasks = [asyncio.ensure_future(reader.wait_async()) for _ in range(20)]
        await asyncio.sleep(0.05)
        assert velmora_threads() == 1  # one thread serves every pending wait
        for t in tasks:
            t.cancel()
        results = await asyncio.gather(*tasks, return_exceptions=True)
        assert all(isinstance(r, asyncio.CancelledError) for r in results)
        with pytest.raises(asyncio.TimeoutError):
            await asyncio.wait_for(reader.wait_async(), 0.05)
        assert await reader.wait_async(timeout=0.01) is None

    asyncio.run(main())
    assert wait_for_no_waiting_threads() == 0


def test_a_thousand_async_waits_on_many_channels_share_a_few_threads(shm_name):
    """Waits on one channel share its word, and one thread watches up to 127 words:
    1,000 waits on 200 channels take two threads, and a store settles exactly the
    waits of its own channel."""
    names = [f"{shm_name}_{k}" for k in range(200)]
    writers = [v.SeqlockWriterF64(n) for n in names]
    readers = [v.SeqlockReaderF64(n) for n in names]

    async def main():
        futures = [readers[k % 200].wait_async(timeout=60) for k in range(1000)]
        await asyncio.sleep(0.1)
        assert velmora_threads() == 2
        assert not any(f.done() for f in futures)
        for w in writers[::2]:
            w.store(1.0)
        even = [f for k, f in enumerate(futures) if k % 2 == 0]
        assert await asyncio.wait_for(asyncio.gather(*even), 30) == [2] * 500
        await asyncio.sleep(0.05)
        assert not any(f.done() for k, f in enumerate(futures) if k % 2)
        for w in writers[1::2]:
            w.store(2.0)
        assert await asyncio.wait_for(asyncio.gather(*futures), 30) == [2] * 1000

    try:
        asyncio.run(main())
    finally:
        for end in readers + writers:
            end.close()
    assert wait_for_no_waiting_threads() == 0


# Writer, reader and change of each kind; the record channel and the frame ring wake
# only the sleepers they have counted, so the serving thread must count itself.
ASYNC_KINDS = {
    "seqlock": (v.SeqlockWriterF64, v.SeqlockReaderF64, lambda w, k: w.store(float(k))),
    "cyclic_buffer": (
        v.CyclicBufferWriterStampedF64,
        v.CyclicBufferReaderStampedF64,
        lambda w, k: w.insert(v.stamp_f64(float(k), k)),
    ),
    "record": (lambda n: v.RecordWriter(n, "<f8"), v.RecordReader, lambda w, k: w.store(float(k))),
    "record_stream": (
        lambda n: v.RecordStreamWriter(n, "<f8", capacity=8),
        v.RecordStreamReader,
        lambda w, k: w.insert(float(k)),
    ),
    "frame_ring": (
        lambda n: pixelswap.FrameRingWriter(n, np.uint8, (4,), 4),
        pixelswap.FrameRingReader,
        lambda w, k: w.write(np.full(4, k, np.uint8)),
    ),
}


def test_a_store_no_wake_announces_ends_an_async_wait_beside_a_busy_channel(shm_name):
    """A writer that dies between its store and its wake: the serving thread, kept
    awake by another channel's stores, still sees the change within a slice or so."""
    quiet_writer = v.SeqlockWriterF64(shm_name)
    busy_writer = v.SeqlockWriterF64(shm_name + "_busy")
    quiet, busy = v.SeqlockReaderF64(shm_name), v.SeqlockReaderF64(shm_name + "_busy")

    async def follow_busy(stop):
        counter = busy.sequence()
        while not stop.is_set():
            counter = await busy.wait_async(counter, timeout=1) or counter

    async def store_busy(stop):
        k = 0
        while not stop.is_set():
            k += 1
            busy_writer.store(float(k))
            await asyncio.sleep(0.001)

    async def main():
        stop = asyncio.Event()
        helpers = [asyncio.ensure_future(follow_busy(stop)), asyncio.ensure_future(store_busy(stop))]
        future = quiet.wait_async(timeout=5)
        await asyncio.sleep(0.05)
        with open(f"/dev/shm/{shm_name}", "r+b") as f, mmap.mmap(f.fileno(), 0) as m:
            m[0:4] = struct.pack("<I", 2)  # the counter of one whole store, and no wake
        t0 = time.monotonic()
        result = await future
        elapsed = time.monotonic() - t0
        stop.set()
        await asyncio.gather(*helpers)
        return result, elapsed

    result, elapsed = asyncio.run(main())
    assert result == 2 and elapsed < 1.0
    for end in (quiet, busy, quiet_writer, busy_writer):
        end.close()


def test_loops_of_two_threads_are_settled_each_on_its_own_thread(shm_name):
    """One store ends the waits of two loops running in two threads; each future is
    settled by its own loop's thread (asyncio's debug mode refuses any other)."""
    writer = v.SeqlockWriterF64(shm_name)
    reader = v.SeqlockReaderF64(shm_name)
    waiting = threading.Barrier(3, timeout=10)
    results = {}

    def follow(key):
        async def main():
            future = reader.wait_async(timeout=10)
            waiting.wait()
            return await future

        results[key] = asyncio.run(main(), debug=True)

    threads = [threading.Thread(target=follow, args=(key,)) for key in "ab"]
    for t in threads:
        t.start()
    waiting.wait()
    writer.store(1.0)
    for t in threads:
        t.join(10)
    assert results == {"a": 2, "b": 2}
    assert wait_for_no_waiting_threads() == 0


def test_a_loop_that_cannot_watch_a_descriptor_still_gets_its_results(shm_name):
    """A loop without add_reader() (not every loop has one) is settled through its
    call_soon_threadsafe(), results and errors alike."""

    class WithoutReaders(asyncio.SelectorEventLoop):
        def add_reader(self, *args):
            raise NotImplementedError

    writer, reader = v.SeqlockWriterF64(shm_name), v.SeqlockReaderF64(shm_name)

    async def main():
        waiting = reader.wait_async(timeout=10)
        await asyncio.sleep(0.02)
        writer.store(1.0)
        stored = await asyncio.wait_for(waiting, 5)
        closing = reader.wait_async(timeout=10)
        await asyncio.sleep(0.02)
        threading.Thread(target=reader.close).start()
        with pytest.raises(RuntimeError, match="closed"):
            await asyncio.wait_for(closing, 5)
        return stored

    loop = WithoutReaders()
    try:
        assert loop.run_until_complete(main()) == 2
    finally:
        loop.close()
    writer.close()


def test_a_loop_closed_with_waits_pending_lets_go_of_their_readers(shm_name):
    """asyncio.run cancels the waits its coroutine leaves behind and closes its loop;
    the serving thread ends them after that, and they must not keep their reader (and
    so its mapping) alive: the next loop's first wait that sleeps lets go of them."""
    writer = v.SeqlockWriterF64(shm_name)
    reader, other = v.SeqlockReaderF64(shm_name), v.SeqlockReaderF64(shm_name)
    alone = sys.getrefcount(reader)

    async def leave_pending():
        for _ in range(5):
            asyncio.ensure_future(reader.wait_async())
        await asyncio.sleep(0.01)

    async def one_wait():
        return await other.wait_async(timeout=0.01)

    asyncio.run(leave_pending())
    deadline = time.monotonic() + 5
    while sys.getrefcount(reader) != alone and time.monotonic() < deadline:
        asyncio.run(one_wait())
        time.sleep(0.01)
    assert sys.getrefcount(reader) == alone
    for end in (reader, other, writer):
        end.close()


@pytest.mark.parametrize("kind", ASYNC_KINDS.values(), ids=ASYNC_KINDS.keys())
def test_every_change_settles_a_pending_async_wait_without_a_timeout(shm_name, kind):
    """The waits have no timeout, so nothing but the writer's wake makes the serving
    thread look again: a wake it misses leaves the future pending, which wait_for fails."""
    make_writer, make_reader, change = kind
    writer, reader = make_writer(shm_name), make_reader(shm_name)

    async def main():
        for k in range(1, 31):
            pending = reader.wait_async()
            await asyncio.sleep(0.001 * (k % 4))  # the thread asleep before the change, mostly
            change(writer, k)
            assert await asyncio.wait_for(pending, 5) is not None

    try:
        asyncio.run(main())
    finally:
        reader.close()
        writer.close()


def test_cancelled_async_wait_leaves_a_blocking_wait_asleep(shm_name):
    """Cancellation wakes every sleeper on the word; the others must check and sleep on."""
    reader = v.CyclicBufferReaderStampedF64(shm_name)
    outcome = []
    blocked = threading.Thread(target=lambda: outcome.append(reader.wait(timeout=1.0)))
    blocked.start()

    async def main():
        for _ in range(10):
            task = asyncio.ensure_future(reader.wait_async())
            await asyncio.sleep(0.01)
            task.cancel()

    asyncio.run(main())
    blocked.join(10)
    assert outcome == [None]
    assert wait_for_no_waiting_threads() == 0


def test_async_wait_needs_a_running_loop(shm_name):
    reader = v.SeqlockReaderF64(shm_name)
    with pytest.raises(RuntimeError):
        reader.wait_async()


EXIT_WITH_WAITS_UNDER_WAY = """
import asyncio, sys, velmora_py as v

name, kind = sys.argv[1], sys.argv[2]
if kind == "WaitSet":
    readers = [v.SeqlockReaderF64(name)]
    waiters = [v.WaitSet()]
    waiters[0].add(readers[0])
else:
    readers = waiters = [getattr(v, kind)(name) for _ in range(8)]


async def main():
    # The program ends as soon as the first wait settles its future: the other threads
    # are still settling theirs (with the interpreter lock given up to write to the
    # loop's wake-up pipe) while the interpreter finalizes.
    futures = []
    for waiter in waiters:
        for _ in range(1 if kind == "WaitSet" else 5):
            futures.append(waiter.wait_async(timeout=5))
    await asyncio.wait(futures, return_when=asyncio.FIRST_COMPLETED)


asyncio.run(main())
print("done", flush=True)
"""


def store_f64(writer, k):
    writer.store(float(k))


# reader (or WaitSet) in the child: (writer class, its arguments, how to write value k)
WRITER_FOR_WAITER = {
    "SeqlockReaderF64": (v.SeqlockWriterF64, {}, store_f64),
    "TimeSeriesStampedF64": (
        v.CyclicBufferWriterStampedF64,
        {},
        lambda writer, k: writer.insert(v.stamp_f64(float(k), k)),
    ),
    "RecordReader": (v.RecordWriter, {"dtype": "f8"}, store_f64),
    "WaitSet": (v.SeqlockWriterF64, {}, store_f64),
}


@pytest.mark.parametrize("waiter", list(WRITER_FOR_WAITER))
def test_the_program_exits_cleanly_around_async_waits(shm_name, waiter):
    """A wait thread that comes back just as the interpreter finalizes must not crash it."""
    writer_cls, arguments, write_value = WRITER_FOR_WAITER[waiter]
    writer = writer_cls(shm_name, **arguments)
    storing = threading.Event()
    storing.set()

    def store():
        k = 0
        while storing.is_set():
            k += 1
            write_value(writer, k)

    feeder = threading.Thread(target=store)
    feeder.start()
    try:
        for _ in range(12):
            assert run(EXIT_WITH_WAITS_UNDER_WAY, shm_name, waiter, timeout=30) == "done\n"
    finally:
        storing.clear()
        feeder.join()
        writer.close()
