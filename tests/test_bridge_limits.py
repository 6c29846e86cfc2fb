"""An import's bounds hold against a peer that is not a bridge: no message makes it
allocate, write or count beyond limits it knows before reading the payload."""

import os
import subprocess
import sys
import textwrap
import time

import pytest

pytest.importorskip("zenoh", reason="the bridge needs eclipse-zenoh (the 'bridge' extra; make installs it)")

from bridge import forged  # noqa: E402
from velmora_bridge import wire  # noqa: E402
from velmora_bridge.config import Limits  # noqa: E402
from velmora_bridge.kinds import KINDS, ChannelType  # noqa: E402


def _type(dtype, shape, slots=0, key_field=None) -> bytes:
    return ChannelType(dtype, shape, slots, key_field).text


def _forged_type(shape, slots) -> bytes:
    # Made by hand: ChannelType itself would compute the size of a forged shape.
    dims = ",".join(str(d) for d in shape)
    return f'{{"dtype":"<f8","shape":[{dims}],"slots":{slots},"key_field":null}}'.encode()


# kind, the type a forged message declares, the limit that refuses it
TOO_LARGE = [
    ("record", _type("<f8", (1 << 28,)), "max_record_bytes"),
    ("record_stream", _type("<u8", (8,), 1 << 24), "max_segment_bytes"),
    ("record_stream", _forged_type((1 << 32, 1 << 32), 64), "max_record_bytes"),
    ("frame_ring", _type("u1", (4320, 7680, 3), 4), "max_frame_bytes"),
    ("frame_ring", _type("u1", (2160, 3840, 3), 64), "max_segment_bytes"),
]


@pytest.mark.parametrize("kind, type_text, setting", TOO_LARGE, ids=[f"{t[0]}-{t[2]}" for t in TOO_LARGE])
def test_a_type_beyond_the_limits_makes_nothing(shm_name, kind, type_text, setting):
    importer = forged.importer(kind, shm_name)
    try:
        importer._on_sample(forged.typed_message(type_text, bytes(64)))
        assert importer.counters["refused_messages"] == 1
        assert importer.counters["bad_messages"] == 0
        assert not os.path.exists(f"/dev/shm/{shm_name}")
        (event,) = [e for e in importer.events if e["event"] == "refused"]
        assert setting in event["reason"]
    finally:
        importer.close_channels()


def test_a_type_change_beyond_the_limits_keeps_the_local_channel(shm_name):
    import numpy as np

    import velmora_py as v

    importer = forged.importer("record", shm_name)
    small = ChannelType("<f8", (3,))
    try:
        importer._on_sample(forged.typed_message(small.text, np.arange(3.0).tobytes(), 1))
        importer._on_sample(forged.typed_message(_type("<f8", (1 << 28,)), bytes(24), 2))
        importer._on_sample(forged.typed_message(small.text, np.arange(3.0, 6.0).tobytes(), 3))
        reader = v.RecordReader(shm_name)
        assert reader.dtype == np.dtype("<f8") and tuple(reader.shape) == (3,)
        assert reader.load().tolist() == [3.0, 4.0, 5.0]
        assert importer.counters["refused_messages"] == 1
        assert importer.counters["type_changes"] == 0
        reader.close()
    finally:
        importer.close_channels()


INFLATE = textwrap.dedent(
    """
    import resource, sys
    from velmora_bridge import wire
    method, inflated, limit = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
    payload = wire.Compressor(method).compress(bytes(inflated))
    before = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
    try:
        outcome = len(wire.decompress(wire.Compressor(method).flag, memoryview(payload), limit))
    except wire.Refused:
        outcome = "refused"
    grown = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss - before
    print(outcome, grown // 1024)
    """
)


@pytest.mark.parametrize("method", ["zstd", "lz4"])
@pytest.mark.parametrize(
    "inflated, limit, outcome",
    [(512 << 20, 1 << 20, "refused"), ((1 << 20) + 1, 1 << 20, "refused"), (1 << 20, 1 << 20, str(1 << 20))],
    ids=["512 MiB bomb", "one byte over", "exactly the limit"],
)
def test_a_compressed_payload_inflates_at_most_to_its_limit(method, inflated, limit, outcome):
    """In a process of its own, so that its peak memory is this payload's alone."""
    done = subprocess.run(
        [sys.executable, "-c", INFLATE, method, str(inflated), str(limit)],
        capture_output=True,
        text=True,
        timeout=120,
    )
    assert done.returncode == 0, done.stderr
    got, grown_mib = done.stdout.split()
    assert got == outcome
    assert int(grown_mib) < 32, f"peak memory grew by {grown_mib} MiB"


def test_truncated_compressed_payloads_are_bad_not_refused():
    for method in ("zstd", "lz4"):
        compressor = wire.Compressor(method)
        payload = compressor.compress(os.urandom(4096))
        with pytest.raises(wire.WireError) as caught:
            wire.decompress(compressor.flag, payload[: len(payload) // 2], 1 << 20)
        assert not isinstance(caught.value, wire.Refused)


# Messages between two good ones (epoch 1, numbers 1 and 2, records 0-1 and 2): each
# is refused and moves no counter; the records the reader sees stay 0, 1, 2.
FORGED_BETWEEN = {
    "records past the last position": lambda: forged.records_message(1, 2, (1 << 64) - 1, [9]),
    "records far ahead": lambda: forged.records_message(1, 2, 1 << 40, [9]),
    "records far ahead in a later message": lambda: forged.records_message(1, 1000, 1 << 40, [9]),
    "a message number far ahead": lambda: forged.records_message(1, 1 << 40, 2, [9]),
    "a batch over max_batch_bytes": lambda: forged.records_message(1, 2, 2, list(range(200))),
    "a compressed batch that inflates past it": lambda: forged.records_message(
        1, 2, 2, list(range(200)), wire.FLAG_ZSTD
    ),
    "a payload too long to read": lambda: forged.Sample(
        forged.records_message(1, 2, 2, [9]).attachment.data, b"", claimed=1 << 31
    ),
}


@pytest.mark.parametrize("make", FORGED_BETWEEN.values(), ids=list(FORGED_BETWEEN))
def test_forged_stream_messages_move_no_counter(shm_name, make):
    import velmora_py as v

    importer = forged.importer("cyclic_stamped_f64", shm_name, Limits(max_batch_bytes=100 * 24))
    try:
        importer._on_sample(forged.records_message(1, 1, 0, [0, 1]))
        # Three times: the steady path takes the second try, and the events stay one.
        for _ in range(3):
            importer._on_sample(make())
        importer._on_sample(forged.records_message(1, 2, 2, [2]))
        got, missed, _ = v.CyclicBufferReaderStampedF64(shm_name).read_since(0)
        assert [r.data for r in got] == [0, 1, 2] and missed == 0
        counters = {k: importer.counters[k] for k in ("lost_records", "missed_messages", "bad_messages")}
        assert counters == {"lost_records": 0, "missed_messages": 0, "bad_messages": 0}
        assert importer.counters["refused_messages"] == 3
        (event,) = [e for e in importer.events if e["event"] == "refused"]
        assert event["refused_messages"] == 1
    finally:
        importer.close_channels()


def test_a_cell_value_sent_again_is_stored_once(shm_name):
    """An exporting bridge sends a cell's last message again after a quiet moment, in
    case the first was dropped on the way: with its number already passed it is a
    repeat and must not store again; a late older value must not replace a newer one;
    a restarted exporter (new epoch) starts its numbers over."""
    import velmora_py as v

    codec = KINDS["seqlock_stamped_f64"].codec

    def cell(epoch, number, x):
        return forged.Sample(
            wire.pack(0, epoch, number, time.time_ns(), b""), codec.encode(forged.stamped(x))
        )

    importer = forged.importer("seqlock_stamped_f64", shm_name)
    reader = v.SeqlockReaderStampedF64(shm_name)
    try:
        for sample in [cell(1, 1, 1), cell(1, 1, 1), cell(1, 2, 2), cell(1, 2, 2), cell(1, 1, 1)]:
            importer._on_sample(sample)
        assert reader.sequence() == 4 and reader.load().data == 2  # two stores, the newer last
        importer._on_sample(cell(2, 1, 3))
        assert reader.sequence() == 6 and reader.load().data == 3
        assert importer.counters["values"] == 3 and importer.counters["missed_messages"] == 0
    finally:
        reader.close()
        importer.close_channels()


def test_a_frame_longer_than_the_frame_is_never_read(shm_name):
    importer = forged.importer("double_buffer", shm_name)
    try:
        head = wire.pack(0, 1, 1, 0, bytes(16))
        importer._on_sample(forged.Sample(head, b"", claimed=2 << 30))
        assert importer.counters["refused_messages"] == 1
    finally:
        importer.close_channels()
