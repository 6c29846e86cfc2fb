"""Writers and readers that bridge tests start on either host.

    python agents.py write|read ROLE NAME LAST [PERIOD|TIMEOUT] [FIRST]

A writer opens its channel, says "ready", waits for a line, writes the values
numbered FIRST (default 1) to LAST (each derived from its number, so a reader checks
every one), prints a JSON summary and keeps the channel until its input ends. A
reader opens its channel, says "ready", reads until it has seen value LAST or TIMEOUT
passes, and prints a JSON summary; a frame reader expects FIRST first. Both close
their channel before they exit, as any program would: the name stays while the
bridge on their host holds it.
"""

import json
import sys
import time

import numpy as np

import pixelswap
import velmora_py as v

STAMP_BASE = 1_000_000_000


def stamped(i: int):
    record = v.StampedF64()
    record.timestamp_ns = STAMP_BASE + i * 1_000
    record.sequence = i
    record.data = i * 0.5
    return record


def stamped_ok(record) -> bool:
    i = record.sequence
    return record.timestamp_ns == STAMP_BASE + i * 1_000 and record.data == i * 0.5


_BASE = (np.arange(2160 * 3840 * 3, dtype=np.uint32) % 251).astype(np.uint8).reshape(2160, 3840, 3)


def pixels(frame_number: int) -> np.ndarray:
    return _BASE + np.uint8(frame_number % 256)


def frame_ok(frame_number: int, data: np.ndarray) -> bool:
    return bool(np.array_equal(data, pixels(frame_number)))


# The typed channels' records: a structured record with padding and a subarray; a
# stream of big-endian records keyed by a native uint64; frames of 16-bit pixels.
RECORD_DTYPE = np.dtype(
    {
        "names": ["seq", "pose", "flag"],
        "formats": ["<u8", ("<f4", (3,)), "?"],
        "offsets": [0, 8, 24],
        "itemsize": 32,
    }
)
STREAM_DTYPE = np.dtype([("t", "=u8"), ("v", ">f8", (2,)), ("n", ">i2")])
STREAM_CAPACITY = 2048
RING_DTYPE, RING_SHAPE, RING_SLOTS = np.dtype("<u2"), (240, 320), 3


def record(i: int) -> np.ndarray:
    return np.array((i, (i * 0.5, -i, i + 0.25), i % 3 == 0), RECORD_DTYPE)


def record_ok(value) -> bool:
    # Field by field: the padding bytes are whatever the writer's array held.
    expected = record(int(value["seq"]))
    return value.dtype == RECORD_DTYPE and all(
        np.array_equal(value[field], expected[field]) for field in RECORD_DTYPE.names
    )


def stream_record(i: int) -> np.ndarray:
    return np.array((STAMP_BASE + i * 1_000, (i * 0.5, -i), i % 30000), STREAM_DTYPE)


def ring_frame(i: int) -> np.ndarray:
    """Frame i: its number in the first pixel, a pattern derived from it elsewhere."""
    frame = (np.arange(RING_SHAPE[0] * RING_SHAPE[1], dtype=np.uint32) * 7 + i).astype(RING_DTYPE)
    frame = frame.reshape(RING_SHAPE)
    frame[0, 0] = i
    return frame


def open_when_made(make, name: str, deadline: float):
    """A typed import makes its local channel when the first message tells its type."""
    while True:
        try:
            return make(name)
        except RuntimeError:
            if time.monotonic() > deadline:
                raise
            time.sleep(0.01)


def say(obj) -> None:
    print(obj if isinstance(obj, str) else json.dumps(obj), flush=True)


def writer(role: str, name: str, count: int, period: float, first: int = 1) -> None:
    if role == "cell_f64":
        channel = v.SeqlockWriterF64(name)

        def put(i):
            channel.store(i * 0.5)

    elif role == "cell_stamped":
        channel = v.SeqlockWriterStampedF64(name)

        def put(i):
            channel.store(stamped(i))

    elif role == "ring":
        channel = v.CyclicBufferWriterStampedF64(name)

        def put(i):
            channel.insert(stamped(i))

    elif role == "record":
        channel = v.RecordWriter(name, RECORD_DTYPE)

        def put(i):
            channel.store(record(i))

    elif role == "record_stream":
        channel = v.RecordStreamWriter(name, STREAM_DTYPE, (), STREAM_CAPACITY, "t")

        def put(i):
            channel.insert(stream_record(i))

    elif role == "frame_ring":
        channel = pixelswap.FrameRingWriter(name, RING_DTYPE, RING_SHAPE, RING_SLOTS)

        def put(i):
            with channel.borrow() as slot:
                slot[...] = ring_frame(i)

    else:
        channel = (pixelswap.DoubleBufferShm if role == "double_buffer" else pixelswap.ProducerConsumer)(name)
        image = pixelswap.Image4K_RGB()

        def put(i):
            image.set_data(pixels(i))
            image.frame_number = i
            image.timestamp = STAMP_BASE + i
            channel.store(image)

    say("ready")
    sys.stdin.readline()
    for i in range(first, count + 1):
        put(i)
        if period:
            time.sleep(period)
    say({"written": count - first + 1})
    sys.stdin.read()
    channel.close()


def reader(role: str, name: str, count: int, timeout: float, first: int = 1) -> None:
    deadline = time.monotonic() + timeout
    seen, bad, order_ok, last = 0, 0, True, first - 1
    if role in ("cell_f64", "cell_stamped"):
        channel = (v.SeqlockReaderF64 if role == "cell_f64" else v.SeqlockReaderStampedF64)(name)
        say("ready")
        previous = channel.sequence()
        while last < count and time.monotonic() < deadline:
            counter = channel.wait(previous, timeout=0.2)
            if counter is None:
                continue
            previous = counter
            value = channel.load()
            if role == "cell_f64":
                number = round(value / 0.5)
                bad += number * 0.5 != value
            else:
                number = value.sequence
                bad += not stamped_ok(value)
            if number == last:
                continue  # the store after the counter was read, loaded already
            order_ok &= number > last
            last = number
            seen += 1
    elif role == "ring":
        channel = v.CyclicBufferReaderStampedF64(name)
        say("ready")
        read = channel.total_writes()
        overrun = 0
        while last < count and time.monotonic() < deadline:
            if channel.wait(read, timeout=0.2) is None:
                continue
            records, missed, read = channel.read_since(read)
            overrun += missed
            for record in records:
                bad += not stamped_ok(record)
                order_ok &= record.sequence > last
                last = record.sequence
            seen += len(records)
        channel.close()
        say({"seen": seen, "bad": bad, "in_order": order_ok, "last": last, "overrun": overrun})
        return
    elif role == "record":
        say("ready")
        channel = open_when_made(v.RecordReader, name, deadline)
        previous = 0
        while last < count and time.monotonic() < deadline:
            counter = channel.wait(previous, timeout=0.2)
            if counter is None:
                continue
            previous = counter
            value = channel.load()
            bad += not record_ok(value)
            number = int(value["seq"])
            if number == last:
                continue
            order_ok &= number > last
            last = number
            seen += 1
        typed = {"same_type": channel.dtype == RECORD_DTYPE, "shape": list(channel.shape)}
        channel.close()
        say({"seen": seen, "bad": bad, "in_order": order_ok, "last": last, **typed})
        return
    elif role == "record_stream":
        say("ready")
        channel = open_when_made(v.RecordStreamReader, name, deadline)
        read, overrun = 0, 0
        while last < count and time.monotonic() < deadline:
            if channel.wait(read, timeout=0.2) is None:
                continue
            records, missed, read = channel.read_since(read)
            overrun += missed
            for value in records:
                number = (int(value["t"]) - STAMP_BASE) // 1_000
                bad += value.tobytes() != stream_record(number).tobytes()
                order_ok &= number == last + 1
                last = number
            seen += len(records)
        # The local stream is of the exporting side's type, and answers lookups by key.
        closest = channel.find_closest(STAMP_BASE + 10_400)
        typed = {
            "same_type": channel.dtype == STREAM_DTYPE,
            "shape": list(channel.shape),
            "capacity": channel.capacity,
            "key_field": channel.key_field,
            "closest": None if closest is None else int(closest["t"]),
        }
        channel.close()
        say({"seen": seen, "bad": bad, "in_order": order_ok, "last": last, "overrun": overrun, **typed})
        return
    elif role == "frame_ring":
        say("ready")
        channel = open_when_made(pixelswap.FrameRingReader, name, deadline)
        after = 0
        while last < count and time.monotonic() < deadline:
            if channel.wait(after, timeout=0.2) is None:
                continue
            while (lease := channel.next()) is not None:
                after = lease.frame_number + 1
                with lease as frame:
                    number = int(frame[0, 0])
                    bad += not np.array_equal(frame, ring_frame(number))
                order_ok &= number > last
                last = number
                seen += 1
        typed = {
            "same_type": channel.dtype == RING_DTYPE,
            "shape": list(channel.shape),
            "slots": channel.slot_count,
        }
        channel.close()
        say({"seen": seen, "bad": bad, "in_order": order_ok, "last": last, **typed})
        return
    elif role == "double_buffer":
        channel = pixelswap.DoubleBufferShm(name)
        say("ready")
        while last < count and time.monotonic() < deadline:
            snapshot = channel.load()
            channel.wait()
            number = snapshot.frame_number()
            if number != last and number != 0:
                bad += not frame_ok(number, snapshot.get_data())
                bad += snapshot.timestamp() != STAMP_BASE + number
                order_ok &= number > last
                last = number
                seen += 1
            else:
                time.sleep(0.005)
    else:
        channel = pixelswap.ProducerConsumer(name)
        say("ready")
        while last < count:
            frame = channel.load(timeout=max(0.0, deadline - time.monotonic()))
            bad += not frame_ok(frame.frame_number, frame.get_data())
            bad += frame.timestamp != STAMP_BASE + frame.frame_number
            order_ok &= frame.frame_number == last + 1
            last = frame.frame_number
            seen += 1
    channel.close()
    say({"seen": seen, "bad": bad, "in_order": order_ok, "last": last})


if __name__ == "__main__":
    side, role, name, count = sys.argv[1], sys.argv[2], sys.argv[3], int(sys.argv[4])
    extra = float(sys.argv[5]) if len(sys.argv) > 5 else 0.0
    first = int(sys.argv[6]) if len(sys.argv) > 6 else 1
    (writer if side == "write" else reader)(role, name, count, extra, first)
