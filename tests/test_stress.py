"""One writer and three readers per primitive, each in its own process, at full speed:
no torn or mismatched record or frame, every lookup finishes, and the counters agree
with what was written. Each child checks everything it reads and ends with a JSON line
of tallies; the last check of each reader is against the writer's final count.
"""

import json

import pytest

from childproc import finish, read_line, spawn
from soak.knobs import MODES, child_timeout
from soak.peers import FRAMES

READERS = 3

# Readers run until a line "stop K" arrives, K being the number of records written.
STOPPABLE = """
import json, select, sys, time


def stop_requested():
    return bool(select.select([sys.stdin], [], [], 0)[0])


def final_count():
    return int(sys.stdin.readline().split()[1])
"""




def run_writer_and_readers(writer: str, reader: str, name: str, seconds: float):
    """Starts the readers, then the writer; stops the readers with the writer's count."""
    timeout = child_timeout(seconds)
    readers = [spawn(STOPPABLE + reader, name) for _ in range(READERS)]
    try:
        for proc in readers:
            assert read_line(proc, timeout) == "ready"
        written = int(finish(spawn(writer, name, seconds), timeout).split()[-1])
        for proc in readers:
            try:
                proc.stdin.write(f"stop {written}\n")
                proc.stdin.flush()
            except BrokenPipeError:
                raise AssertionError(f"reader ended early:\n{proc.communicate()[1]}") from None
        tallies = [json.loads(finish(proc, timeout).split("\n")[-2]) for proc in readers]
    finally:
        for proc in readers:
            if proc.poll() is None:
                proc.kill()
                proc.communicate()
    print(f"\n{name}: written {written}, readers {tallies}")
    return written, tallies


SEQLOCK_WRITER = """
import sys, time, velmora_py as v
stamped = v.SeqlockWriterStampedF64(sys.argv[1])
plain = v.SeqlockWriterF64(sys.argv[1] + "_f64")
s = v.StampedF64()
k = 0
end = time.monotonic() + float(sys.argv[2])
while time.monotonic() < end:
    for _ in range(500):
        k += 1
        s.timestamp_ns, s.sequence, s.data = k, 3 * k, -float(k)
        stamped.store(s)
        plain.store(float(k))
print(k)
"""

SEQLOCK_READER = """
import velmora_py as v
stamped = v.SeqlockReaderStampedF64(sys.argv[1])
plain = v.SeqlockReaderF64(sys.argv[1] + "_f64")
print("ready", flush=True)
t = dict(loads=0, distinct=0)
last = last_plain = 0
while not stop_requested():
    for _ in range(200):
        x = stamped.load()
        assert x.sequence == 3 * x.timestamp_ns and x.data == -float(x.timestamp_ns), x
        assert x.timestamp_ns >= last, (x, last)
        t["distinct"] += x.timestamp_ns != last
        last = x.timestamp_ns
        p = plain.load()
        assert p >= last_plain and p == int(p), (p, last_plain)
        last_plain = p
        t["loads"] += 2
k = final_count()
x = stamped.load()
assert (x.timestamp_ns, x.sequence, x.data) == (k, 3 * k, -float(k)), (x, k)
assert stamped.sequence() == plain.sequence() == 2 * k
assert plain.load() == float(k)
print(json.dumps(t))
"""

CYCLIC_WRITER = """
import sys, time, velmora_py as v
w = v.CyclicBufferWriterStampedF64(sys.argv[1])
s = v.StampedF64()
k = 0
end = time.monotonic() + float(sys.argv[2])
while time.monotonic() < end:
    for _ in range(256):
        s.timestamp_ns, s.sequence, s.data = 10 * k + 10, k, k + 0.5
        w.insert(s)
        k += 1
assert w.total_writes() == k
print(k)
"""

# Insert k carries (10k + 10, k, k + 0.5).
CYCLIC_READER = """
import velmora_py as v
reader = v.CyclicBufferReaderStampedF64(sys.argv[1])
series = v.TimeSeriesStampedF64(sys.argv[1])
print("ready", flush=True)


def consistent(x):
    return x.timestamp_ns == 10 * x.sequence + 10 and x.data == x.sequence + 0.5


t = dict(reads=0, lookups=0, found=0)
last = 0
while not stop_requested():
    for _ in range(50):
        before = reader.total_writes()
        latest = reader.get_latest()
        if before == 0 and latest.timestamp_ns == 0:
            assert (latest.sequence, latest.data) == (0, 0.0), latest
            continue
        assert consistent(latest), latest
        assert latest.sequence >= last
        last = latest.sequence
        for i in (0, 1, 31, 63):
            x = reader.get(i) if i < reader.available() else reader.try_get(i)
            assert x is None or consistent(x), (i, x)
            t["reads"] += 1
        target = 10 * max(last - 30, 0) + 15
        c = series.find_closest(target)
        p = series.find_interpolation_pair(target)
        f = series.get_latest_if_fresh(10 * last)
        for x in (c, f) + ((p.before, p.after) if p else ()):
            assert x is None or consistent(x), x
        if p is not None:
            assert p.before.timestamp_ns <= target <= p.after.timestamp_ns, (target, p.before, p.after)
            assert 0.0 <= p.alpha <= 1.0
        t["lookups"] += 3
        t["found"] += (c is not None) + (p is not None) + (f is not None)
k = final_count()
assert reader.total_writes() == series.total_writes() == k
assert reader.available() == min(k, 64)
for i in range(min(k, 64)):
    x = reader.get(i)
    assert consistent(x) and x.sequence == k - 1 - i, (i, x)
    key = 10 * x.sequence + 10
    assert series.find_closest(key).timestamp_ns == key
    if i + 1 < min(k, 64):
        p = series.find_interpolation_pair(key - 5)
        assert (p.before.timestamp_ns, p.after.timestamp_ns, p.alpha) == (key - 10, key, 0.5)
print(json.dumps(t))
"""

DOUBLE_BUFFER_WRITER = FRAMES + """
import sys, time
buffer = pixelswap.DoubleBufferShm(sys.argv[1])
k = 0
end = time.monotonic() + float(sys.argv[2])
while time.monotonic() < end:
    k += 1
    buffer.store(frame(k))
print(k)
"""

DOUBLE_BUFFER_VIEWER = FRAMES + """
buffer = pixelswap.DoubleBufferShm(sys.argv[1])
print("ready", flush=True)
t = dict(frames=0, distinct=0)
last = 0
while not stop_requested():
    snapshot = buffer.load()
    buffer.wait()
    k = snapshot.frame_number()
    assert whole(k, snapshot.timestamp(), snapshot.get_data(), full=t["frames"] % 8 == 0), k
    assert k >= last, (k, last)
    t["distinct"] += k != last
    last = k
    t["frames"] += 1
k = final_count()
snapshot = buffer.load()
buffer.wait()
assert snapshot.frame_number() == k and whole(k, snapshot.timestamp(), snapshot.get_data()), k
print(json.dumps(t))
"""

# Frame 0 (all zero) tells a consumer to stop; the producer sends one per consumer.
PRODUCER = FRAMES + """
import sys, time
pc = pixelswap.ProducerConsumer(sys.argv[1])
print("ready", flush=True)
sys.stdin.readline()
k = 0
end = time.monotonic() + float(sys.argv[2])
while time.monotonic() < end:
    k += 1
    pc.store(frame(k))
for _ in range(int(sys.argv[3])):
    pc.store(frame(0))
print(k, flush=True)
sys.stdin.read()  # stay attached until every consumer has finished
"""

CONSUMER = FRAMES + """
import json, sys
pc = pixelswap.ProducerConsumer(sys.argv[1])
print("ready", flush=True)
received = []
while True:
    image = pc.load()
    k = image.frame_number
    assert whole(k, image.timestamp, image.get_data(), full=len(received) % 8 == 0), k
    if k == 0:
        break
    received.append(k)
print(json.dumps(received), flush=True)
sys.stdin.read()
"""


@pytest.mark.parametrize("mode", MODES)
def test_seqlock_cells_under_three_readers(shm_name, mode):
    written, tallies = run_writer_and_readers(SEQLOCK_WRITER, SEQLOCK_READER, shm_name,
                                              mode.seconds(3.0))
    assert written > 1000
    assert all(t["loads"] > 1000 and t["distinct"] > 10 for t in tallies)


@pytest.mark.parametrize("mode", MODES)
def test_cyclic_buffer_and_time_series_under_three_readers(shm_name, mode):
    written, tallies = run_writer_and_readers(CYCLIC_WRITER, CYCLIC_READER, shm_name,
                                              mode.seconds(3.0))
    assert written > 1000
    assert all(t["lookups"] > 0 and t["found"] > 0 for t in tallies)


@pytest.mark.parametrize("mode", MODES)
def test_double_buffer_one_writer_three_viewers(shm_name, mode):
    written, tallies = run_writer_and_readers(DOUBLE_BUFFER_WRITER, DOUBLE_BUFFER_VIEWER,
                                              shm_name, mode.seconds(3.0))
    assert written > 10
    assert all(t["frames"] > 0 for t in tallies)


@pytest.mark.parametrize("mode", MODES)
def test_producer_consumer_each_frame_to_exactly_one_consumer(shm_name, mode):
    seconds = mode.seconds(3.0)
    timeout = child_timeout(seconds)
    # Everyone attaches before the first frame: a side that ends removes the names.
    consumers = [spawn(CONSUMER, shm_name) for _ in range(READERS)]
    producer = spawn(PRODUCER, shm_name, seconds, READERS)
    procs = consumers + [producer]
    try:
        for proc in procs:
            assert read_line(proc, timeout) == "ready"
        producer.stdin.write("go\n")
        producer.stdin.flush()
        stored = int(read_line(producer, timeout))
        received = [json.loads(read_line(proc, timeout)) for proc in consumers]
        for proc in procs:
            finish(proc, timeout)
    finally:
        for proc in procs:
            if proc.poll() is None:
                proc.kill()
                proc.communicate()
    every = sorted(k for got in received for k in got)
    print(f"\n{shm_name}: stored {stored}, received {[len(got) for got in received]}")
    assert every == list(range(1, stored + 1))
    assert all(got == sorted(got) for got in received)
