import math
import struct

import pytest

import velmora_py as v


def make(ts, seq, data):
    s = v.StampedF64()
    s.timestamp_ns, s.sequence, s.data = ts, seq, data
    return s


def test_default_record_is_all_zero():
    s = v.StampedF64()
    assert (s.timestamp_ns, s.sequence, s.data) == (0, 0, 0.0)
    assert repr(s) == "StampedF64(ts=0, seq=0, data=0)"


@pytest.mark.parametrize(
    "data, text",
    [
        (1.0, "1"),
        (0.5, "0.5"),
        (0.00001, "1e-05"),
        (0.0001, "0.0001"),
        (1e15, "1000000000000000"),
        (1e16, "1e+16"),
        (-2.25, "-2.25"),
        (math.inf, "inf"),
        (-math.inf, "-inf"),
        (math.nan, "nan"),
        (-math.nan, "-nan"),
    ],
)
def test_repr_formats_data_in_shortest_form(data, text):
    assert repr(make(5, 2, data)) == f"StampedF64(ts=5, seq=2, data={text})"


def test_repr_writes_full_unsigned_range():
    assert repr(make(2**64 - 1, 2**64 - 1, 0.0)) == (
        "StampedF64(ts=18446744073709551615, seq=18446744073709551615, data=0)"
    )


@pytest.mark.parametrize("field", ["timestamp_ns", "sequence"])
@pytest.mark.parametrize("bad", [-1, 2**64, 1.5, None])
def test_integer_fields_refuse_values_outside_u64(field, bad):
    s = make(7, 7, 0.0)
    with pytest.raises(TypeError):
        setattr(s, field, bad)
    assert getattr(s, field) == 7


def test_stamp_f64_stamps_between_two_clock_reads():
    before = v.monotonic_now_ns()
    s = v.stamp_f64(2.5, 7)
    after = v.monotonic_now_ns()
    assert s.sequence == 7 and s.data == 2.5
    assert before <= s.timestamp_ns <= after


def test_stamp_f64_arguments():
    assert v.stamp_f64(seq=1, data=0.0).sequence == 1
    with pytest.raises(TypeError):
        v.stamp_f64(2.5)
    for bad_seq in (-1, 2**64, 1.0):
        with pytest.raises(TypeError):
            v.stamp_f64(2.5, bad_seq)


def test_clock_never_decreases():
    readings = [v.monotonic_now_ns() for _ in range(1000)]
    assert readings == sorted(readings)
    assert readings[0] > 0


def test_records_have_identity_equality_only():
    a, b = make(1, 2, 3.0), make(1, 2, 3.0)
    assert a != b and a == a


def test_seqlock_round_trip_is_bit_exact(shm_name):
    writer = v.SeqlockWriterStampedF64(shm_name)
    reader = v.SeqlockReaderStampedF64(shm_name)
    nan_payload = struct.unpack("<d", struct.pack("<Q", 0x7FF8_0000_0000_1234))[0]
    writer.store(make(2**64 - 1, 12345, nan_payload))
    got = reader.load()
    assert got.timestamp_ns == 2**64 - 1 and got.sequence == 12345
    assert struct.pack("<d", got.data) == struct.pack("<d", nan_payload)
    assert reader.sequence() == 2


def test_stored_record_is_a_copy(shm_name):
    writer = v.SeqlockWriterStampedF64(shm_name)
    reader = v.SeqlockReaderStampedF64(shm_name)
    s = make(1, 1, 1.0)
    writer.store(s)
    s.data = 99.0
    assert reader.load().data == 1.0
    assert reader.load() is not reader.load()
