"""What travels between two bridges: a header in the message's attachment, the
channel's values in its payload.

The header holds the format version, flags (which compressor packed the payload, and
whether a channel type leads the kind's part), the epoch (a random number the exporting
route draws when it starts, so the importing side tells a restarted exporter from lost
messages), the message number
within that epoch, and the exporter's wall-clock time of sending (the importer's delay
figure is its own wall clock minus this one), then whatever the kind keeps beside its
values (a frame's timestamp and number). A typed channel's messages carry its type
first in that part: a 16-bit length and the type's text (see ``kinds.ChannelType``).
Keeping the header out of the payload spares a frame one copy on each side.
"""

from __future__ import annotations

import struct
from typing import NamedTuple

VERSION = 1
HEADER = struct.Struct("<BBHIQQ")

FLAG_ZSTD = 1
FLAG_LZ4 = 2
FLAG_TYPED = 4
COMPRESSIONS = ("none", "zstd", "lz4")


class WireError(ValueError):
    """A message that this version of the bridge cannot read."""


class Header(NamedTuple):
    # A tuple, not a frozen dataclass: one is made per message, and a tuple costs a
    # fraction of a dataclass's four guarded attribute stores.
    flags: int
    epoch: int
    number: int
    sent_ns: int


def pack(flags: int, epoch: int, number: int, sent_ns: int, meta: bytes = b"") -> bytes:
    return HEADER.pack(VERSION, flags, 0, epoch, number, sent_ns) + meta


def unpack(attachment: bytes | None) -> tuple[Header, memoryview]:
    """The header and the kind's own part that follows it."""
    if attachment is None:
        raise WireError("message without a bridge header")
    if len(attachment) < HEADER.size:
        raise WireError(f"header of {len(attachment)} bytes, expected at least {HEADER.size}")
    version, flags, _, epoch, number, sent_ns = HEADER.unpack_from(attachment)
    if version != VERSION:
        raise WireError(f"message format version {version}, this bridge reads {VERSION}")
    return Header(flags, epoch, number, sent_ns), memoryview(attachment)[HEADER.size :]


_TYPE_LENGTH = struct.Struct("<H")


def pack_type(text: bytes) -> bytes:
    """A channel type as it leads the kind's part of a message."""
    return _TYPE_LENGTH.pack(len(text)) + text


def split_type(header: Header, meta: memoryview) -> tuple[memoryview, memoryview]:
    """The channel type a typed channel's message carries, and the kind's part after it."""
    if not header.flags & FLAG_TYPED:
        raise WireError("a message without a channel type on a typed channel's key")
    if len(meta) < _TYPE_LENGTH.size:
        raise WireError(f"channel type cut short ({len(meta)} bytes)")
    (length,) = _TYPE_LENGTH.unpack_from(meta)
    end = _TYPE_LENGTH.size + length
    if len(meta) < end:
        raise WireError(f"channel type of {length} bytes in {len(meta) - _TYPE_LENGTH.size}")
    return meta[_TYPE_LENGTH.size : end], meta[end:]


def untyped(header: Header) -> None:
    """Refuses a typed channel's message on a key imported as a fixed type."""
    if header.flags & FLAG_TYPED:
        raise WireError("a typed channel's message on a key imported as a fixed type")


class Compressor:
    """Lossless compression of message bodies; the flag tells the receiver which."""

    def __init__(self, method: str):
        self.method = method
        self.flag = 0
        if method == "zstd":
            import zstandard

            # Level 1: a 4K frame has to be packed in a few milliseconds to keep up
            # with a camera; higher levels gain little on camera images.
            self._zstd = zstandard.ZstdCompressor(level=1)
            self.flag = FLAG_ZSTD
        elif method == "lz4":
            import lz4.frame

            self._lz4 = lz4.frame
            self.flag = FLAG_LZ4

    def compress(self, body) -> bytes:
        """The payload for `body` (bytes or any contiguous buffer, such as a frame's pixels)."""
        if self.flag == FLAG_ZSTD:
            return self._zstd.compress(body)
        if self.flag == FLAG_LZ4:
            return self._lz4.compress(body)
        return body if isinstance(body, bytes) else bytes(body)


def decompress(flags: int, body: memoryview) -> bytes | memoryview:
    flags &= ~FLAG_TYPED
    if flags & FLAG_ZSTD:
        import zstandard

        return zstandard.ZstdDecompressor().decompress(body)
    if flags & FLAG_LZ4:
        import lz4.frame

        return lz4.frame.decompress(body)
    if flags:
        raise WireError(f"unknown compression flags {flags:#x}")
    return body
