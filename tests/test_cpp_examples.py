"""The C++ examples (examples/cpp/) against the Python classes on the same names, in
both directions: C++ writers with Python readers and a Python writer with a C++ reader.
Every record and frame that crosses is checked against the value its number implies."""

import math
import re
import subprocess
import time

import numpy as np
import pytest

import pixelswap
import velmora_py as v

from childproc import finish, read_line, spawn
from cpp_build import build_examples

SLOTS = 64


@pytest.fixture(scope="module")
def examples():
    return build_examples("pose_publisher", "stream_reader", "camera_producer", "many_cells_reader")


def start(binary, *args):
    return subprocess.Popen(
        [str(binary), *map(str, args)], stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True
    )


def pose_value(seq: int) -> float:
    return math.sin(seq * 1e-3) * 100.0


def pixel_value(frame_number: int) -> int:
    return (frame_number * 53) % 251


def read_record(stream, index):
    """The index-th insert (0-based), or None once its slot has been written over.
    `get` counts back from the count it reads itself, so the read counts only when the
    count was the same before and after it."""
    while True:
        written = stream.total_writes()
        if written - index > SLOTS:
            return None
        record = stream.get(written - 1 - index)
        if stream.total_writes() == written:
            return record


def test_cpp_pose_publisher_to_python_readers(examples, shm_name):
    count = 2000
    latest = v.SeqlockReaderStampedF64(shm_name)
    stream = v.CyclicBufferReaderStampedF64(shm_name + "_stream")
    publisher = start(examples / "pose_publisher", shm_name, "--count", count, "--rate", 1000)

    received = overwritten = 0
    last_seq = last_ts = last_latest = 0
    next_index = 0
    deadline = time.monotonic() + 120
    while last_seq < count and time.monotonic() < deadline:
        pose = latest.load()
        assert pose.data == pose_value(pose.sequence) and pose.sequence >= last_latest
        last_latest = pose.sequence
        written = stream.total_writes()
        for index in range(next_index, written):
            record = read_record(stream, index)
            if record is None:
                overwritten += 1
                continue
            received += 1
            assert record.data == pose_value(record.sequence), record
            # The publisher numbers its records 1, 2, 3...: the index-th insert is
            # sequence index + 1.
            assert record.sequence == index + 1 and record.timestamp_ns >= last_ts, (record, index)
            last_seq, last_ts = record.sequence, record.timestamp_ns
        next_index = written
        if written == next_index and publisher.poll() is not None and stream.total_writes() == written:
            break
    assert finish(publisher, timeout=60) == f"published {count} poses\n"
    final = latest.load()
    assert last_seq == count and (final.sequence, final.data) == (count, pose_value(count))
    # Every record was read, unless the machine kept this reader off the CPU for more
    # than a lap (64 ms); then the lost ones are counted, never misread.
    assert received + overwritten == count and overwritten < count // 4


def test_python_stream_to_cpp_reader(examples, shm_name):
    count = 2000
    reader = start(examples / "stream_reader", shm_name, "--count", count, "--timeout", 120)
    assert read_line(reader) == "ready"
    writer = v.CyclicBufferWriterStampedF64(shm_name)
    for seq in range(1, count + 1):
        writer.insert(v.stamp_f64(pose_value(seq), seq))
        time.sleep(0.001)
    out = finish(reader, timeout=150)
    found = re.fullmatch(
        r"received (\d+) records, last sequence (\d+), wrong (\d+), "
        r"out of order (\d+), lapped (\d+)\n",
        out,
    )
    assert found, out
    received, last, wrong, out_of_order, lapped = map(int, found.groups())
    assert (last, wrong, out_of_order) == (count, 0, 0)
    assert received + lapped == count and lapped < count // 4


def test_python_cells_to_cpp_wait_set_reader(examples, shm_name):
    """One C++ thread in a WaitSet over 20 cells that this process stores in turn: every
    store is seen, or counted as never seen when the reader was off the CPU for a whole
    round of the cells; nothing is seen twice or made up."""
    cells, rounds = 20, 50
    writers = [v.SeqlockWriterStampedF64(f"{shm_name}_{i}") for i in range(cells)]
    options = ("--cells", cells, "--count", cells * rounds, "--seconds", 120)
    reader = start(examples / "many_cells_reader", shm_name, *options)
    assert read_line(reader) == "ready"
    for k in range(1, rounds + 1):
        for w in writers:
            w.store(v.stamp_f64(0.0, k))
            time.sleep(0.0005)
    out = finish(reader, timeout=150)
    found = re.fullmatch(r"seen (\d+) never_seen (\d+) p50_us \S+ p99_us \S+ cpu \S+\n", out)
    assert found, out
    seen, never_seen = map(int, found.groups())
    assert seen + never_seen == cells * rounds and never_seen < cells * rounds // 4


def watch_double_buffer(name, frames, launch):
    viewer = pixelswap.DoubleBufferShm(name)
    camera = launch()
    seen = []
    deadline = time.monotonic() + 120
    while (not seen or seen[-1] < frames) and time.monotonic() < deadline:
        snapshot = viewer.load()
        viewer.wait()
        number = snapshot.frame_number()
        if number == 0 or (seen and number == seen[-1]):
            time.sleep(0.005)
            continue
        assert not seen or number > seen[-1]
        # The newest frame, whole: every byte carries its own frame's value.
        assert np.all(snapshot.get_data() == pixel_value(number)), number
        seen.append(number)
    output = finish(camera, timeout=60)
    assert seen and seen[-1] == frames
    return output


def consume_every_frame(name, frames, launch):
    consumer = pixelswap.ProducerConsumer(name)
    camera = launch()
    for number in range(1, frames + 1):
        frame = consumer.load(timeout=60)
        assert frame.frame_number == number
        assert np.all(frame.get_data() == pixel_value(number)), number
    output = finish(camera, timeout=60)
    # The camera has closed its side: nothing more comes, and the consumer is told so.
    with pytest.raises(RuntimeError, match="the other side closed the channel"):
        consumer.load(timeout=30)
    consumer.close()
    return output


# A ring reader attaches once the camera has made the ring, then takes frames in order
# until the last one (capture n is ring frame n - 1), checking every frame it sees.
# It prints where it started, how many it saw and how many it was told it had skipped
# (frames the camera refilled before this reader got to them).
RING_READER = """
    import sys, time
    import numpy as np
    import pixelswap

    name, last = sys.argv[1], int(sys.argv[2])
    print("ready", flush=True)
    deadline = time.monotonic() + 120
    while True:
        try:
            reader = pixelswap.FrameRingReader(name)
            break
        except RuntimeError:
            assert time.monotonic() < deadline, "the camera never made its ring"
            time.sleep(0.01)
    start = reader.position()
    seen = skipped = 0
    number = -1
    while number < last:
        lease = reader.next()
        if lease is None:
            # Nothing new means the count equals this reader's place: a publish
            # after next() looked is not missed.
            reader.wait(after=reader.position(), timeout=60)
            continue
        with lease as pixels:
            assert lease.frame_number > number, (lease.frame_number, number)
            number = lease.frame_number
            assert pixels.shape == (2160, 3840, 3), pixels.shape
            assert np.all(pixels == (number + 1) * 53 % 251), number
        seen += 1
        skipped += lease.skipped
    print(start, seen, skipped, flush=True)
"""


def read_ring(name, frames, launch):
    readers = [spawn(RING_READER, name, frames - 1) for _ in range(2)]
    for reader in readers:
        assert read_line(reader, timeout=60) == "ready"
    camera = launch()
    for reader in readers:
        begin, seen, skipped = map(int, finish(reader, timeout=150).split())
        # From where it started to the last frame, every frame was either seen whole or
        # reported skipped; none twice, none torn.
        assert seen + skipped == frames - begin and seen > 1, (begin, seen, skipped)
    return finish(camera, timeout=60)


@pytest.mark.parametrize(
    "channel, watch",
    [
        ("double-buffer", watch_double_buffer),
        ("producer-consumer", consume_every_frame),
        ("frame-ring", read_ring),
    ],
)
def test_cpp_camera_producer_to_python_readers(examples, shm_name, channel, watch):
    frames = 45

    def launch():
        return start(
            examples / "camera_producer", shm_name, "--frames", frames, "--channel", channel, "--fps", 30
        )

    output = watch(shm_name, frames, launch)
    assert output == f"published {frames} frames over {channel}\n"
