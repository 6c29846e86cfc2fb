"""Following a channel as it is written: each kind's reader class, asleep in its `wait`
between stores, turned into one stream of samples.

A follower holds the channel open like any reader does (and, being its last holder
when everybody else has gone, removes the name when it closes, as any reader would).
"""

from __future__ import annotations

import mmap
import os
import struct
import threading
import time
from collections.abc import Callable, Iterable, Iterator
from dataclasses import dataclass
from typing import Any

import numpy as np

import pixelswap
import velmora_py

from . import segments

# How long one wait sleeps before the loop looks at the clock and at Ctrl-C again.
WAIT_SLICE_S = 0.2
# The double buffer has no wait for a new frame: its frame header is looked at this often.
DOUBLE_BUFFER_POLL_S = 0.002

STAMPED_DTYPE = np.dtype([("timestamp_ns", "<u8"), ("sequence", "<u8"), ("data", "<f8")])


@dataclass
class Sample:
    """One record or frame as it arrived. `time_ns` is the sample's own CLOCK_MONOTONIC
    time where it carries one (a stamp, a frame ring's publish time), else the time it
    was read; `value` is a NumPy scalar or array."""

    time_ns: int
    value: np.ndarray | np.generic
    frame_number: int | None = None
    lost: int = 0  # records or frames overwritten before they could be read
    image_timestamp: int | None = None  # a 4K image's own timestamp field, whatever its clock

    def summary(self) -> str:
        head = f"t={self.time_ns}"
        if self.frame_number is not None:
            head += f" frame={self.frame_number}"
        if self.lost:
            head += f" lost={self.lost}"
        value = self.value
        if isinstance(value, np.ndarray) and value.size > 16:
            body = f"{value.dtype} {value.shape}"
            if value.dtype.fields is None and value.dtype.kind in "biuf":
                body += f" min={value.min()} max={value.max()} mean={value.mean():.4g}"
            return f"{head} {body}"
        return f"{head} {np.array2string(np.asarray(value), threshold=16, separator=', ')}"


class NotFollowable(Exception):
    """The channel cannot be followed without disturbing it (or is not a channel)."""


def _stamped_array(stamped: velmora_py.StampedF64) -> np.ndarray:
    return np.array((stamped.timestamp_ns, stamped.sequence, stamped.data), dtype=STAMPED_DTYPE)


class Until:
    """When following stops: after a duration, when `stop` is set, or never."""

    def __init__(self, duration: float | None = None, stop: threading.Event | None = None) -> None:
        self.deadline = None if duration is None else time.monotonic() + duration
        self.stop = stop

    def expired(self) -> bool:
        if self.stop is not None and self.stop.is_set():
            return True
        return self.deadline is not None and time.monotonic() >= self.deadline

    def slice(self) -> float:
        if self.deadline is None:
            return WAIT_SLICE_S
        return max(0.0, min(WAIT_SLICE_S, self.deadline - time.monotonic()))


def _interrupted_wait(wait: Callable[..., int | None], after: int, until: Until) -> int | None:
    return wait(after, timeout=until.slice())


def _expired(until: Until) -> bool:
    return until.expired()


def follow(
    channel: segments.Channel, duration: float | None = None, stop: threading.Event | None = None
) -> Iterator[Sample]:
    """Yields each sample of `channel` written from now on, until `duration` seconds
    have passed or `stop` is set (for ever when neither is given). Raises NotFollowable
    for a channel that cannot be read without taking something from its users."""
    until = Until(duration, stop)
    kind = channel.kind
    if kind == "seqlock_f64":
        yield from _follow_cell(velmora_py.SeqlockReaderF64(channel.name), until, stamped=False)
    elif kind == "seqlock_stamped_f64":
        yield from _follow_cell(velmora_py.SeqlockReaderStampedF64(channel.name), until, stamped=True)
    elif kind == "record":
        yield from _follow_record(velmora_py.RecordReader(channel.name), until)
    elif kind == "cyclic_stamped_f64":
        yield from _follow_stream(velmora_py.CyclicBufferReaderStampedF64(channel.name), until, stamped=True)
    elif kind == "record_stream":
        yield from _follow_stream(velmora_py.RecordStreamReader(channel.name), until, stamped=False)
    elif kind == "frame_ring":
        yield from _follow_ring(pixelswap.FrameRingReader(channel.name), until)
    elif kind == "double_buffer":
        yield from _follow_double_buffer(channel.name, until)
    elif kind == "lossless_frame_ring":
        raise NotFollowable(
            f"{channel.name} is a lossless_frame_ring channel: an attached reader holds its "
            "writer back until it has read every frame, so this tool does not attach to it"
        )
    elif kind == "producer_consumer":
        raise NotFollowable(
            f"{channel.name} is a producer_consumer channel: every frame goes to exactly one "
            "consumer, so reading it here would take frames from its own consumer"
        )
    else:
        raise NotFollowable(f"{channel.name} is not a channel this tool can read ({channel.problem or kind})")


def _follow_changes(
    reader: Any, until: Until, counter: int, take: Callable[[int, int], tuple[int, Iterable[Sample]]]
) -> Iterator[Sample]:
    """Waits past `counter` until the channel changes, then yields what `take(counter,
    after)` reads; `take` also returns the counter to wait past next."""
    with reader:
        while not _expired(until):
            after = _interrupted_wait(reader.wait, counter, until)
            if after is None:
                continue
            counter, samples = take(counter, after)
            yield from samples


def _newest(reader: Any, woke_at: int) -> tuple[int, Any]:
    """The newest value of a cell and the counter of the store it came from. A store
    that lands after the wait returned is in the value already: waiting past the wait's
    counter instead would show that value again."""
    for _ in range(1000):
        before = reader.sequence()
        value = reader.load()
        if before % 2 == 0 and reader.sequence() == before:
            return before, value
    return max(woke_at, reader.sequence() & ~1), value  # a writer that never pauses


def _follow_cell(reader: Any, until: Until, stamped: bool) -> Iterator[Sample]:
    def take(_counter: int, after: int) -> tuple[int, list[Sample]]:
        counter, value = _newest(reader, after)
        if stamped:
            return counter, [Sample(value.timestamp_ns, _stamped_array(value)[()])]
        return counter, [Sample(time.monotonic_ns(), np.float64(value))]

    return _follow_changes(reader, until, reader.sequence(), take)


def _follow_record(reader: velmora_py.RecordReader, until: Until) -> Iterator[Sample]:
    def take(_counter: int, after: int) -> tuple[int, list[Sample]]:
        counter, value = _newest(reader, after)
        return counter, [Sample(time.monotonic_ns(), value)]

    return _follow_changes(reader, until, reader.sequence(), take)


def _follow_stream(reader: Any, until: Until, stamped: bool) -> Iterator[Sample]:
    def take(count: int, _after: int) -> tuple[int, list[Sample]]:
        if stamped:
            packed, missed, count = reader.read_since_packed(count)
            records = np.frombuffer(packed, dtype=STAMPED_DTYPE)
        else:
            records, missed, count = reader.read_since(count)
        now = time.monotonic_ns()
        return count, [
            Sample(
                int(record["timestamp_ns"]) if stamped else now, record.copy(), lost=missed if i == 0 else 0
            )
            for i, record in enumerate(records)
        ]

    return _follow_changes(reader, until, reader.total_writes(), take)


def _follow_ring(reader: pixelswap.FrameRingReader, until: Until) -> Iterator[Sample]:
    def take(_published: int, after: int) -> tuple[int, list[Sample]]:
        samples = []
        while (lease := reader.next()) is not None:
            with lease as pixels:
                frame = np.array(pixels)
            samples.append(Sample(lease.published_ns, frame, lease.frame_number, lost=lease.skipped))
        return after, samples

    return _follow_changes(reader, until, reader.published(), take)


def _follow_double_buffer(name: str, until: Until) -> Iterator[Sample]:
    """Looks at the frame header through a read-only mapping and, on a new frame, copies
    it whole through a viewer (whose swap never shows a frame half stored)."""
    fd = os.open(os.path.join(segments.SHM_DIR, name), os.O_RDONLY | os.O_CLOEXEC | os.O_NOFOLLOW)
    try:
        header = mmap.mmap(fd, 16, prot=mmap.PROT_READ)
    finally:
        os.close(fd)
    with header, pixelswap.DoubleBufferShm(name) as viewer:
        seen = bytes(header[:16])
        while not _expired(until):
            now = bytes(header[:16])
            if now == seen:
                time.sleep(DOUBLE_BUFFER_POLL_S)
                continue
            seen = now
            snapshot = viewer.load()
            viewer.wait(timeout=5.0)
            pixels = snapshot.get_data().copy()
            timestamp, frame_number = snapshot.timestamp(), snapshot.frame_number()
            seen = struct.pack("<QQ", timestamp, frame_number)
            yield Sample(time.monotonic_ns(), pixels, frame_number, image_timestamp=timestamp)
