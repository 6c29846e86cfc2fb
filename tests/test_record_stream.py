"""Record streams: the last N records of any dtype in a self-describing segment, read in
order since a count (with what was overwritten), and looked up on a uint64 key field."""

import asyncio
import time

import numpy as np
import pytest

import velmora_py as v

from childproc import finish, read_line, run, spawn, spawn_module
from soak.knobs import MODES, child_timeout

SAMPLE = np.dtype([("t", "<u8"), ("xyz", "<f8", (3,)), ("flag", "u1")])


def sample(t, k=0):
    return (t, (k, -k, 0.5 * k), k % 256)


@pytest.fixture
def stream(shm_name):
    writer = v.RecordStreamWriter(shm_name, SAMPLE, capacity=5, key_field="t")
    return writer, v.RecordStreamReader(shm_name)


def test_reader_learns_the_type_capacity_and_key(stream):
    _, r = stream
    assert (r.dtype, r.shape, r.capacity, r.key_field) == (SAMPLE, (), 5, "t")
    assert r.available() == 0 and r.get_latest() is None
    assert r.find_closest(1) is None and r.find_interpolation_pair(1) is None
    assert r.get_latest_if_fresh(0) is None
    records, overwritten, count = r.read_since(0)
    assert (len(records), count, overwritten) == (0, 0, 0) and records.dtype == SAMPLE


@pytest.mark.parametrize(
    "inserted, since, first, overwritten",
    [
        (3, 0, 0, 0),  # nothing lost yet
        (5, 2, 2, 0),  # exactly full
        (12, 0, 7, 7),  # the writer lapped the reader: the oldest 5 remain
        (12, 9, 9, 0),
        (12, 12, None, 0),  # up to date
    ],
)
def test_read_since_returns_records_in_order_and_counts_the_lost(stream, inserted, since, first, overwritten):
    w, r = stream
    for k in range(inserted):
        w.insert(sample(100 * k, k))
    records, lost, count = r.read_since(since)
    assert count == inserted and lost == overwritten
    expected = [] if first is None else list(range(first, inserted))
    assert list(records["t"] // 100) == expected
    assert list(records["xyz"][:, 1]) == [-k for k in expected]


def test_read_since_holds_only_the_records_read(shm_name):
    """A reader that keeps up with a long stream gets arrays of the few records it
    reads, not of the whole ring, and every record once."""
    w = v.RecordStreamWriter(shm_name, SAMPLE, (2,), capacity=4096)
    r = v.RecordStreamReader(shm_name)
    count, inserted, seen = 0, 0, []
    for batch in (3, 1, 0, 7):
        for _ in range(batch):
            w.insert(np.array([sample(inserted)] * 2, SAMPLE))
            inserted += 1
        records, lost, count = r.read_since(count)
        owner = records if records.base is None else records.base
        assert records.shape == (batch, 2) and owner.nbytes == records.nbytes and lost == 0
        seen.extend(records["t"][:, 0])
    assert count == 11 and seen == list(range(11))


def test_read_since_refuses_a_count_from_the_future(stream):
    w, r = stream
    w.insert(sample(1))
    with pytest.raises(ValueError, match="beyond"):
        r.read_since(2)


@pytest.mark.parametrize(
    "call, expected",
    [
        (("find_closest", 250), 300),
        (("find_closest", 150), 100),
        (("find_closest", 200), 200),
        (("find_closest", 1000, 0), None),
        (("find_closest", 340, 40), 300),
        (("find_closest", 340, 39), None),
        (("get_latest_if_fresh", 300), 300),
        (("get_latest_if_fresh", 301), None),
        (("find_interpolation_pair", 250), (200, 300, 0.5)),
        (("find_interpolation_pair", 300), (300, 300, 0.0)),
        (("find_interpolation_pair", 100), (100, 100, 0.0)),
        (("find_interpolation_pair", 125), (100, 200, 0.25)),
        (("find_interpolation_pair", 50), None),
        (("find_interpolation_pair", 350), None),
    ],
)
def test_key_lookups(stream, call, expected):
    w, r = stream
    for k, t in enumerate((100, 200, 300)):
        w.insert(sample(t, k))
    name, *args = call
    found = getattr(r, name)(*args)
    if expected is None:
        assert found is None
    elif isinstance(expected, tuple):
        before, after, alpha = found
        assert (int(before["t"]), int(after["t"]), alpha) == expected
        assert before["flag"] == (int(before["t"]) // 100 - 1)
    else:
        assert int(found["t"]) == expected and found["xyz"][0] == expected // 100 - 1


@pytest.mark.parametrize("capacity", [2, 3, 4, 5, 8, 13])
@pytest.mark.parametrize("keys", ["distinct", "each twice"])
def test_pair_lookups_agree_with_a_look_at_every_record(shm_name, capacity, keys):
    """Every target across a full ring that has wrapped, against the answer read off the
    records one by one: the bisection's steps end with its records in every arrangement
    of its buffers for one target or another, and each must reach its place whole."""
    w = v.RecordStreamWriter(shm_name, SAMPLE, capacity=capacity, key_field="t")
    r = v.RecordStreamReader(shm_name)
    step = 1 if keys == "distinct" else 2
    inserted = [(100 * (k // step), k) for k in range(capacity + 3)]
    for t, k in inserted:
        w.insert(sample(t, k))
    held = inserted[-capacity:]
    lowest, highest = held[0][0], held[-1][0]
    for target in range(lowest - 50, highest + 75, 25):
        found = r.find_interpolation_pair(target)
        if not lowest <= target <= highest:
            assert found is None, target
            continue
        if target in (lowest, highest):
            expected = (target, target, 0.0)
        else:
            kb = max(t for t, _ in held if t <= target)
            ka = min(t for t, _ in held if t > target)
            expected = (kb, ka, (target - kb) / (ka - kb))
        before, after, alpha = found
        assert (int(before["t"]), int(after["t"]), alpha) == expected, target
        for record in (before, after):
            writers_of_key = [k for t, k in held if t == int(record["t"])]
            k = int(record["xyz"][0])
            assert k in writers_of_key and list(record["xyz"]) == [k, -k, 0.5 * k], target
            assert record["flag"] == k % 256, target


# A lookup fills the array of the previous result again once the caller has let go of
# it: what a caller keeps of a result (the record, one of its fields, a buffer, the
# pair's records) must never change under a later lookup.
LOOKUPS = {
    "find_closest": lambda r, t: r.find_closest(t),
    "get_latest_if_fresh": lambda r, t: r.get_latest_if_fresh(t),
    "get_latest": lambda r, t: r.get_latest(),
    "pair, before": lambda r, t: r.find_interpolation_pair(t)[0],
    "pair, after": lambda r, t: r.find_interpolation_pair(t)[1],
}
KEPT = {
    "record": lambda rec: rec,
    "field": lambda rec: rec["xyz"],
    "nothing": lambda rec: None,
}


@pytest.mark.parametrize("keep", KEPT.values(), ids=KEPT.keys())
@pytest.mark.parametrize("lookup", LOOKUPS.values(), ids=LOOKUPS.keys())
def test_a_kept_result_is_not_refilled_by_the_next_lookup(stream, lookup, keep):
    w, r = stream
    w.insert(sample(50, 0))
    w.insert(sample(100, 1))
    kept = keep(lookup(r, 100))
    before = None if kept is None else np.array(kept, copy=True)
    w.insert(sample(200, 2))
    for _ in range(3):
        found = lookup(r, 200)
        assert int(found["t"]) == 200 and list(found["xyz"]) == [2, -2, 1.0]
    if kept is not None:
        assert np.array_equal(np.asarray(kept), before)
        assert np.asarray(kept).tobytes() == before.tobytes()


# The pair's tuple and its records are refilled together once the caller has let go of
# all of them: whatever a caller keeps of a pair must never change under later lookups,
# found or not.
KEPT_OF_PAIR = {
    "the tuple": lambda pair: pair,
    "before": lambda pair: pair[0],
    "after": lambda pair: pair[1],
    "a field of after": lambda pair: pair[1]["xyz"],
    "the array under before": lambda pair: pair[0].base,
    "the bytes of after": lambda pair: memoryview(pair[1]),
    "nothing": lambda pair: None,
}


def contents(kept):
    if isinstance(kept, tuple):
        return tuple(contents(item) for item in kept)
    if isinstance(kept, memoryview):
        return kept.tobytes()
    return None if kept is None else np.asarray(kept).tobytes()


def pair_keys(pair):
    """The keys and weight of a pair, after checking that each record is whole, holding
    nothing of the pair once it returns."""
    if pair is None:
        return None
    for record in pair[:2]:
        k = int(record["t"]) // 100 - 1
        assert list(record["xyz"]) == [k, -k, 0.5 * k] and record["flag"] == k
    return int(pair[0]["t"]), int(pair[1]["t"]), pair[2]


@pytest.mark.parametrize("keep", KEPT_OF_PAIR.values(), ids=KEPT_OF_PAIR.keys())
def test_a_kept_pair_is_not_refilled_by_the_next_lookups(stream, keep):
    w, r = stream
    for k, t in enumerate((100, 200, 300)):
        w.insert(sample(t, k))
    kept = keep(r.find_interpolation_pair(125))
    was = contents(kept)
    w.insert(sample(400, 3))
    for target, expected in [
        (350, (300, 400, 0.5)),
        (50, None),
        (225, (200, 300, 0.25)),
        (225, (200, 300, 0.25)),
        (1000, None),
        (400, (400, 400, 0.0)),
        (150, (100, 200, 0.5)),
    ]:
        assert pair_keys(r.find_interpolation_pair(target)) == expected, target
        assert contents(kept) == was, target


def test_lookups_search_only_the_newest_capacity_records(stream):
    w, r = stream
    for t in range(100, 1300, 100):
        w.insert(sample(t))
    assert int(r.find_closest(0)["t"]) == 800
    assert r.find_interpolation_pair(750) is None
    assert int(r.get_latest()["t"]) == 1200


def test_key_field_must_be_a_uint64_field_of_a_structured_record(shm_name):
    with pytest.raises(ValueError, match="not a field"):
        v.RecordStreamWriter(shm_name, SAMPLE, key_field="nope")
    with pytest.raises(TypeError, match="uint64"):
        v.RecordStreamWriter(shm_name, SAMPLE, key_field="flag")
    with pytest.raises(ValueError, match="not a field"):
        v.RecordStreamWriter(shm_name, "<u8", (2,), key_field="t")
    plain = v.RecordStreamWriter(shm_name, "<f4", (4,), capacity=3)
    plain.insert(np.arange(4, dtype=np.float32))
    r = v.RecordStreamReader(shm_name, dtype="<f4", shape=(4,))
    assert r.key_field is None and list(r.get_latest()) == [0, 1, 2, 3]
    with pytest.raises(RuntimeError, match="no key field"):
        r.find_closest(0)


def test_streams_of_another_type_or_capacity_are_refused(shm_name):
    _writer = v.RecordStreamWriter(shm_name, SAMPLE, capacity=5, key_field="t")
    for kwargs in [dict(capacity=6, key_field="t"), dict(capacity=5), dict(capacity=5, key_field=None)]:
        with pytest.raises(RuntimeError, match="cannot use it"):
            v.RecordStreamWriter(shm_name, SAMPLE, **kwargs)
    with pytest.raises(RuntimeError, match="expects dtype <f8"):
        v.RecordStreamReader(shm_name, dtype="f8")
    with pytest.raises(RuntimeError, match="not a record"):
        v.RecordReader(shm_name)


def test_a_reader_in_another_process_reads_every_record_at_full_speed(shm_name):
    # Records k carry (k, (k, -k, k/2), k mod 256): any mix of two inserts breaks that,
    # each read_since returns a consecutive run that starts right after what it counts
    # as overwritten, and copied plus overwritten account for every insert exactly once.
    with v.RecordStreamWriter(shm_name, SAMPLE, capacity=16, key_field="t"):
        keep = v.RecordStreamReader(shm_name)  # holds the name for the child's writer
    reader = spawn(
        """
        import sys, json, velmora_py as v, numpy as np
        r = v.RecordStreamReader(sys.argv[1])
        print("ready", flush=True)
        count = copied = lost = bad = 0
        last = -1
        while True:
            since = count
            records, overwritten, count = r.read_since(count)
            copied += len(records)
            lost += overwritten
            t = records["t"].astype(np.int64)
            bad += int(np.sum(records["xyz"][:, 0] != t) + np.sum(records["xyz"][:, 1] != -t)
                       + np.sum(records["flag"] != t % 256))
            if len(t):
                # Consecutive, right after the ones overwritten: no hole anywhere.
                bad += int(np.sum(np.diff(t) != 1) + (t[0] != since + overwritten))
                last = int(t[-1])
            if last == int(sys.argv[2]) - 1:
                break
            r.wait(after=count, timeout=10)
        print(json.dumps([copied, lost, bad, count]))
    """,
        shm_name,
        20000,
    )
    assert read_line(reader) == "ready"
    run(
        """
        import sys, velmora_py as v, numpy as np
        dt = np.dtype([("t", "<u8"), ("xyz", "<f8", (3,)), ("flag", "u1")])
        w = v.RecordStreamWriter(sys.argv[1], dt, capacity=16, key_field="t")
        for k in range(int(sys.argv[2])):
            w.insert((k, (k, -k, 0.5 * k), k % 256))
    """,
        shm_name,
        20000,
    )
    copied, lost, bad, count = eval(finish(reader).strip().splitlines()[-1])
    keep.close()
    assert bad == 0 and count == 20000 and copied + lost == 20000 and copied > 16


def test_wait_and_wait_async_follow_the_insert_count(stream):
    w, r = stream
    assert r.wait(timeout=0.02) is None
    w.insert(sample(1))
    assert r.wait(after=0, timeout=1) == 1

    async def main():
        pending = asyncio.ensure_future(r.wait_async(timeout=10))
        await asyncio.sleep(0.05)
        w.insert(sample(2))
        return await pending

    assert asyncio.run(main()) == 2


# ---- batches: insert_many ---------------------------------------------------------------


@pytest.mark.parametrize(
    "batch",
    [
        lambda ks: np.array([sample(10 + k, k) for k in ks], SAMPLE),
        lambda ks: [sample(10 + k, k) for k in ks],
    ],
    ids=["array", "list of tuples"],
)
def test_insert_many_is_inserts_in_order_across_the_wrap(stream, batch):
    w, r = stream
    w.insert(sample(9))
    w.insert_many(batch(range(7)))
    assert w.total_writes() == 8
    records, overwritten, count = r.read_since(0)
    assert (overwritten, count) == (3, 8)
    assert records.tobytes() == np.array([sample(10 + k, k) for k in range(2, 7)], SAMPLE).tobytes()
    w.insert_many(np.zeros(0, SAMPLE))
    assert w.total_writes() == 8


@pytest.mark.parametrize(
    "records, error",
    [
        (np.zeros(3), TypeError),  # float64 does not convert to the record without loss
        ([(1, 2)], ValueError),  # a tuple of the wrong length
        (5, TypeError),  # not a batch
        (np.zeros((), SAMPLE), TypeError),  # one record, not a batch of them
    ],
    ids=["dtype", "record", "not a batch", "0-d"],
)
def test_insert_many_refuses_bad_batches_whole(stream, records, error):
    w, r = stream
    w.insert(sample(1))
    with pytest.raises(error):
        w.insert_many(records)
    assert w.total_writes() == 1


def test_a_sleeping_reader_is_woken_once_after_the_whole_batch(shm_name):
    """The batch's one wake follows its last record: a process asleep on the count wakes
    to the count of the whole batch (a wake per record would wake it at the first)."""
    n = 50_000
    w = v.RecordStreamWriter(shm_name, SAMPLE, capacity=n, key_field="t")
    waiter = spawn(
        """
        import ctypes, mmap, struct, sys
        import numpy as np
        import velmora_py as v
        libc = ctypes.CDLL(None, use_errno=True)
        SYS_futex, FUTEX_WAIT = 202, 0

        class Timespec(ctypes.Structure):
            _fields_ = [("tv_sec", ctypes.c_long), ("tv_nsec", ctypes.c_long)]

        reader = v.RecordStreamReader(sys.argv[1])
        f = open("/dev/shm/" + sys.argv[1], "r+b")
        m = mmap.mmap(f.fileno(), 0)
        word = ctypes.c_uint32.from_buffer(m, 512)  # the low half of the insert count
        print("ready", flush=True)
        rc = libc.syscall(SYS_futex, ctypes.byref(word), FUTEX_WAIT, 0,
                          ctypes.byref(Timespec(20, 0)), None, 0)
        seen = struct.unpack_from("<Q", m, 512)[0]
        records, overwritten, count = reader.read_since(0)
        t = records["t"].astype(np.int64)
        in_order = bool(np.array_equal(t, np.arange(len(t))) and np.all(records["flag"] == t % 256))
        print(rc, seen, overwritten, count, len(records), int(in_order))
        del word
        """,
        shm_name,
    )
    assert read_line(waiter) == "ready"
    time.sleep(0.3)
    w.insert_many(np.array([sample(k, k) for k in range(n)], SAMPLE))
    rc, seen, overwritten, count, copied, in_order = map(int, finish(waiter, timeout=30).split())
    assert rc == 0, "the futex wait was not woken"
    assert (seen, overwritten, count, copied, in_order) == (n, 0, n, n, 1)


# The flat-out writer of tests/children/stream_writer.py: record k has key BASE + STEP * k.
BASE, STEP = 1_000_000_000, 1000


def whole(r) -> bool:
    return int(r["t"]) == BASE + STEP * int(r["k"]) and float(r["x"]) == int(r["k"]) * 0.5


@pytest.mark.parametrize("batch", [1, 16], ids=["inserts", "batches"])
@pytest.mark.parametrize("mode", MODES)
def test_lookups_against_a_writer_in_another_process_are_exact(shm_name, mode, batch):
    """Targets whose two neighbours stay held during the calls get exactly them from
    both lookups, never None, however fast the writer laps the ring (two lookups per
    round); targets that slid out still get whole records of the right range."""
    # With the check that a slot still holds the insert looked for taken out, 30,000
    # rounds failed as often as 150,000 did (3 runs of 4 against 1 of 3): what finds
    # a fault is the writer lapping mid-call, which comes with how the two processes
    # are scheduled, not in proportion to the length. The soak run takes 2,000,000.
    rounds = mode.pick(30_000, 2_000_000)
    capacity = 64
    writer = spawn_module("stream_writer", shm_name, capacity, batch)
    try:
        assert read_line(writer) == "ready"
        r = v.RecordStreamReader(shm_name)
        wrong = missed = held = 0
        for i in range(rounds):
            w0 = r.total_writes()
            k = w0 - 3 - (i * 7) % 59  # 2 to 60 records behind the newest
            offset = (i * 331) % STEP  # exact keys, near either neighbour, midway
            target = BASE + STEP * k + offset
            pair = r.find_interpolation_pair(target)
            closest = r.find_closest(target)
            w1 = r.total_writes()
            if k < w1 - capacity + 1:  # k may have become the oldest slot, being overwritten
                if closest is not None and not (whole(closest) and k <= int(closest["k"]) < w1):
                    wrong += 1
                if pair is not None and not (whole(pair[0]) and whole(pair[1])):
                    wrong += 1
                continue
            held += 1
            if pair is None or closest is None:
                missed += 1
                continue
            before, after, alpha = pair
            # An exact key k (offset 0) is bracketed by k and k + 1, or by k alone, with
            # weight 0.
            brackets = {(k, k + 1), (k, k)} if offset == 0 else {(k, k + 1)}
            if (int(before["k"]), int(after["k"])) not in brackets or alpha != offset / STEP:
                wrong += 1
            if not (whole(before) and whole(after) and whole(closest)):
                wrong += 1
            elif abs(int(closest["t"]) - target) != min(offset, STEP - offset):
                wrong += 1
        assert (wrong, missed) == (0, 0), f"{wrong} wrong, {missed} None of {held} held targets"
        assert held > rounds // 2
    finally:
        writer.stdin.write("stop\n")
        writer.stdin.flush()
        inserted = int(finish(writer, child_timeout(0)).split()[-1])
    assert inserted > 2 * capacity + rounds // 100  # the writer really ran beside the lookups


@pytest.mark.parametrize("mode", MODES)
def test_read_since_against_a_lapping_writer_returns_consecutive_runs(shm_name, mode):
    """Each read asks for the whole 16-slot ring, from the oldest record, which a writer
    in another process is overwriting right then: every read_since still returns a run
    of consecutive records starting right after those it counts as overwritten, never a
    run with a hole in it."""
    writer = spawn_module("stream_writer", shm_name, 16, 4)
    try:
        assert read_line(writer) == "ready"
        r = v.RecordStreamReader(shm_name)
        holes = torn = runs = 0
        # 20,000 reads found a hole with the same check taken out in 2 runs of 4,
        # 50,000 in 2 of 3 (see the lookups above).
        for _ in range(mode.pick(20_000, 2_000_000)):
            since = r.total_writes() - 16
            records, overwritten, count = r.read_since(since)
            assert count == since + overwritten + len(records)
            if len(records) == 0:
                continue
            runs += 1
            k = records["k"].astype(np.int64)
            holes += bool(np.any(np.diff(k) != 1) or k[0] != since + overwritten)
            torn += int(np.sum(records["t"] != BASE + STEP * records["k"]))
        assert (holes, torn) == (0, 0), f"{holes} runs with a hole, {torn} torn records in {runs} runs"
        assert runs > 1000
    finally:
        writer.stdin.write("stop\n")
        writer.stdin.flush()
        finish(writer, child_timeout(0))
