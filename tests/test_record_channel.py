"""Latest-value records of any dtype and shape in self-describing segments: bit-exact
round trips between processes, the type carried by the segment, refusals naming both
types, the header and heartbeat, no torn record at full speed, and the waits."""

import ast
import asyncio
import os
import signal
import time

import numpy as np
import pytest
from hypothesis import HealthCheck, given, settings
from hypothesis import strategies as st

import velmora_py as v

from childproc import finish, read_line, spawn

# dtype, shape: numbers of every kind, odd sizes, foreign byte order, structured records
# with padding, nested fields and subarrays, datetimes, bytes.
TYPES = [
    ("<f8", (7,)),
    ("<f4", ()),
    ("|u1", (13,)),
    ("<i2", (3, 5)),
    (">i4", (4,)),
    ("<c16", (2,)),
    ("|b1", (9,)),
    ("<M8[ns]", (2,)),
    ("|S7", ()),
    (np.dtype([("t", "<u8"), ("x", "<f4"), ("tag", "S3")], align=True), ()),
    (np.dtype([("t", "<u8"), ("pose", "<f8", (7,)), ("ok", "?")]), (2,)),
    (np.dtype([("a", "u1"), ("inner", [("b", "<i4"), ("c", "<f2")])]), (3,)),
    (np.dtype({"names": ["a", "b"], "formats": ["u1", "<f8"], "offsets": [0, 16], "itemsize": 32}), ()),
]


def random_record(dtype, shape, seed):
    dtype = np.dtype(dtype)
    raw = np.random.default_rng(seed).integers(
        0, 256, size=dtype.itemsize * int(np.prod(shape)), dtype=np.uint8
    )
    if dtype.kind == "b":
        raw &= 1
    return raw.view(dtype).reshape(shape)


def raw_bytes(value):
    return np.ascontiguousarray(value).tobytes()


@pytest.mark.parametrize("dtype, shape", TYPES, ids=lambda t: str(t))
def test_record_crosses_processes_bit_exact_and_describes_itself(shm_name, interpreter, dtype, shape):
    dtype = np.dtype(dtype)
    writer = v.RecordWriter(shm_name, dtype, shape)
    record = random_record(dtype, shape, 1)
    writer.store(record)
    # A reader that knows only the name learns the type and gets the same bytes.
    out = interpreter.run(
        """
        import sys, velmora_py as v, numpy as np
        r = v.RecordReader(sys.argv[1])
        print(np.ascontiguousarray(r.load()).tobytes().hex())
        print(r.shape)
        print(repr(np.lib.format.dtype_to_descr(r.dtype)))
    """,
        shm_name,
    )
    hex_bytes, shape_text, descr = out.strip().splitlines()
    assert bytes.fromhex(hex_bytes) == raw_bytes(record)
    assert shape_text == str(tuple(shape))
    assert np.lib.format.descr_to_dtype(ast.literal_eval(descr)) == dtype
    reader = v.RecordReader(shm_name, dtype=dtype, shape=shape)
    assert reader.dtype == dtype and reader.shape == tuple(shape)
    loaded = reader.load()
    assert raw_bytes(loaded) == raw_bytes(record)
    assert np.asarray(loaded).shape == tuple(shape)


def test_a_record_written_by_another_process_arrives_whole(shm_name):
    pose = np.dtype([("t", "<u8"), ("xyz", "<f8", (3,)), ("q", "<f8", (4,))])
    writer = spawn(
        """
        import sys, velmora_py as v, numpy as np
        pose = np.dtype([("t", "<u8"), ("xyz", "<f8", (3,)), ("q", "<f8", (4,))])
        w = v.RecordWriter(sys.argv[1], pose)
        w.store((7, (1.0, -0.0, float("nan")), (0.5, 0.5, 0.5, 0.5)))
        print("stored", flush=True)
        sys.stdin.readline()
    """,
        shm_name,
    )
    try:
        assert read_line(writer) == "stored"
        r = v.RecordReader(shm_name)
        value = r.load()
        assert r.dtype == pose and value["t"] == 7
        assert np.signbit(value["xyz"][1]) and np.isnan(value["xyz"][2])
        assert r.sequence() == 2
        assert v.is_writer_alive(r.header(), 5_000_000_000)
        assert r.header().writer_pid == writer.pid
    finally:
        writer.stdin.write("\n")
        writer.stdin.flush()
        finish(writer)


def test_load_into_a_given_array_and_before_any_store(shm_name):
    w = v.RecordWriter(shm_name, "<f8", (7,))
    r = v.RecordReader(shm_name)
    assert np.array_equal(r.load(), np.zeros(7)) and r.sequence() == 0
    out = np.empty(7)
    w.store(np.arange(7.0))
    assert r.load(out=out) is out and np.array_equal(out, np.arange(7.0))
    with pytest.raises(ValueError, match="out must be"):
        r.load(out=np.empty(6))


def drop_read_only(array):
    array.flags.writeable = False


def drop_resized(array):
    array.resize(14, refcheck=False)


# What a caller does with a loaded value before the next load: what it keeps (the value
# itself, a view, a buffer, a weak reference) must never change, and what it dropped
# after changing it must not come back changed.
HOLDERS = {
    "kept": lambda a: a,
    "view": lambda a: a[2:],
    "memoryview": memoryview,
    "dropped": lambda a: None,
    "dropped read-only": drop_read_only,
    "dropped resized": drop_resized,
    "weak reference": lambda a: __import__("weakref").ref(a),
}


@pytest.mark.parametrize("hold", HOLDERS.values(), ids=HOLDERS.keys())
def test_loaded_values_stay_as_loaded(shm_name, hold):
    w = v.RecordWriter(shm_name, "<f8", (7,))
    r = v.RecordReader(shm_name)
    w.store(np.arange(7.0))
    held = hold(r.load())
    before = None if held is None else np.array(held() if callable(held) else held, copy=True)
    w.store(np.full(7, -1.0))
    value = r.load()
    assert value.shape == (7,) and value.flags.writeable and np.array_equal(value, np.full(7, -1.0))
    if callable(held):
        assert held() is None or np.array_equal(held(), before)
    elif held is not None:
        assert np.array_equal(np.asarray(held), before)


def read_only(array):
    array.flags.writeable = False
    return array


class Tagged(np.ndarray):
    pass


STRUCT = np.dtype([("t", "<u8"), ("x", "<f4")], align=True)


# channel dtype and shape, a maker of `out`, whether load accepts it
OUT_CASES = [
    ("<f8", (7,), lambda dt: np.empty(7), True),
    ("<f8", (7,), lambda dt: np.empty(7).view(Tagged), True),
    ("<f8", (7,), lambda dt: np.empty(14)[::2], False),  # not contiguous
    ("<f8", (7,), lambda dt: read_only(np.empty(7)), False),
    ("<f8", (7,), lambda dt: np.empty(7, np.float32), False),
    ("<f8", (7,), lambda dt: np.empty((1, 7)), False),
    ("<f8", (7,), lambda dt: bytearray(56), False),
    (STRUCT, (2,), lambda dt: np.empty(2, dt), True),
    (STRUCT, (2,), lambda dt: np.empty(2, np.dtype([("t", "<u8"), ("y", "<f4")], align=True)), False),
    (STRUCT, (2,), lambda dt: np.empty(2, pickle_copy(dt)), True),  # equal, not the same
    (STRUCT, (), lambda dt: np.empty((), dt), True),
]


def pickle_copy(dtype):
    import pickle

    copy = pickle.loads(pickle.dumps(dtype))
    assert copy == dtype and copy is not dtype
    return copy


@pytest.mark.parametrize("dtype, shape, make, accepted", OUT_CASES)
def test_load_into_out_checks_the_array(shm_name, dtype, shape, make, accepted):
    w = v.RecordWriter(shm_name, dtype, shape)
    record = random_record(dtype, shape, 3)
    w.store(record)
    r = v.RecordReader(shm_name)
    out = make(r.dtype)
    if not accepted:
        with pytest.raises(ValueError, match="out must be a writable C-contiguous array"):
            r.load(out=out)
        return
    assert r.load(out=out) is out
    assert raw_bytes(out) == raw_bytes(record)


def test_loads_from_several_threads_each_get_a_whole_record(shm_name):
    # One reader shared by threads, 512-word records (big enough for NumPy to let go of
    # the interpreter lock while it copies): every load must still be one store's record.
    import threading

    with v.RecordWriter(shm_name, "<u8", (512,)):
        r = v.RecordReader(shm_name)  # holds the name for the child's writer
    writer = spawn(
        """
        import sys, time, velmora_py as v, numpy as np
        w = v.RecordWriter(sys.argv[1], "<u8", (512,))
        record = np.zeros(512, np.uint64)
        end = time.monotonic() + float(sys.argv[2])
        k = 0
        print("go", flush=True)
        while time.monotonic() < end:
            k += 1
            record[:] = k
            w.store(record)
        print(k)
    """,
        shm_name,
        1.5,
    )
    torn, loads = [], []

    def load_until_done(into):
        n = bad = 0
        while writer.poll() is None:
            value = r.load(out=into) if into is not None and n % 2 else r.load()
            bad += int(value.min() != value.max())
            n += 1
        torn.append(bad)
        loads.append(n)

    assert read_line(writer) == "go"
    threads = [
        threading.Thread(target=load_until_done, args=(o,)) for o in (None, None, np.empty(512, np.uint64))
    ]
    for t in threads:
        t.start()
    for t in threads:
        t.join(60)
    finish(writer)
    assert sum(torn) == 0 and min(loads) > 10


@pytest.mark.parametrize(
    "value, error",
    [
        (np.zeros(6), ValueError),  # wrong shape
        (np.zeros(7, np.complex128), TypeError),  # would lose values
        ([1, 2, "x", 4, 5, 6, 7], ValueError),  # does not convert
    ],
)
def test_store_refuses_values_that_are_not_the_record(shm_name, value, error):
    w = v.RecordWriter(shm_name, "<f8", (7,))
    w.store(np.ones(7))
    with pytest.raises(error):
        w.store(value)
    assert np.array_equal(v.RecordReader(shm_name).load(), np.ones(7))  # nothing lost


def test_store_accepts_lists_and_safe_casts(shm_name):
    w = v.RecordWriter(shm_name, "<f8", (3,))
    r = v.RecordReader(shm_name)
    w.store([1, 2, 3])
    assert np.array_equal(r.load(), [1, 2, 3])
    w.store(np.array([4, 5, 6], np.int32))
    assert np.array_equal(r.load(), [4, 5, 6])


@pytest.mark.parametrize("dtype, shape", [("<f4", (7,)), ("<f8", (6,)), ("<f8", ())])
def test_reader_stating_another_type_gets_an_error_naming_both(shm_name, dtype, shape):
    _writer = v.RecordWriter(shm_name, "<f8", (7,))
    with pytest.raises(RuntimeError) as e:
        v.RecordReader(shm_name, dtype=dtype, shape=shape)
    message = str(e.value)
    assert "<f8" in message and "(7,)" in message
    assert np.dtype(dtype).str in message and str(shape) in message


def test_reader_may_state_only_part_of_the_type(shm_name):
    _writer = v.RecordWriter(shm_name, "<f8", (7,))
    assert v.RecordReader(shm_name, dtype="float64").shape == (7,)
    assert v.RecordReader(shm_name, shape=(7,)).dtype == np.float64
    with pytest.raises(RuntimeError, match="expects dtype <i8"):
        v.RecordReader(shm_name, dtype="int64")


def test_writer_of_another_type_is_refused_and_the_segment_kept(shm_name):
    w = v.RecordWriter(shm_name, "<f8", (7,))
    w.store(np.arange(7.0))
    size = os.path.getsize(f"/dev/shm/{shm_name}")
    for dtype, shape in [("<f8", (8,)), ("<i8", (7,))]:
        with pytest.raises(RuntimeError, match="cannot use it"):
            v.RecordWriter(shm_name, dtype, shape)
    with pytest.raises(RuntimeError, match="record stream"):
        v.RecordStreamReader(shm_name)
    assert os.path.getsize(f"/dev/shm/{shm_name}") == size
    r = v.RecordReader(shm_name)
    assert np.array_equal(r.load(), np.arange(7.0))
    # The same type under the same name continues where the last writer stopped.
    w.close()
    again = v.RecordWriter(shm_name, "<f8", (7,))
    again.store(np.ones(7))
    assert v.RecordReader(shm_name).sequence() == 4


def test_names_that_are_no_channel(shm_name):
    with pytest.raises(RuntimeError, match="start its writer first"):
        v.RecordReader(shm_name)
    cell = v.SeqlockWriterF64(shm_name)  # an old-style cell, no header
    cell.store(1.5)
    with pytest.raises(RuntimeError, match="not a channel"):
        v.RecordWriter(shm_name, "<f8", ())
    with pytest.raises(RuntimeError, match="not a channel"):
        v.RecordReader(shm_name)


def test_reader_waits_briefly_for_a_name_being_initialised(shm_name):
    path = f"/dev/shm/{shm_name}"
    with open(path, "wb") as f:
        f.write(bytes(600))  # created, not yet described
    start = time.monotonic()
    with pytest.raises(RuntimeError, match="has not initialised it"):
        v.RecordReader(shm_name)
    assert time.monotonic() - start >= 0.9


@pytest.mark.parametrize(
    "dtype, shape, error",
    [
        ("O", (), ValueError),
        ("<f8", (0,), ValueError),
        ("<f8", (-1,), ValueError),
        ("<f8", (1,) * 9, ValueError),
        (np.dtype([(f"field_number_{i}", "<f8") for i in range(40)]), (), ValueError),
        ("not a dtype", (), TypeError),
    ],
)
def test_types_a_channel_cannot_carry(shm_name, dtype, shape, error):
    with pytest.raises(error):
        v.RecordWriter(shm_name, dtype, shape)
    assert not os.path.exists(f"/dev/shm/{shm_name}")


def test_heartbeat_follows_the_stores(shm_name):
    w = v.RecordWriter(shm_name, "<u8", ())
    r = v.RecordReader(shm_name)
    h = r.header()
    assert (h.magic, h.writer_pid) == (0x53484D48, os.getpid()) and h.version >= 1
    time.sleep(0.05)
    assert not v.is_writer_alive(r.header(), 20_000_000)
    w.store(1)
    assert v.is_writer_alive(r.header(), 20_000_000)
    assert w.header().heartbeat_ns == r.header().heartbeat_ns


def test_no_torn_record_while_a_writer_stores_at_full_speed(shm_name):
    # Every element of a store holds the store's number; a torn copy mixes two numbers.
    with v.RecordWriter(shm_name, "<u8", (512,)):
        r = v.RecordReader(shm_name)  # holds the name for the child's writer
    writer = spawn(
        """
        import sys, time, velmora_py as v, numpy as np
        w = v.RecordWriter(sys.argv[1], "<u8", (512,))
        record = np.zeros(512, np.uint64)
        end = time.monotonic() + float(sys.argv[2])
        k = 0
        print("go", flush=True)
        while time.monotonic() < end:
            k += 1
            record[:] = k
            w.store(record)
        print(k)
    """,
        shm_name,
        2.0,
    )
    assert read_line(writer) == "go"
    loads = torn = 0
    last = 0
    out = np.empty(512, np.uint64)
    while writer.poll() is None:
        r.load(out=out)
        loads += 1
        torn += int(out.min() != out.max())
        assert out[0] >= last
        last = out[0]
    stores = int(finish(writer).split()[-1])
    assert torn == 0 and loads > 100 and stores > 100


async def awaited(start_wait):
    return await start_wait()


def test_load_stalls_with_a_clear_error_on_a_counter_left_odd(shm_name):
    w = v.RecordWriter(shm_name, "<f8", (3,))
    w.store([1, 2, 3])
    with open(f"/dev/shm/{shm_name}", "r+b") as f:  # a writer that died mid-store
        f.seek(512)
        f.write((5).to_bytes(4, "little"))
    r = v.RecordReader(shm_name)
    with pytest.raises(RuntimeError, match="died in the middle of a store"):
        r.load()
    with pytest.raises(RuntimeError, match="died in the middle of a store"):
        r.wait(after=4, timeout=5)
    with pytest.raises(RuntimeError, match="died in the middle of a store"):
        asyncio.run(awaited(lambda: r.wait_async(after=4, timeout=5)))
    w.store([4, 5, 6])  # a new store repairs it
    assert np.array_equal(r.load(), [4, 5, 6]) and r.sequence() == 8


def test_wait_returns_the_new_sequence_or_none_on_timeout(shm_name):
    w = v.RecordWriter(shm_name, "<f8", ())
    r = v.RecordReader(shm_name)
    assert r.wait(timeout=0.05) is None
    w.store(1.0)
    assert r.wait(after=0, timeout=0) == 2  # already past `after`
    w.close()  # the child's writer takes over the name
    child = spawn(
        """
        import sys, time, velmora_py as v
        w = v.RecordWriter(sys.argv[1], "<f8", ())
        time.sleep(0.3)
        w.store(2.0)
    """,
        shm_name,
    )
    assert r.wait(timeout=30) == 4
    assert r.load() == 2.0
    finish(child)
    with pytest.raises(ValueError):
        r.wait(timeout=-1)


def sleeping_readers(name):
    """The count of reader threads asleep on a record channel's counter: the 32-bit
    word after the counter, which a store reads to decide whether to wake anyone."""
    with open(f"/dev/shm/{name}", "rb") as f:
        f.seek(512 + 4)
        return int.from_bytes(f.read(4), "little")


def test_a_sleeping_reader_is_counted_so_that_stores_wake_it(shm_name):
    import threading

    w = v.RecordWriter(shm_name, "<f8", ())
    readers = [v.RecordReader(shm_name) for _ in range(2)]
    results = []
    threads = [threading.Thread(target=lambda r=r: results.append(r.wait(timeout=30))) for r in readers]
    for t in threads:
        t.start()
    deadline = time.monotonic() + 30
    while sleeping_readers(shm_name) < 2 and time.monotonic() < deadline:
        time.sleep(0.001)
    assert sleeping_readers(shm_name) == 2
    w.store(1.0)
    for t in threads:
        t.join(30)
    assert results == [2, 2] and sleeping_readers(shm_name) == 0


def test_wait_ends_with_keyboard_interrupt_on_ctrl_c(shm_name):
    _writer = v.RecordWriter(shm_name, "<f8", ())
    child = spawn(
        """
        import sys, time, velmora_py as v
        r = v.RecordReader(sys.argv[1])
        print("waiting", flush=True)
        try:
            r.wait()
        except KeyboardInterrupt:
            print("interrupted", flush=True)
    """,
        shm_name,
    )
    assert read_line(child) == "waiting"
    time.sleep(0.2)
    child.send_signal(signal.SIGINT)
    assert read_line(child, 10) == "interrupted"
    finish(child)


def test_wait_async_serves_several_channels_and_cancels_promptly(shm_name):
    import threading

    wa = v.RecordWriter(shm_name + "a", "<f8", ())
    wb = v.RecordWriter(shm_name + "b", "<i4", (2,))
    ra = v.RecordReader(shm_name + "a")
    rb = v.RecordReader(shm_name + "b")

    async def main():
        threads = threading.active_count()
        pending = asyncio.gather(ra.wait_async(timeout=30), rb.wait_async(timeout=30))
        await asyncio.sleep(0.05)
        wa.store(1.0)
        wb.store([1, 2])
        assert await pending == [2, 2]
        assert await ra.wait_async(timeout=0.05) is None
        task = asyncio.ensure_future(ra.wait_async())
        await asyncio.sleep(0.05)
        task.cancel()
        with pytest.raises(asyncio.CancelledError):
            await task
        deadline = time.monotonic() + 5
        while threading.active_count() > threads and time.monotonic() < deadline:
            await asyncio.sleep(0.01)
        return threading.active_count() == threads

    assert asyncio.run(main())


# --- one writer per typed channel -----------------------------------------------------

# Each typed writer and its reader, as Python source that a child and this process run.
TYPED_WRITERS = {
    "record": ('v.RecordWriter(name, "<f8", (3,))', "v.RecordReader(name)"),
    "stream": ('v.RecordStreamWriter(name, "<f8", (3,), capacity=4)', "v.RecordStreamReader(name)"),
    "ring": ('p.FrameRingWriter(name, "u1", (4, 4), 3)', "p.FrameRingReader(name)"),
}
HOLDER = """
import sys, pixelswap as p, velmora_py as v
name = sys.argv[1]
w = eval(sys.argv[2])
print("holding", flush=True)
sys.stdin.readline()
"""


def opened(source, name):
    import pixelswap as p  # noqa: F401 - used by the source

    return eval(source, {"v": v, "p": p, "name": name})


@pytest.mark.parametrize("source, reader_source", TYPED_WRITERS.values(), ids=TYPED_WRITERS)
def test_a_second_writer_is_refused_naming_the_holder_until_it_dies(shm_name, source, reader_source):
    holder = spawn(HOLDER, shm_name, source)
    try:
        assert read_line(holder) == "holding"
        reader = opened(reader_source, shm_name)
        path = f"/dev/shm/{shm_name}"
        with pytest.raises(RuntimeError, match=f"^{path} already has a writer \\(pid {holder.pid}\\)"):
            opened(source, shm_name)
        assert reader.header().writer_pid == holder.pid  # the refused writer changed nothing
        holder.kill()  # no close(): the kernel drops the lock with the process
        holder.wait(10)
        started = time.monotonic()
        with opened(source, shm_name) as successor:
            assert successor.header().writer_pid == os.getpid()
        assert time.monotonic() - started < 1.0
        # A closed writer frees the name as well, in this process too.
        opened(source, shm_name).close()
        reader.close()
    finally:
        holder.kill()
        holder.communicate()


def test_older_classes_keep_accepting_several_writers(shm_name):
    first = v.SeqlockWriterF64(shm_name)
    second = v.SeqlockWriterF64(shm_name)
    second.store(2.0)
    assert v.SeqlockReaderF64(shm_name).load() == 2.0
    first.close()
    second.close()


# --- shapes, batches and keys from careless callers -----------------------------------

BAD_SHAPES = [(2**63,), 2**63, (3, 2**64), (2.0,), 2.0, ("3",), (2**41,), object()]
SHAPED_OPENERS = {
    "RecordWriter": lambda n, shape: v.RecordWriter(n, "<f8", shape),
    "RecordStreamWriter": lambda n, shape: v.RecordStreamWriter(n, "<f8", shape),
    "RecordReader": lambda n, shape: v.RecordReader(n, "<f8", shape),
    "FrameRingWriter": lambda n, shape: __import__("pixelswap").FrameRingWriter(n, "u1", shape),
}


# An object's repr holds its address, which differs between the test run's workers.
@pytest.mark.parametrize("shape", BAD_SHAPES, ids=lambda s: "object()" if type(s) is object else repr(s))
@pytest.mark.parametrize("make", SHAPED_OPENERS.values(), ids=SHAPED_OPENERS)
def test_a_shape_that_is_no_shape_is_a_value_error_naming_it(shm_name, make, shape):
    with pytest.raises(ValueError, match=r"^shape .* is not a channel record's shape"):
        make(shm_name, shape)
    assert not os.path.exists(f"/dev/shm/{shm_name}")


@pytest.mark.parametrize("batch", [b"\x01\x02\x03", "123", bytearray(24), [[1.0, "x"]]], ids=repr)
def test_a_batch_that_holds_no_records_is_a_value_error_naming_it(shm_name, batch):
    w = v.RecordStreamWriter(shm_name, "<f8", (2,), capacity=4)
    with pytest.raises(ValueError, match=r"batch.*shape \(n?,? ?\*?\(?2,\)?"):
        w.insert_many(batch)
    assert w.total_writes() == 0


KEYED = np.dtype([("t", "<u8"), ("insert", "<u8")])


@settings(max_examples=150, deadline=None, suppress_health_check=list(HealthCheck))
@given(
    keys=st.lists(st.integers(0, 50), min_size=1, max_size=12),
    ordered=st.booleans(),
    target=st.integers(0, 60),
    max_distance=st.one_of(st.none(), st.integers(0, 10)),
)
def test_key_lookups_answer_from_the_ring_and_find_the_closest_on_keys_that_do_not_decrease(
    keys, ordered, target, max_distance
):
    # What the README promises: on keys that do not decrease, the closest record; on
    # any keys, only records in the ring, each answer within what it was asked for.
    if ordered:
        keys = sorted(keys)
    name = f"vt_{os.getpid()}_keys"
    with v.RecordStreamWriter(name, KEYED, capacity=8, key_field="t") as w, v.RecordStreamReader(name) as r:
        for i, k in enumerate(keys):
            w.insert((k, i))
        ring = {(k, i) for i, k in enumerate(keys)} - {(k, i) for i, k in enumerate(keys[:-8])}
        best = min(abs(k - target) for k, _ in ring)
        found = r.find_closest(target, max_distance=max_distance)
        if found is not None:
            assert (int(found["t"]), int(found["insert"])) in ring
            assert max_distance is None or abs(int(found["t"]) - target) <= max_distance
        if ordered:
            assert (found is None) == (max_distance is not None and best > max_distance)
            assert found is None or abs(int(found["t"]) - target) == best
        pair = r.find_interpolation_pair(target)
        if pair is not None:
            before, after, alpha = pair
            assert {(int(x["t"]), int(x["insert"])) for x in (before, after)} <= ring
            assert before["t"] <= target <= after["t"] and 0.0 <= alpha <= 1.0
