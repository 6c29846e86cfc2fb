"""Export routes: each reads a local channel and publishes what changes under its key,
holding back while nobody subscribes.

`Exporter` owns what every export does (following the name, the publisher, who listens,
pacing, the header, lookups); one subclass per way of reading a channel owns its
forwarding step, which `Exporter.forward` calls while a subscriber listens.
`exporter_for` picks the subclass for a kind.
"""

from __future__ import annotations

import collections
import json
import logging
import mmap
import os
import random
import stat
import threading
import time
from typing import Any, ClassVar

import zenoh

from . import announce, local, wire
from .answers import answer_query
from .config import ChannelConfig
from .kinds import ChannelType, Kind, as_bytes
from .routes import IDLE_PERIOD, RETRY_PERIOD, WAIT_SLICE, Host, Route

log = logging.getLogger("velmora_bridge")

# The most a stream export keeps of what it sent, to send again to a new subscriber.
HISTORY_BYTES = 1 << 20


class Exporter(Route):
    """Publishes a local channel's changes; holds back while nobody subscribes."""

    # A cell's message is tiny and the next one replaces it: a full queue may drop
    # it. Everything else waits for room: records must all go, and a frame route
    # waiting on a busy link simply finds a newer frame when it looks again (newest
    # wins at the exporting side, none queue up behind a slow link). Priorities keep
    # the small messages of cells and records ahead of frames on a shared link.
    CONGESTION: ClassVar[dict[str, zenoh.CongestionControl]] = {
        "cell": zenoh.CongestionControl.DROP,
        "stream": zenoh.CongestionControl.BLOCK,
        "frames_newest": zenoh.CongestionControl.BLOCK,
        "frames_every": zenoh.CongestionControl.BLOCK,
    }
    PRIORITY: ClassVar[dict[str, zenoh.Priority]] = {
        "cell": zenoh.Priority.INTERACTIVE_HIGH,
        "stream": zenoh.Priority.DATA_HIGH,
        "frames_newest": zenoh.Priority.DATA_LOW,
        "frames_every": zenoh.Priority.DATA_LOW,
    }
    # Express messages leave at once instead of waiting in Zenoh's batch for more to
    # join them: a cell's value or a stream's batch is already everything there is to
    # send now, and each waits on its own otherwise. Frames fill a batch by themselves.
    EXPRESS: ClassVar[dict[str, bool]] = {
        "cell": True,
        "stream": True,
        "frames_newest": False,
        "frames_every": False,
    }

    @classmethod
    def publisher_options(cls, mode: str) -> dict[str, Any]:
        """The options of an export route's publisher for a kind's mode (the benchmark's
        plain Zenoh pair uses the same)."""
        return {
            "congestion_control": cls.CONGESTION[mode],
            "priority": cls.PRIORITY[mode],
            "express": cls.EXPRESS[mode],
            "reliability": zenoh.Reliability.RELIABLE,
        }

    def __init__(self, bridge: Host, channel: ChannelConfig):
        super().__init__(bridge, channel)
        self.compressor = wire.Compressor(channel.compression)
        self.epoch = random.getrandbits(32)
        self.number = 0
        self.next_send = 0.0
        self.publisher: zenoh.Publisher | None = None
        self.queryable: zenoh.Queryable[None] | None = None
        self.matched = False
        self.source: Any = None
        self.source_inode: int | None = None
        self.series: Any = None
        self.series_inode: int | None = None
        # A typed channel's type, as it leads each message.
        self.type_text = b""
        self.type_block = b""
        self.token: zenoh.LivelinessToken | None = None
        self.token_key = ""
        self._match_lock = threading.Lock()
        self._match_notices = 0
        self._listening = False

    def start(self) -> None:
        self._spawn(self._run, "export")

    def _run(self) -> None:
        name = self.channel.name
        while True:
            if not self._wait_for_segment(name):
                return
            source = self.source = self._open_source(name)
            if source is None:
                return
            self._export(source)
            if self.stopping.is_set():
                return
            # The name was removed and made again (with another type, perhaps): local
            # writers now write the new segment. It is followed under a new epoch, which
            # the importing side counts as a restart.
            log.info("export %s: %s was made again; following the new segment", self.key, name)
            self.bridge.event("remade", self)
            self.source = None
            self._close_one(source)
            self.epoch = random.getrandbits(32)
            self.number = 0
            self.remade()

    def remade(self) -> None:
        """Called when the name holds a new segment, before it is followed."""

    def _export(self, source: Any) -> None:
        """Forwards what the source receives until the bridge stops or the name holds
        another segment."""
        if self.kind.typed:
            # Readers learn the type from the segment; the importing side, from us.
            ctype = ChannelType.of(source)
            self.type_text = ctype.text
            self.type_block = wire.pack_type(ctype.text)
            self.bridge.event("typed", self, type=ctype.text.decode())
        if self.publisher is None:
            self.publisher = self.session.declare_publisher(
                self.key, **self.publisher_options(self.kind.mode)
            )
            self._listen_for_matches(self.publisher)
            if self.kind.series is not None and self.channel.queries:
                self._open_series()
                self.queryable = self.session.declare_queryable(f"{self.key}/query", self._on_query)
        self._announce()
        self.bridge.event("exporting", self)
        self.forward(source)

    def _announce(self) -> None:
        """Declares this export's token (again, when a remade segment has another type)."""
        key = announce.token_key(self.kind.name, self.type_text, self.key)
        if self.token is not None and key == self.token_key:
            return
        if self.token is not None:
            self.token.undeclare()
        self.token = self.session.liveliness().declare_token(key)
        self.token_key = key

    def forward(self, source: Any) -> None:
        """The forwarding loop: a step while a subscriber listens, a pause while none
        does; ends when the bridge stops or a step finds the name holds another segment."""
        self.begin(source)
        while not self.stopping.is_set():
            if not self._matching():
                self.unmatched()
                if not self._hold():
                    return
                continue
            if not self.step(source):
                return

    def begin(self, source: Any) -> None:
        """Called once before the first step on a source."""

    def unmatched(self) -> None:
        """Called on each pass while nobody listens."""

    def step(self, source: Any) -> bool:
        """Forwards what is new (or waits a slice for it); False to leave the loop."""
        raise NotImplementedError

    def _source_replaced(self) -> bool:
        """True when the name now holds another segment than the one this route reads.
        Asked only when a wait found nothing new: a writer that goes on writing is
        writing what this route reads."""
        now = local.inode(self.channel.name)
        return now is not None and now != self.source_inode

    def _open_source(self, name: str) -> Any:
        """The local channel to read; a name that refuses this kind (still being set up,
        another kind or type under it) is tried again every RETRY_PERIOD."""
        reported = False
        while True:
            try:
                # Looked at before the open: a name made again between the two shows as
                # another file at the next look, which opens that one.
                self.source_inode = local.inode(name)
                problem = local.file_problem(name)
                if problem is not None:
                    raise ValueError(problem)
                return self._open(self.kind.reader, name)
            except (RuntimeError, ValueError, TypeError) as e:
                if self.stopping.is_set():
                    return None
                if not reported:
                    log.warning("export %s: cannot open %s yet: %s", self.key, name, e)
                    self.bridge.event("waiting", self, reason=str(e))
                    reported = True
            if self.stopping.wait(RETRY_PERIOD):
                return None

    def _wait_for_segment(self, name: str) -> bool:
        """Waits for a segment under the name; False once the bridge stops. Anything
        else under it (a FIFO, a directory) is refused, said once, and looked at again
        every RETRY_PERIOD: the other routes go on meanwhile."""
        import velmora_py

        reported = False
        refused = None
        while True:
            problem = local.file_problem(name)
            if problem is None and velmora_py.shm_exists(name):
                return True
            if problem is not None and problem != refused:
                log.warning("export %s: %s", self.key, problem)
                self.bridge.event("refused", self, reason=problem)
                refused = problem
            elif problem is None and not reported:
                log.info("export %s: waiting for /dev/shm/%s to appear", self.key, name)
                self.bridge.event("waiting", self)
                reported = True
            if self.stopping.wait(IDLE_PERIOD if problem is None else RETRY_PERIOD):
                return False

    def _listen_for_matches(self, publisher: zenoh.Publisher) -> None:
        """Follows whether a subscriber listens through Zenoh's notices of each change,
        so that the send loop reads a flag instead of asking Zenoh before every message."""
        self.match_listener = publisher.declare_matching_listener(self._on_matching)
        now = _matching_now(publisher)
        with self._match_lock:
            # A notice that came in meanwhile is newer than what we asked.
            if not self._match_notices:
                self._listening = now

    def _on_matching(self, status: zenoh.MatchingStatus) -> None:
        with self._match_lock:
            self._match_notices += 1
            self._listening = status.matching

    def _matching(self) -> bool:
        """True while a subscriber listens; announces each (re)match once."""
        matching = self._listening
        if not matching and self.publisher is not None:
            # Asked while nobody listens (the route idles then): a notice lost in a
            # race with the route's start cannot keep it waiting.
            matching = _matching_now(self.publisher)
        if matching != self.matched:
            self.matched = matching
            self.bridge.event("matched" if matching else "unmatched", self)
            if matching:
                self.counters["matches"] += 1
        return matching

    def _hold(self) -> bool:
        """Waits a moment while nobody listens; False once the bridge stops."""
        return not self.stopping.wait(IDLE_PERIOD)

    def _pace(self) -> None:
        """Under a rate limit, waits until the next message may go.

        Called before the value is read, so that what goes out after the wait is the
        newest value (cells, frames), a longer batch (records), or a producer held
        back (hand-off frames).
        """
        if not self.next_send:
            return  # no rate limit: nothing was booked
        delay = self.next_send - time.monotonic()
        if delay > 0:
            self.stopping.wait(delay)

    def _rate_paced(self) -> None:
        """Books the next message's earliest time under a rate limit."""
        rate = self.channel.rate_limit
        if rate > 0:
            self.next_send = max(self.next_send, time.monotonic() - 1.0 / rate) + 1.0 / rate

    def _send(self, body: Any, meta: bytes = b"", flags: int = 0) -> None:
        self._send_packed(self.compressor.compress(body), meta, flags)

    def _send_packed(self, packed: bytes, meta: bytes = b"", flags: int = 0) -> None:
        self._rate_paced()
        self.number += 1
        flags |= self.compressor.flag
        if self.type_block:
            flags |= wire.FLAG_TYPED
            meta = self.type_block + meta
        header = wire.pack(flags, self.epoch, self.number, time.time_ns(), meta)
        self._put(packed, header)
        self.counters["messages"] += 1
        self.counters["bytes"] += len(header) + len(packed)

    def _put(self, packed: bytes, header: bytes) -> None:
        assert self.publisher is not None  # declared before the first step
        self.publisher.put(packed, attachment=header)

    def stop(self) -> None:
        super().stop()
        self.source = None
        self.series = None

    def _on_query(self, query: zenoh.Query) -> None:
        try:
            request = json.loads(bytes(query.payload.to_bytes()) if query.payload else b"{}")
            with self._closing:
                if self.series is None or self.closed:
                    raise RuntimeError("the bridge is stopping")
                payload, attachment = answer_query(self._series_now(), request, self.kind.typed)
            query.reply(query.key_expr, payload, attachment=attachment)
            self.counters["queries"] += 1
        except Exception as e:
            query.reply_err(f"{type(e).__name__}: {e}")

    def _open_series(self) -> None:
        """Opens the lookups' own reader of the segment under the name, in place of the
        one before. The file is looked at before the open: a name made again between the
        two shows as another file at the next query, which opens it again."""
        assert self.kind.series is not None
        inode = local.inode(self.channel.name)
        series = self._open(self.kind.series, self.channel.name)
        old, self.series, self.series_inode = self.series, series, inode
        if old is not None:
            self._close_one(old)

    def _series_now(self) -> Any:
        """The lookups' reader, of the stream under the name now: a writer may have
        removed the name and made it again, with another type perhaps. A name removed
        and not made again leaves the segment held here to answer from."""
        now = local.inode(self.channel.name)
        if now is not None and now != self.series_inode:
            self._open_series()
        return self.series


class CellExport(Exporter):
    """The latest value of a cell on each store; a new subscriber gets the value there.

    A cell's message may be dropped on a congested link, and nothing else would send
    the last value again until the next store: once the route has been quiet for a
    wait slice after a send, the last message goes once more, with the same number, so
    that the importing side skips it when it has it already."""

    def begin(self, source: Any) -> None:
        self.after: int | None = None
        self.last_body: bytes | None = None
        # The last message sent, until it has gone once more.
        self.unrepeated: tuple[bytes, bytes] | None = None

    def unmatched(self) -> None:
        self.after = None
        self.unrepeated = None

    def _put(self, packed: bytes, header: bytes) -> None:
        super()._put(packed, header)
        self.unrepeated = (packed, header)

    def _repeat_last(self) -> None:
        if self.unrepeated is not None:
            packed, header = self.unrepeated
            self.unrepeated = None
            super()._put(packed, header)

    def step(self, reader: Any) -> bool:
        try:
            if self.after is None:
                # A new subscriber gets the value already there, if one is.
                self.after = reader.sequence()
                if self.after == 0 or self.after % 2:
                    return True  # nothing whole yet: the next pass waits for a store
            else:
                # Sleeps until a store completes; the counter it returns is even.
                now = reader.wait(self.after, WAIT_SLICE)
                if now is None:
                    self._repeat_last()
                    return not self._source_replaced()
                self._pace()
                # The newest whole store after the pause is the one that goes.
                latest = reader.sequence()
                self.after = now if latest % 2 else latest
            body = self.kind.codec.encode(reader.load())
        except RuntimeError as e:  # a writer stalled in a store
            log.warning("export %s: %s", self.key, e)
            self.stopping.wait(IDLE_PERIOD)
            return True
        if body != self.last_body or not self.counters["messages"]:
            self.last_body = body
            self._send(body)
        return True


class StreamExport(Exporter):
    """Every record of a stream, in batches, each led by its first record's position."""

    def __init__(self, bridge: Host, channel: ChannelConfig):
        super().__init__(bridge, channel)
        # A stream record's position in messages is its count in the segment followed
        # plus positions_from (0 until a name made again is followed); sent_to is the
        # position after the last record sent.
        self.positions_from = 0
        self.sent_to = 0
        self.count = 0
        # Set while nobody listens: the next subscriber may be a restarted import.
        self.rewind = False
        # What the next message carries after a rewind: where the last one before ended.
        self.resume = b""
        # The last batches sent (position, records, message body), at least a buffer's
        # length of records while they fit in HISTORY_BYTES: what a subscriber that
        # died may not have written, sent again to the next one.
        self.history: collections.deque[tuple[int, int, bytes]] = collections.deque()
        self.history_records = 0
        self.history_bytes = 0

    def remade(self) -> None:
        # The new segment counts its records from 0; their positions go on after the
        # last one sent, so that the importing side takes them as the records that
        # follow (and counts any it missed) rather than as ones it has.
        self.positions_from = self.sent_to

    def begin(self, reader: Any) -> None:
        # Start with what the buffer still holds: an importer that saw the records
        # before (this exporter restarted) skips them; a new one gets the recent past.
        # The oldest slot is left out: the next insert may be rewriting it. Records
        # keep accumulating while nobody listens; whatever is still there when a
        # subscriber returns is sent, the rest shows as a gap.
        self.capacity = reader.capacity
        self.count = max(0, reader.total_writes() - (self.capacity - 1))

    def unmatched(self) -> None:
        self.rewind = True

    def step(self, reader: Any) -> bool:
        if self.rewind:
            # Whoever listens now may be a restarted import, whose local stream ends
            # somewhere in what was sent before: the last batches sent and the records
            # still in the buffer go again (an import that kept its place skips them),
            # the first message saying where the last one before ended, so that the
            # import finds its place and counts what it missed, once.
            self.rewind = False
            self.count = max(0, reader.total_writes() - (self.capacity - 1))
            if self.sent_to:
                self.resume = wire.BATCH_POSITION.pack(self.sent_to)
            if self.history:
                self._send_history()
        count = self.count
        try:
            if reader.total_writes() == count and reader.wait(count, WAIT_SLICE) is None:
                return not self._source_replaced()
            self._pace()
            body, n, missed, next_count = self.kind.codec.read_batch(reader, count)
        except RuntimeError as e:
            log.warning("export %s: %s", self.key, e)
            self.stopping.wait(IDLE_PERIOD)
            return True
        if next_count < count:
            # A segment made afresh under the name: its count starts again.
            self.count = max(0, next_count - (self.capacity - 1))
            return True
        # Records overwritten before they were read (`missed`) show as a gap in the
        # positions, which the importing side counts as lost_records.
        if n:
            # The records read are consecutive and end just before next_count.
            self.sent_to = self.positions_from + next_count
            batch = wire.BATCH_POSITION.pack(self.sent_to - n) + body
            self._send(batch, self.resume, wire.FLAG_RESUME if self.resume else 0)
            self.resume = b""
            self.counters["records"] += n
            self._remember(self.sent_to - n, n, batch)
        self.count = next_count
        return True

    def _remember(self, first: int, n: int, batch: bytes) -> None:
        self.history.append((first, n, batch))
        self.history_records += n
        self.history_bytes += len(batch)
        while self.history and (
            self.history_records - self.history[0][1] >= self.capacity or self.history_bytes > HISTORY_BYTES
        ):
            _, dropped, old = self.history.popleft()
            self.history_records -= dropped
            self.history_bytes -= len(old)

    def _send_history(self) -> None:
        size = wire.BATCH_POSITION.size
        records = b"".join(batch[size:] for _, _, batch in self.history)
        flags = wire.FLAG_RESUME if self.resume else 0
        self._send(wire.BATCH_POSITION.pack(self.history[0][0]) + records, self.resume, flags)
        self.resume = b""


class DoubleBufferExport(Exporter):
    """The newest frame of a double buffer, looked at every poll_interval (the double
    buffer has no wait for a new frame)."""

    def forward(self, buffer: Any) -> None:
        # The frame's timestamp and number lead the segment: looking at them (16 bytes)
        # tells a new frame without copying 24 MB. A look during a store may see the
        # new header early; `load` then waits for the store's lock. O_NONBLOCK: a FIFO
        # put under the name since it was looked at would otherwise hold this open
        # until some process writes to it.
        fd = os.open(f"/dev/shm/{self.channel.name}", os.O_RDONLY | os.O_NOFOLLOW | os.O_NONBLOCK)
        try:
            if not stat.S_ISREG(os.fstat(fd).st_mode):
                return  # the name holds something else now: looked at again, and refused
            self.head = mmap.mmap(fd, mmap.PAGESIZE, mmap.MAP_SHARED, mmap.PROT_READ)
        finally:
            os.close(fd)
        try:
            super().forward(buffer)
        finally:
            self.head.close()

    def begin(self, source: Any) -> None:
        self.last: tuple[int, int] | None = None

    def unmatched(self) -> None:
        self.last = None

    def step(self, buffer: Any) -> bool:
        codec = self.kind.codec
        now = codec.head.unpack_from(self.head)
        if now == self.last or now == (0, 0):
            self.stopping.wait(self.channel.poll_interval)
            return True
        self._pace()
        snapshot = buffer.load()
        buffer.wait()
        self.last = (snapshot.timestamp(), snapshot.frame_number())
        self._send(snapshot.get_data(), codec.head.pack(*self.last))
        self.counters["frames"] += 1
        return True


class FrameRingExport(Exporter):
    """The newest frame of a ring after each publish. A frame published while the link
    is busy with the one before replaces it (the put waits for room); the frames passed
    over are counted as `skipped`. The lease is held only while the frame is copied (or
    compressed) out of the ring."""

    def begin(self, source: Any) -> None:
        self.after: int | None = None

    def unmatched(self) -> None:
        self.after = None

    def step(self, reader: Any) -> bool:
        try:
            if self.after is not None and reader.wait(self.after, WAIT_SLICE) is None:
                return not self._source_replaced()
            self._pace()
            lease = reader.latest()
            if lease is None:
                self.after = reader.published()
                return True
            with lease as frame:
                packed = self.compressor.compress(as_bytes(frame))
                number = lease.frame_number
        except RuntimeError as e:
            if self.stopping.is_set():
                return False
            log.warning("export %s: %s", self.key, e)
            self.stopping.wait(IDLE_PERIOD)
            return True
        if self.after is not None and number > self.after:
            self.counters["skipped"] += number - self.after
        self.after = number + 1
        self._send_packed(packed)
        self.counters["frames"] += 1
        return True


class HandoffExport(Exporter):
    """Every frame a producer hands over; nobody listening takes nothing, so the local
    producer waits."""

    def step(self, channel: Any) -> bool:
        self._pace()
        try:
            frame = channel.load(timeout=WAIT_SLICE)
        except TimeoutError:
            return True
        except RuntimeError as e:
            if self.stopping.is_set():
                return False
            # The local producer closed; the next load waits for one to come back.
            log.info("export %s: %s", self.key, e)
            self.counters["producer_closed"] += 1
            self.bridge.event("peer_closed", self)
            return True
        meta, pixels = self.kind.codec.encode(frame)
        self._send(pixels, meta)
        self.counters["frames"] += 1
        return True


def _matching_now(publisher: zenoh.Publisher) -> bool:
    # Zenoh's stubs call the status a bool; it is a MatchingStatus.
    status: Any = publisher.matching_status
    return bool(status.matching)


def exporter_for(kind: Kind) -> type[Exporter]:
    """The export route for a kind: by how its channel is read."""
    if kind.mode == "frames_newest":
        return FrameRingExport if kind.typed else DoubleBufferExport
    return {"cell": CellExport, "stream": StreamExport, "frames_every": HandoffExport}[kind.mode]
