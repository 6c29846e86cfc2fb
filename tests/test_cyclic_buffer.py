import mmap
import os
import struct
import time

import numpy as np
import pytest

import velmora_py as v

from childproc import finish, run, spawn

SEGMENT_SIZE = 2056
SLOT_SIZE = 32


def record(k: int) -> v.StampedF64:
    s = v.StampedF64()
    s.timestamp_ns = 1000 + k
    s.sequence = k
    s.data = k + 0.5
    return s


def fields(s):
    return None if s is None else (s.timestamp_ns, s.sequence, s.data)


def poke_sequence_word(name: str, slot: int, delta: int) -> None:
    """Changes a slot's sequence word in the file itself, as a writer dying mid-insert would."""
    with open(f"/dev/shm/{name}", "r+b") as f, mmap.mmap(f.fileno(), SEGMENT_SIZE) as m:
        offset = 8 + SLOT_SIZE * slot
        (word,) = struct.unpack_from("<I", m, offset)
        struct.pack_into("<I", m, offset, (word + delta) & 0xFFFFFFFF)


@pytest.fixture
def ring(shm_name):
    reader = v.CyclicBufferReaderStampedF64(shm_name)
    writer = v.CyclicBufferWriterStampedF64(shm_name)
    return writer, reader


def test_new_segment_reads_as_empty(shm_name):
    reader = v.CyclicBufferReaderStampedF64(shm_name)
    path = f"/dev/shm/{shm_name}"
    assert os.path.getsize(path) == SEGMENT_SIZE
    with open(path, "rb") as f:
        assert f.read() == bytes(SEGMENT_SIZE)
    assert reader.available() == 0
    assert reader.total_writes() == 0
    assert fields(reader.get_latest()) == (0, 0, 0.0)
    assert reader.try_get(0) is None
    assert fields(reader.get(0)) == (0, 0, 0.0)

    # A writer that comes later uses the file the reader created.
    writer = v.CyclicBufferWriterStampedF64(shm_name)
    writer.insert(record(7))
    assert fields(reader.get_latest()) == fields(record(7))
    assert writer.total_writes() == reader.total_writes() == 1


@pytest.mark.parametrize("inserts", [1, 3, 64, 65, 130])
def test_reverse_indexes_after_inserts(ring, inserts):
    writer, reader = ring
    for k in range(inserts):
        writer.insert(record(k))
    held = min(inserts, 64)
    assert reader.available() == held
    assert reader.total_writes() == writer.total_writes() == inserts
    assert fields(reader.get_latest()) == fields(record(inserts - 1))
    for i in range(held):
        assert fields(reader.try_get(i)) == fields(record(inserts - 1 - i))
        assert fields(reader.get(i)) == fields(record(inserts - 1 - i))
    assert reader.try_get(held) is None
    assert reader.try_get(2**64 - 1) is None
    assert fields(reader.get(64)) == fields(reader.get(0))
    assert fields(reader.get(63 + 64)) == fields(reader.get(63))


def test_overwritten_values_are_gone(ring):
    writer, reader = ring
    for k in range(65):
        writer.insert(record(k))
    assert fields(reader.try_get(63)) == fields(record(1))
    seen = {fields(reader.get(i))[1] for i in range(64)}
    assert 0 not in seen and seen == set(range(1, 65))


def test_segment_bytes(ring, shm_name):
    writer, _ = ring
    for k in range(66):
        writer.insert(record(k))
    with open(f"/dev/shm/{shm_name}", "rb") as f:
        raw = f.read()
    assert struct.unpack_from("<Q", raw, 0) == (66,)
    # Slots 0 and 1 took two inserts each, the others one.
    assert struct.unpack_from("<I", raw, 8) == (4,)
    assert struct.unpack_from("<I", raw, 8 + 32 * 2) == (2,)
    assert struct.unpack_from("<QQd", raw, 16 + 32 * 1) == fields(record(65))
    assert struct.unpack_from("<QQd", raw, 16 + 32 * 63) == fields(record(63))


@pytest.mark.parametrize(
    "args",
    [(-1,), (2**64,), (0, -1), (0, 2**32), (0.0,), (0, 1.0), (None,)],
    ids=[
        "index-negative",
        "index-too-wide",
        "retries-negative",
        "retries-too-wide",
        "index-float",
        "retries-float",
        "index-none",
    ],
)
def test_try_get_refuses_unfit_integers(ring, args):
    _, reader = ring
    with pytest.raises(TypeError):
        reader.try_get(*args)


def test_try_get_keyword_and_extreme_arguments(ring):
    writer, reader = ring
    writer.insert(record(1))
    assert fields(reader.try_get(reverse_index=0, max_retries=0)) == fields(record(1))
    assert fields(reader.try_get(0, 2**32 - 1)) == fields(record(1))
    with pytest.raises(TypeError):
        reader.get(-1)
    with pytest.raises(TypeError):
        writer.insert(None)


def test_capacity_on_class_and_instance(ring):
    writer, reader = ring
    assert v.CyclicBufferReaderStampedF64.capacity == 64
    assert reader.capacity == 64
    with pytest.raises(AttributeError):
        reader.capacity = 3
    assert not hasattr(writer, "capacity")


def test_futex_wake_reaches_another_process(ring, shm_name):
    writer, _ = ring
    waiter = spawn(
        """
        import ctypes, mmap, sys, time
        libc = ctypes.CDLL(None, use_errno=True)
        SYS_futex, FUTEX_WAIT = 202, 0

        class Timespec(ctypes.Structure):
            _fields_ = [("tv_sec", ctypes.c_long), ("tv_nsec", ctypes.c_long)]

        f = open("/dev/shm/" + sys.argv[1], "r+b")
        m = mmap.mmap(f.fileno(), 2056)
        word = ctypes.c_uint32.from_buffer(m, 0)
        expected = word.value
        print("ready", flush=True)
        t0 = time.monotonic()
        rc = libc.syscall(SYS_futex, ctypes.byref(word), FUTEX_WAIT, expected,
                          ctypes.byref(Timespec(10, 0)), None, 0)
        print(rc, ctypes.get_errno(), round(time.monotonic() - t0, 3))
        del word
        """,
        shm_name,
    )
    assert waiter.stdout.readline().strip() == "ready"
    time.sleep(0.3)
    writer.insert(record(1))
    rc, errno, _ = finish(waiter, timeout=20).split()
    assert rc == "0", f"futex wait ended with errno {errno} instead of being woken"


@pytest.fixture
def stuck(ring, shm_name):
    """A segment whose newest slot was left odd by a writer that died mid-insert."""
    writer, reader = ring
    for k in range(3):
        writer.insert(record(k))
    poke_sequence_word(shm_name, 2, +1)
    return writer, reader


def test_stuck_slot_bounded_reads_give_up(stuck):
    _, reader = stuck
    assert reader.try_get(0) is None
    assert reader.try_get(0, 0) is None
    assert reader.try_get(0, 1000) is None
    assert fields(reader.try_get(1)) == fields(record(1))
    assert fields(reader.get(1)) == fields(record(1))


@pytest.mark.parametrize("call", ["get_latest()", "get(0)", "get(64)"])
def test_stuck_slot_unbounded_read_reports_the_segment(stuck, shm_name, call):
    out = run(
        f"""
        import sys, time, velmora_py as v
        r = v.CyclicBufferReaderStampedF64(sys.argv[1])
        t0 = time.monotonic()
        try:
            r.{call}
        except RuntimeError as e:
            print(round(time.monotonic() - t0, 2), e)
        """,
        shm_name,
        timeout=30,
    )
    elapsed, message = out.split(" ", 1)
    assert f"/dev/shm/{shm_name}" in message
    assert "cyclic buffer read" in message
    print(f"{call} gave up after {elapsed} s")


@pytest.mark.parametrize(
    "cls, call",
    [
        ("CyclicBufferReaderStampedF64", "get_latest()"),
        ("CyclicBufferReaderStampedF64", "get(0)"),
        ("TimeSeriesStampedF64", "get_latest()"),
    ],
)
def test_stuck_slot_read_is_interruptible(stuck, shm_name, cls, call):
    # The interrupt arrives well before the one-second limit, so a read that does not
    # check for it ends with RuntimeError instead of KeyboardInterrupt.
    out = run(
        f"""
        import os, subprocess, sys, time, velmora_py as v
        r = v.{cls}(sys.argv[1])
        killer = subprocess.Popen(["sh", "-c", "sleep 0.2; kill -INT " + str(os.getpid())])
        t0 = time.monotonic()
        try:
            r.{call}
            print("returned")
        except KeyboardInterrupt:
            print("interrupted", round(time.monotonic() - t0, 2))
        except RuntimeError as e:
            print("gave-up", e)
        killer.wait()
        """,
        shm_name,
        timeout=30,
    )
    assert out.split()[0] == "interrupted", out


def test_long_try_get_on_a_stuck_slot_lets_other_threads_run_and_answers_ctrl_c(stuck, shm_name):
    """try_get(0, 2**32 - 1) spins for minutes on a stuck slot: it must not hold the
    interpreter lock while it does, and Ctrl-C must end it."""
    out = run(
        """
        import os, subprocess, sys, threading, time, velmora_py as v
        r = v.CyclicBufferReaderStampedF64(sys.argv[1])
        ticks = 0
        def tick():
            global ticks
            while True:
                ticks += 1
                time.sleep(0.001)
        threading.Thread(target=tick, daemon=True).start()
        killer = subprocess.Popen(["sh", "-c", "sleep 0.5; kill -INT " + str(os.getpid())])
        t0 = time.monotonic()
        try:
            r.try_get(0, 2**32 - 1)
            print("returned")
        except KeyboardInterrupt:
            print("interrupted", round(time.monotonic() - t0, 2), ticks)
        killer.wait()
        """,
        shm_name,
        timeout=60,
    )
    word, elapsed, ticks = out.split()
    assert word == "interrupted", out
    assert int(ticks) > 20, f"the other thread ran only {ticks} times while try_get spun"


def test_completed_slot_reads_again(stuck, shm_name):
    _, reader = stuck
    poke_sequence_word(shm_name, 2, +1)
    assert fields(reader.get_latest()) == fields(record(2))
    assert fields(reader.try_get(0, 0)) == fields(record(2))


WRITER_CHILD = """
import sys, time, velmora_py as v
w = v.CyclicBufferWriterStampedF64(sys.argv[1])
s = v.StampedF64()
print("ready", flush=True)
deadline = time.monotonic() + float(sys.argv[2])
k = 0
while time.monotonic() < deadline:
    for _ in range(256):
        k += 1
        s.timestamp_ns = k
        s.sequence = k
        s.data = float(k)
        w.insert(s)
print(k)
"""


def consistent(s) -> bool:
    return s.timestamp_ns == s.sequence == int(s.data) and s.data == float(s.sequence)


def test_reads_against_a_writer_at_full_speed(shm_name):
    reader = v.CyclicBufferReaderStampedF64(shm_name)
    series = v.TimeSeriesStampedF64(shm_name)
    child = spawn(WRITER_CHILD, shm_name, 2.0)
    assert child.stdout.readline().strip() == "ready"

    last = 0
    found = missed = pairs = closest = 0
    while child.poll() is None:
        latest = reader.get_latest()
        assert consistent(latest)
        assert latest.sequence >= last
        last = latest.sequence
        for i in (0, 1, 31, 63):
            got = reader.try_get(i)
            if got is None:
                missed += 1
            else:
                assert consistent(got)
                found += 1
        # Bursts of lookups, so that inserts land between the probes of one lookup.
        target = max(last - 30, 1)
        for _ in range(20):
            c = series.find_closest(target)
            if c is not None:
                assert consistent(c)
                closest += 1
            p = series.find_interpolation_pair(target)
            if p is not None:
                assert consistent(p.before) and consistent(p.after)
                assert p.before.timestamp_ns <= target <= p.after.timestamp_ns, (target, p.before, p.after)
                assert 0.0 <= p.alpha <= 1.0
                pairs += 1
    inserted = int(finish(child, timeout=30))
    assert reader.total_writes() == inserted
    assert reader.get_latest().sequence == inserted
    assert found > 0 and closest > 0 and pairs > 0
    print(f"inserted {inserted}, try_get found {found} missed {missed}, closest {closest}, pairs {pairs}")


# ---- batches: insert_many and read_since_packed ----------------------------------------

PACKED = struct.Struct("<QQd")
RECORD_DTYPE = np.dtype([("timestamp_ns", "<u8"), ("sequence", "<u8"), ("data", "<f8")])


def packed(ks) -> bytes:
    return b"".join(PACKED.pack(1000 + k, k, k + 0.5) for k in ks)


def unaligned(data: bytes) -> memoryview:
    return memoryview(b"x" + data)[1:]


BATCH_FORMS = {
    "bytes": packed,
    "bytearray": lambda ks: bytearray(packed(ks)),
    "unaligned memoryview": lambda ks: unaligned(packed(ks)),
    "uint8 array": lambda ks: np.frombuffer(packed(ks), np.uint8),
    "structured array": lambda ks: np.frombuffer(packed(ks), RECORD_DTYPE),
    "list of StampedF64": lambda ks: [record(k) for k in ks],
    "tuple of StampedF64": lambda ks: tuple(record(k) for k in ks),
}


@pytest.mark.parametrize("form", list(BATCH_FORMS))
def test_insert_many_is_inserts_in_order_across_the_wrap(ring, shm_name, form):
    writer, reader = ring
    writer.insert(record(0))
    writer.insert_many(BATCH_FORMS[form](range(1, 101)))
    assert writer.total_writes() == 101
    assert [reader.get(i).sequence for i in range(64)] == list(range(100, 36, -1))
    # The ring holds inserts 37..100; a read a whole lap behind leaves out the oldest
    # (the next insert may be rewriting it): from 30 on, eight are missed.
    data, missed, next_count = reader.read_since_packed(30)
    assert (data, missed, next_count) == (packed(range(38, 101)), 8, 101)
    values, *counts = reader.read_since(30)
    assert [fields(s) for s in values] == [fields(record(k)) for k in range(38, 101)]
    assert counts == [8, 101]
    assert v.TimeSeriesStampedF64(shm_name).read_since_packed(95) == (packed(range(95, 101)), 0, 101)


def test_empty_batch_and_packed_read_with_nothing_new(ring):
    writer, reader = ring
    for empty in (b"", [], np.zeros(0, RECORD_DTYPE)):
        writer.insert_many(empty)
    assert writer.total_writes() == 0
    assert reader.read_since_packed(0) == (b"", 0, 0)
    writer.insert_many(packed([1, 2]))
    assert reader.read_since_packed(2) == (b"", 0, 2)
    # A count beyond the writer's (a segment made afresh) reads nothing and gives the count.
    assert reader.read_since_packed(50) == (b"", 0, 2)


@pytest.mark.parametrize(
    "records, error, words",
    [
        (packed([1])[:-1], ValueError, "23 bytes are not a whole number of 24-byte"),
        (np.zeros(3), TypeError, "buffer format 'd'"),
        (np.zeros(2, [("t", "<u8"), ("s", "<u8"), ("d", "<f8")]), TypeError, "not StampedF64 records"),
        (np.zeros((4, 48), np.uint8)[:, :24], TypeError, "C-contiguous"),
        # Made in the test: a StampedF64 kept by the parameter table would outlive the module.
        (lambda: [record(1), 2.0], TypeError, "records[1] is a float, not a StampedF64"),
        (lambda: [record(1), None], TypeError, "records[1] is a NoneType"),
        (7, TypeError, "records of type int are not a batch"),
    ],
    ids=["length", "dtype", "field names", "strided", "item", "None item", "not a batch"],
)
def test_insert_many_refuses_bad_batches_whole(ring, records, error, words):
    writer, reader = ring
    writer.insert(record(0))
    with pytest.raises(error) as raised:
        writer.insert_many(records() if callable(records) else records)
    assert words in str(raised.value)
    # Nothing of a refused batch is inserted.
    assert writer.total_writes() == 1
    assert fields(reader.get_latest()) == fields(record(0))


def test_a_sleeping_reader_in_another_process_is_woken_once_with_the_whole_batch(ring, shm_name):
    """A batch's one wake comes after its last record: the woken process reads the
    count of the whole batch, then every record of it in order."""
    writer, _ = ring
    waiter = spawn(
        """
        import ctypes, mmap, struct, sys
        import velmora_py as v
        libc = ctypes.CDLL(None, use_errno=True)
        SYS_futex, FUTEX_WAIT = 202, 0

        class Timespec(ctypes.Structure):
            _fields_ = [("tv_sec", ctypes.c_long), ("tv_nsec", ctypes.c_long)]

        reader = v.CyclicBufferReaderStampedF64(sys.argv[1])
        f = open("/dev/shm/" + sys.argv[1], "r+b")
        m = mmap.mmap(f.fileno(), 2056)
        word = ctypes.c_uint32.from_buffer(m, 0)
        print("ready", flush=True)
        rc = libc.syscall(SYS_futex, ctypes.byref(word), FUTEX_WAIT, 0,
                          ctypes.byref(Timespec(20, 0)), None, 0)
        seen = struct.unpack_from("<Q", m, 0)[0]
        data, missed, next_count = reader.read_since_packed(0)
        sequences = [s for _, s, _ in struct.iter_unpack("<QQd", data)]
        print(rc, seen, missed, next_count, *sequences)
        del word
        """,
        shm_name,
    )
    assert waiter.stdout.readline().strip() == "ready"
    time.sleep(0.3)
    writer.insert_many(packed(range(48)))
    rc, seen, missed, next_count, *sequences = map(int, finish(waiter, timeout=30).split())
    assert rc == 0, "the futex wait was not woken"
    assert (seen, missed, next_count) == (48, 0, 48)
    assert sequences == list(range(48))
