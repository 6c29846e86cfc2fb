"""The channel kinds the bridge carries, one entry each.

A kind names the local classes on both ends, how one value becomes bytes and back, and
which forwarding mode suits it:

- ``cell``: the latest value; each change is forwarded, a newer one replaces an older
  one still on its way.
- ``stream``: every record of a cyclic buffer, in order, with its position in the
  writer's stream so that the importing side counts records lost on the way.
- ``frames_newest``: frames, newest wins; a slow link drops stale frames.
- ``frames_every``: frames handed over one at a time, none dropped; a slow link or a
  slow consumer holds the producer back.

Adding a kind is one entry in ``KINDS``: the reader and writer classes, a codec, a mode.
"""

from __future__ import annotations

import struct
from collections.abc import Callable
from dataclasses import dataclass
from typing import Any

import numpy as np

MODES = ("cell", "stream", "frames_newest", "frames_every")


@dataclass(frozen=True)
class StructCodec:
    """A fixed-size value: packs the named attributes (or the value itself) with one format."""

    fmt: str
    make: Callable[..., Any]
    fields: tuple[str, ...] = ()

    @property
    def size(self) -> int:
        return struct.calcsize(self.fmt)

    def encode(self, value) -> bytes:
        if not self.fields:
            return struct.pack(self.fmt, value)
        return struct.pack(self.fmt, *(getattr(value, f) for f in self.fields))

    def decode(self, body) -> Any:
        parts = struct.unpack(self.fmt, body)
        if not self.fields:
            return parts[0]
        value = self.make()
        for field, part in zip(self.fields, parts):
            setattr(value, field, part)
        return value


class FrameCodec:
    """A whole frame: its timestamp and frame number beside the payload, the pixels
    (row by row) as the payload."""

    head = struct.Struct("<QQ")

    def __init__(self, image_class):
        self.image_class = image_class
        self.shape = tuple(image_class().shape())
        self.pixel_bytes = int(np.prod(self.shape))

    def encode(self, image) -> tuple[bytes, np.ndarray]:
        return self.head.pack(image.timestamp, image.frame_number), image.get_data()

    def decode_into(self, meta, body, image) -> Any:
        if len(body) != self.pixel_bytes or len(meta) != self.head.size:
            raise ValueError(
                f"frame of {len(body)} bytes and {len(meta)} bytes beside, "
                f"expected {self.pixel_bytes} and {self.head.size}"
            )
        image.timestamp, image.frame_number = self.head.unpack_from(meta)
        image.set_data(np.frombuffer(body, np.uint8).reshape(self.shape))
        return image


@dataclass(frozen=True)
class Kind:
    name: str
    mode: str
    reader: Callable[[str], Any]
    writer: Callable[[str], Any]
    codec: Any
    # The class that answers time lookups on the exporting host, for stream kinds.
    series: Callable[[str], Any] | None = None
    description: str = ""


def _build() -> dict[str, Kind]:
    import pixelswap
    import velmora_py as v

    stamped = StructCodec("<QQd", v.StampedF64, ("timestamp_ns", "sequence", "data"))
    frame = FrameCodec(pixelswap.Image4K_RGB)
    kinds = [
        Kind(
            "seqlock_f64",
            "cell",
            v.SeqlockReaderF64,
            v.SeqlockWriterF64,
            StructCodec("<d", float),
            description="SeqlockWriterF64 / SeqlockReaderF64",
        ),
        Kind(
            "seqlock_stamped_f64",
            "cell",
            v.SeqlockReaderStampedF64,
            v.SeqlockWriterStampedF64,
            stamped,
            description="SeqlockWriterStampedF64 / SeqlockReaderStampedF64",
        ),
        Kind(
            "cyclic_stamped_f64",
            "stream",
            v.CyclicBufferReaderStampedF64,
            v.CyclicBufferWriterStampedF64,
            stamped,
            series=v.TimeSeriesStampedF64,
            description="CyclicBufferWriterStampedF64 / CyclicBufferReaderStampedF64 / TimeSeriesStampedF64",
        ),
        Kind(
            "double_buffer",
            "frames_newest",
            pixelswap.DoubleBufferShm,
            pixelswap.DoubleBufferShm,
            frame,
            description="DoubleBufferShm",
        ),
        Kind(
            "producer_consumer",
            "frames_every",
            pixelswap.ProducerConsumer,
            pixelswap.ProducerConsumer,
            frame,
            description="ProducerConsumer",
        ),
    ]
    return {kind.name: kind for kind in kinds}


KINDS: dict[str, Kind] = _build()
# The same segment seen through its time lookups.
KINDS["time_series_stamped_f64"] = KINDS["cyclic_stamped_f64"]
