"""What travels between two bridges: a fixed header, then the channel's values.

Every message starts with the header: format version, flags (which compressor packed
the body), the epoch (a random number the exporting route draws when it starts, so the
importing side tells a restarted exporter from lost messages), the message number
within that epoch, and the exporter's wall-clock time of sending (the importer's delay
figure is its own wall clock minus this one).
"""

from __future__ import annotations

import struct
from dataclasses import dataclass

VERSION = 1
HEADER = struct.Struct("<BBHIQQ")

FLAG_ZSTD = 1
FLAG_LZ4 = 2
COMPRESSIONS = ("none", "zstd", "lz4")


class WireError(ValueError):
    """A message that this version of the bridge cannot read."""


@dataclass(frozen=True)
class Header:
    flags: int
    epoch: int
    number: int
    sent_ns: int


def pack(flags: int, epoch: int, number: int, sent_ns: int, body: bytes) -> bytes:
    return HEADER.pack(VERSION, flags, 0, epoch, number, sent_ns) + body


def unpack(message: bytes | memoryview) -> tuple[Header, memoryview]:
    if len(message) < HEADER.size:
        raise WireError(f"message of {len(message)} bytes is shorter than the header")
    version, flags, _, epoch, number, sent_ns = HEADER.unpack_from(message)
    if version != VERSION:
        raise WireError(f"message format version {version}, this bridge reads {VERSION}")
    return Header(flags, epoch, number, sent_ns), memoryview(message)[HEADER.size:]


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

    def compress(self, body: bytes | memoryview) -> bytes | memoryview:
        if self.flag == FLAG_ZSTD:
            return self._zstd.compress(body)
        if self.flag == FLAG_LZ4:
            return self._lz4.compress(body)
        return body


def decompress(flags: int, body: memoryview) -> bytes | memoryview:
    if flags & FLAG_ZSTD:
        import zstandard

        return zstandard.ZstdDecompressor().decompress(body)
    if flags & FLAG_LZ4:
        import lz4.frame

        return lz4.frame.decompress(body)
    if flags:
        raise WireError(f"unknown compression flags {flags:#x}")
    return body
