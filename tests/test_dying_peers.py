"""Peers killed with SIGKILL at random moments: the survivors never see a torn record or
frame, keep going within the documented bounds, or get the documented clear error, and
a wait that can no longer end by itself still ends with Ctrl-C.

Each test runs one supervisor child that forks victims and kills them; the supervisor
checks what the survivors see and prints its tallies as JSON. SEED in a failure message
repeats the same kill moments.
"""

import json
import mmap
import os
import struct
import time

import pytest

import velmora_py as v
from childproc import finish, run, spawn
from soak.knobs import MODES, child_timeout
from soak.peers import SUPERVISOR


def supervise(body: str, name: str, kills: int, seconds: float) -> dict:
    seed = int.from_bytes(os.urandom(4), "little")
    try:
        out = run(SUPERVISOR + body, name, kills, seconds, seed,
                  timeout=child_timeout(seconds + kills * 0.5))
    except AssertionError as e:
        raise AssertionError(f"SEED {seed}: {e}") from None
    tally = json.loads(out.strip().splitlines()[-1])
    print(f"\n{name}: {tally}")
    return tally


# The writer stores records (k, 3k, -k): any mix of two stores breaks the relation.
SEQLOCK = """
reader = v.SeqlockReaderStampedF64(name)


def consistent(x):
    return x.sequence == 3 * x.timestamp_ns and x.data == -float(x.timestamp_ns)


def writer_from(start):
    def body(ready):
        w = v.SeqlockWriterStampedF64(name)
        s = v.StampedF64()
        k = start
        while True:
            k += 1
            s.timestamp_ns, s.sequence, s.data = k, 3 * k, -float(k)
            w.store(s)
            if k == start + 1:
                ready()
    return body


t = dict(kills=0, left_odd=0, errors_checked=0, repaired=0, loads=0)
last = 0
left_odd = False
while more(t["kills"]):
    pid = victim(writer_from(last))
    if left_odd:
        # The new writer has stored over the dead one's half-written value.
        x = reader.load()
        assert consistent(x) and x.timestamp_ns > last, x
        t["repaired"] += 1
    if t["kills"] % 2:
        kill_when(pid, lambda: reader.sequence() % 2 == 1)
    else:
        kill(pid, rng.uniform(0, 0.01))
    t["kills"] += 1
    left_odd = reader.sequence() % 2 == 1
    if left_odd:
        t["left_odd"] += 1
        if t["errors_checked"] < 3:
            elapsed = expect_runtime_error(reader.load, "seqlock read")
            assert 0.9 <= elapsed < 10, elapsed
            t["errors_checked"] += 1
        continue
    x = reader.load()
    t["loads"] += 1
    assert consistent(x), x
    assert x.timestamp_ns >= last, (x, last)
    last = x.timestamp_ns
print(json.dumps(t))
"""


# Insert k carries (10k + 10, k, k + 0.5), so a record names its own insert number.
CYCLIC = """
reader = v.CyclicBufferReaderStampedF64(name)
series = v.TimeSeriesStampedF64(name)
segment = open("/dev/shm/" + name, "r+b")
words = mmap.mmap(segment.fileno(), 2056)
N = 64


def record(k):
    s = v.StampedF64()
    s.timestamp_ns, s.sequence, s.data = 10 * k + 10, k, k + 0.5
    return s


def consistent(x):
    return x.timestamp_ns == 10 * x.sequence + 10 and x.data == x.sequence + 0.5


def odd_slots():
    return [j for j in range(N) if struct.unpack_from("<I", words, 8 + 32 * j)[0] & 1]


def writer(ready):
    w = v.CyclicBufferWriterStampedF64(name)
    k = w.total_writes()
    first = k
    while True:
        w.insert(record(k))
        if k == first:
            ready()
        k += 1


t = dict(kills=0, left_odd=0, errors_checked=0, repaired=0, records=0, lookups=0,
         oldest_lapped=0)
left_odd = False
while more(t["kills"]):
    before = reader.total_writes()
    pid = victim(writer)
    if left_odd:
        # The first insert of the new writer went into the slot left odd.
        latest = reader.get_latest()
        assert consistent(latest) and latest.sequence >= before, latest
        t["repaired"] += 1
    if t["kills"] % 2:
        kill_when(pid, lambda: bool(odd_slots()))
    else:
        kill(pid, rng.uniform(0, 0.01))
    t["kills"] += 1

    w = reader.total_writes()
    stuck = odd_slots()
    # Only the slot of the insert that was cut short can be odd: it is insert w's.
    assert stuck in ([], [w % N]), (w, stuck)
    left_odd = bool(stuck)
    t["left_odd"] += left_odd
    latest = reader.get_latest()
    assert consistent(latest) and latest.sequence == w - 1, (w, latest)
    n = reader.available()
    # A victim killed after its slot store but before it published the count leaves
    # insert w complete in the oldest slot: a full buffer then shows it one lap ahead.
    oldest_lapped = False
    for i in range(n):
        x = reader.try_get(i, 1000)
        if (w - 1 - i) % N in stuck:
            assert x is None, x
            continue
        assert x is not None and consistent(x), (w, i, x)
        if n == N and i == N - 1 and x.sequence == w:
            oldest_lapped = True
        else:
            assert x.sequence == w - 1 - i, (w, i, x)
        t["records"] += 1
    t["oldest_lapped"] += oldest_lapped
    for i in rng.sample(range(max(n - 2, 0)), min(8, max(n - 2, 0))):
        key = 10 * (w - 1 - i) + 10
        c = series.find_closest(key)
        assert c is not None and c.timestamp_ns == key and consistent(c), (key, c)
        p = series.find_interpolation_pair(key - 5)
        if (w - n) % N in stuck or oldest_lapped:
            # The oldest sample cannot be read or is newer than the newest, and a pair
            # lookup gives no value then.
            assert p is None, p
            continue
        assert p is not None and consistent(p.before) and consistent(p.after), p
        assert p.before.timestamp_ns == key - 10 and p.after.timestamp_ns == key, (key, p)
        assert p.alpha == 0.5
        t["lookups"] += 2
    if stuck and t["errors_checked"] < 3:
        elapsed = expect_runtime_error(lambda: reader.get(N - 1), "cyclic buffer read")
        assert 0.9 <= elapsed < 10, elapsed
        t["errors_checked"] += 1
words.close()
segment.close()
print(json.dumps(t))
"""


# Store victims copy frames back to back, so most die holding the lock word in `store`;
# swap victims loop over load() + wait(), so most die holding it in a swap copy.
DOUBLE_BUFFER = """
writer = pixelswap.DoubleBufferShm(name)
viewer = pixelswap.DoubleBufferShm(name)
lock_file = open("/dev/shm/" + name + "_lock", "r+b")
lock = mmap.mmap(lock_file.fileno(), 4)
LIVENESS_S = 2.0


def swapper(ready):
    b = pixelswap.DoubleBufferShm(name)
    first = True
    while True:
        b.load()
        b.wait()
        if first:
            ready()
            first = False


def view():
    snapshot = viewer.load()
    viewer.wait()
    return snapshot.frame_number(), snapshot.timestamp(), snapshot.get_data()


t = dict(kills=0, kills_in_store=0, kills_in_swap=0, held_at_death=0, frames_checked=0,
         torn_after_dead_store=0, slowest_s=0.0)
k = 0
while more(t["kills"]):
    in_store = t["kills"] % 2 == 0
    if in_store:
        start = 1_000_000 * (t["kills"] + 1)
        pid = victim(storing_frames(lambda: pixelswap.DoubleBufferShm(name), start))
    else:
        pid = victim(swapper)
    kill(pid, rng.uniform(0, 0.05))
    t["kills"] += 1
    t["kills_in_store" if in_store else "kills_in_swap"] += 1
    held = lock[:4] == b"\\x01\\x00\\x00\\x00"
    t["held_at_death"] += held

    start = time.monotonic()
    got = view()
    took = time.monotonic() - start
    if not whole(*got):
        # A store cut short leaves a partly copied frame in the segment, and the next
        # swap copies it as it is; only a dead store can do that.
        assert in_store and held, (in_store, held, got[:2])
        t["torn_after_dead_store"] += 1
    t["frames_checked"] += 1

    k += 1
    start = time.monotonic()
    writer.store(frame(k))
    got = view()
    took = max(took, time.monotonic() - start)
    assert got[0] == k and whole(*got), got[:2]
    t["frames_checked"] += 1
    t["slowest_s"] = max(t["slowest_s"], round(took, 3))
    assert took < LIVENESS_S, took
print(json.dumps(t))
"""


# Every round uses names of its own.
PRODUCER_CONSUMER = """
t = dict(kills=0, producers_killed=0, consumers_killed=0, frames_checked=0, interrupted=0,
         peer_closed=0)
INTERRUPT_AFTER = 0.25


def interrupted(step):
    # Runs step() until it learns that its peer is gone, then until it blocks for good
    # waiting for a new one; Ctrl-C must end that wait.
    helper = interrupt_in(INTERRUPT_AFTER)
    try:
        try:
            while True:
                step()
        except RuntimeError as e:
            assert "the other side closed the channel" in str(e), e
            t["peer_closed"] += 1
            while True:
                step()
    except KeyboardInterrupt:
        t["interrupted"] += 1
    finally:
        reap(helper)


while more(t["kills"]):
    pair = f"{name}_{t['kills']}"
    pc = pixelswap.ProducerConsumer(pair)
    kill_producer = t["kills"] % 2 == 0
    if kill_producer:
        pid = victim(storing_frames(lambda: pixelswap.ProducerConsumer(pair)))
        got = []

        def take():
            image = pc.load()
            got.append((image.frame_number, whole(image.frame_number, image.timestamp,
                                                   image.get_data())))

        until = time.monotonic() + rng.uniform(0, 0.15)
        while time.monotonic() < until:
            take()
        kill(pid, 0)
        t["producers_killed"] += 1
        # At most the frame the producer finished is still pending; then the load waits
        # for a producer that will never come.
        interrupted(take)
        assert got == [(k, True) for k in range(1, len(got) + 1)], got
        t["frames_checked"] += len(got)
    else:
        report_rd, report_wr = os.pipe()

        def consumer(ready):
            c = pixelswap.ProducerConsumer(pair)
            ready()
            while True:
                image = c.load()
                ok = whole(image.frame_number, image.timestamp, image.get_data())
                os.write(report_wr, b"%d %d\\n" % (image.frame_number, ok))

        pid = victim(consumer)
        os.close(report_wr)
        sent = [0]

        def give():
            sent[0] += 1
            pc.store(frame(sent[0]))

        until = time.monotonic() + rng.uniform(0, 0.15)
        while time.monotonic() < until:
            give()
        kill(pid, 0)
        t["consumers_killed"] += 1
        # The slot stays taken by the dead consumer or by the frame it never took.
        interrupted(give)
        with os.fdopen(report_rd, "rb") as f:
            got = [tuple(map(int, line.split())) for line in f.read().splitlines()]
        assert got == [(k, 1) for k in range(1, len(got) + 1)], got
        t["frames_checked"] += len(got)
    t["kills"] += 1
    del pc
print(json.dumps(t))
"""


@pytest.mark.parametrize("mode", MODES)
def test_killed_seqlock_writers(shm_name, mode):
    tally = supervise(SEQLOCK, shm_name, mode.pick(50, 300), mode.seconds(0))
    assert tally["loads"] > 0
    # Every cell a dead writer left odd was repaired by the next writer, bar the last.
    assert tally["repaired"] >= tally["left_odd"] - 1


@pytest.mark.parametrize("mode", MODES)
def test_killed_cyclic_buffer_writers(shm_name, mode):
    tally = supervise(CYCLIC, shm_name, mode.pick(50, 300), mode.seconds(0))
    assert tally["records"] > 0 and tally["lookups"] > 0
    assert tally["repaired"] >= tally["left_odd"] - 1


@pytest.mark.parametrize("mode", MODES)
def test_killed_double_buffer_lock_holders(shm_name, mode):
    tally = supervise(DOUBLE_BUFFER, shm_name, mode.pick(30, 300), mode.seconds(0))
    assert tally["held_at_death"] > 0


@pytest.mark.parametrize("mode", MODES)
def test_killed_producer_consumer_peers(shm_name, mode):
    tally = supervise(PRODUCER_CONSUMER, shm_name, mode.pick(30, 200), mode.seconds(0))
    assert tally["interrupted"] == tally["kills"]


TORN_AFTER_DEAD_STORE = """
viewer = pixelswap.DoubleBufferShm(name)
lock_file = open("/dev/shm/" + name + "_lock", "r+b")
lock = mmap.mmap(lock_file.fileno(), 4)


for attempt in range(10):
    pid = victim(storing_frames(lambda: pixelswap.DoubleBufferShm(name)))
    kill(pid, rng.uniform(0.01, 0.05))
    if lock[:4] == b"\\x01\\x00\\x00\\x00":
        break
else:
    raise SystemExit("the writer was never killed in the middle of a store")
snapshot = viewer.load()
viewer.wait()
k = snapshot.frame_number()
assert whole(k, snapshot.timestamp(), snapshot.get_data()), f"frame {k} is torn"
print(json.dumps(dict(kills=attempt + 1)))
"""


def test_a_load_after_a_writer_died_mid_store_is_whole(shm_name):
    supervise(TORN_AFTER_DEAD_STORE, shm_name, 1, 0)
