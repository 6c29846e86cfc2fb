import math
import mmap
import os
import signal
import struct
import time

import pytest

import velmora_py as v

from childproc import finish, read_line, run, spawn

SHM = "/dev/shm/"


def segment_bytes(name):
    with open(SHM + name, "rb") as f:
        return f.read()


def poke_counter(name, value):
    with open(SHM + name, "r+b") as f, mmap.mmap(f.fileno(), 0) as m:
        m[0:4] = struct.pack("<I", value)


def test_fresh_reader_creates_zeroed_cell_and_reads_zero(shm_name):
    reader = v.SeqlockReaderF64(shm_name)
    assert segment_bytes(shm_name) == bytes(16)
    assert reader.load() == 0.0
    assert reader.sequence() == 0
    del reader
    assert not os.path.exists(SHM + shm_name)


def test_each_store_advances_the_counter_by_two(shm_name):
    writer = v.SeqlockWriterF64(shm_name)
    reader = v.SeqlockReaderF64(shm_name)
    for k in range(1, 6):
        writer.store(float(k))
        assert reader.sequence() == 2 * k
        assert reader.load() == float(k)


@pytest.mark.parametrize("value", [1.5, -0.0, math.inf, -math.inf, 5e-324, 1.7976931348623157e308])
def test_values_cross_bit_exactly(shm_name, value):
    writer = v.SeqlockWriterF64(shm_name)
    reader = v.SeqlockReaderF64(shm_name)
    writer.store(value)
    assert struct.pack("<d", reader.load()) == struct.pack("<d", value)


def test_nan_payload_crosses_bit_exactly(shm_name):
    payload = struct.unpack("<d", struct.pack("<Q", 0xFFF4_0000_DEAD_BEEF))[0]
    writer = v.SeqlockWriterF64(shm_name)
    writer.store(payload)
    assert segment_bytes(shm_name)[8:16] == struct.pack("<Q", 0xFFF4_0000_DEAD_BEEF)
    assert struct.pack("<d", v.SeqlockReaderF64(shm_name).load()) == segment_bytes(shm_name)[8:16]


def test_writer_continues_from_the_counter_it_finds(shm_name):
    v.SeqlockReaderF64(shm_name)  # noqa: B018 - created and dropped: the file is gone again
    keeper = v.SeqlockReaderF64(shm_name)
    poke_counter(shm_name, 10)
    writer = v.SeqlockWriterF64(shm_name)
    writer.store(2.0)
    assert keeper.sequence() == 12
    assert segment_bytes(shm_name)[:4] == struct.pack("<I", 12)


def test_opening_resizes_an_existing_file_to_the_cell(shm_name):
    with open(SHM + shm_name, "wb") as f:
        f.write(b"\x01" * 100)
    writer = v.SeqlockWriterF64(shm_name)
    assert os.path.getsize(SHM + shm_name) == 16
    writer.store(3.25)
    assert segment_bytes(shm_name)[8:16] == struct.pack("<d", 3.25)


def test_stamped_cell_is_32_bytes_with_record_at_offset_8(shm_name):
    writer = v.SeqlockWriterStampedF64(shm_name)
    s = v.StampedF64()
    s.timestamp_ns, s.sequence, s.data = 11, 22, 0.5
    writer.store(s)
    raw = segment_bytes(shm_name)
    assert len(raw) == 32
    assert struct.unpack("<IIQQd", raw) == (2, 0, 11, 22, 0.5)


@pytest.mark.parametrize(
    "cls", [v.SeqlockWriterF64, v.SeqlockReaderF64, v.SeqlockWriterStampedF64, v.SeqlockReaderStampedF64]
)
def test_name_argument(cls, shm_name):
    assert cls(shm_name=shm_name) is not None
    with pytest.raises(TypeError):
        cls(shm_name.encode())
    with pytest.raises(TypeError):
        cls()


@pytest.mark.parametrize("bad", ["", "/", "a/b", "/x/y", ".", "..", "//..", "nul\0name"])
def test_refused_names_raise_value_error_and_create_nothing(bad):
    # Other test workers create and remove their own "vt_" segments meanwhile.
    def entries():
        return {e for e in os.listdir(SHM) if not e.startswith("vt_")}

    before = entries()
    with pytest.raises(ValueError):
        v.SeqlockWriterF64(bad)
    assert entries() - before == set()


def test_leading_slash_designates_the_same_file(shm_name):
    writer = v.SeqlockWriterF64("/" + shm_name)
    writer.store(4.5)
    assert v.SeqlockReaderF64(shm_name).load() == 4.5


def test_unopenable_path_raises_runtime_error_with_open_text(shm_name):
    os.mkdir(SHM + shm_name)
    try:
        with pytest.raises(RuntimeError, match=r"^Shared memory open failed: .* for file: /dev/shm/"):
            v.SeqlockReaderF64(shm_name)
    finally:
        os.rmdir(SHM + shm_name)


def test_symbolic_link_is_not_followed(shm_name, tmp_path):
    target = tmp_path / "victim"
    target.write_bytes(b"precious contents")
    os.symlink(target, SHM + shm_name)
    with pytest.raises(RuntimeError, match="Shared memory open failed"):
        v.SeqlockWriterF64(shm_name)
    assert target.read_bytes() == b"precious contents"


def test_store_and_load_take_the_documented_types(shm_name):
    writer = v.SeqlockWriterF64(shm_name)
    writer.store(3)  # an int converts to float
    with pytest.raises(TypeError):
        writer.store("1.0")
    with pytest.raises(TypeError):
        v.SeqlockWriterStampedF64(shm_name + "s").store(None)


def test_value_crosses_to_another_process(shm_name):
    writer = v.SeqlockWriterF64(shm_name)
    writer.store(1.5)
    out = run(
        """
        import sys, velmora_py as v
        r = v.SeqlockReaderF64(sys.argv[1])
        print(r.load(), r.sequence())
        """,
        shm_name,
    )
    assert out.split() == ["1.5", "2"]


# Loads made while the writer stores, and how many different stores they saw (few when
# the two share a core). Counted rather than timed: a loaded machine that hands the
# writer little time takes longer instead of failing, a quiet one is done sooner.
TORN_CHECK_LOADS, TORN_CHECK_DISTINCT = 200_000, 200


def test_no_torn_record_under_a_full_speed_writer(shm_name):
    reader = v.SeqlockReaderStampedF64(shm_name)
    writer = spawn(
        """
        import select, sys, velmora_py as v
        w = v.SeqlockWriterStampedF64(sys.argv[1])
        s = v.StampedF64()
        k = 0
        print("ready", flush=True)
        while not select.select([sys.stdin], [], [], 0)[0]:
            for _ in range(1000):
                k += 1
                s.timestamp_ns = k
                s.sequence = 3 * k
                s.data = float(-k)
                w.store(s)
        print(k)
        """,
        shm_name,
    )
    assert read_line(writer) == "ready"
    loads = distinct = 0
    last = 0
    deadline = time.monotonic() + 60
    while loads < TORN_CHECK_LOADS or distinct < TORN_CHECK_DISTINCT:
        assert writer.poll() is None and time.monotonic() < deadline, (loads, distinct)
        r = reader.load()
        loads += 1
        assert r.sequence == 3 * r.timestamp_ns and r.data == -float(r.timestamp_ns)
        assert r.timestamp_ns >= last
        distinct += r.timestamp_ns != last
        last = r.timestamp_ns
    writer.stdin.write("stop\n")
    writer.stdin.flush()
    total = int(finish(writer))
    assert reader.load().timestamp_ns == total


STUCK_READER = """
import sys, time, velmora_py as v
r = v.SeqlockReaderF64(sys.argv[1])
print("ready", flush=True)
start = time.monotonic()
try:
    r.load()
    print("returned")
except KeyboardInterrupt:
    print("interrupted", round(time.monotonic() - start, 3))
except RuntimeError as e:
    print("error", round(time.monotonic() - start, 3), e)
"""


def test_counter_stuck_odd_gives_runtime_error_naming_the_segment(shm_name):
    keeper = v.SeqlockWriterF64(shm_name)
    poke_counter(shm_name, 7)
    out = run(STUCK_READER, shm_name, timeout=20)
    word, elapsed, message = out.split("\n")[1].split(" ", 2)
    assert word == "error"
    assert 0.9 <= float(elapsed) < 5
    assert f"/dev/shm/{shm_name}" in message
    del keeper


def test_counter_stuck_odd_is_interruptible(shm_name):
    keeper = v.SeqlockWriterF64(shm_name)
    poke_counter(shm_name, 7)
    child = spawn(STUCK_READER, shm_name)
    assert child.stdout.readline().strip() == "ready"
    time.sleep(0.2)
    child.send_signal(signal.SIGINT)
    word, elapsed = finish(child, timeout=20).split()
    assert word == "interrupted"
    assert float(elapsed) < 0.9
    del keeper
