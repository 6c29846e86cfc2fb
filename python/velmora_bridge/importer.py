"""Import routes: each subscribes to a key and writes what arrives into a local channel
of the same kind, so that local readers cannot tell it from one written on this host.

Nothing a message says is trusted before it is checked against the import's limits
(``config.Limits``): a type, a payload's length, what it inflates to, a record's
position, a message's number.
"""

from __future__ import annotations

import collections
import dataclasses
import logging
import queue
import threading
import time
from typing import Any

import numpy as np
import zenoh

from . import local, wire
from .config import ChannelConfig, local_name
from .kinds import ChannelType
from .routes import RETRY_PERIOD, WAIT_SLICE, Host, Route

log = logging.getLogger("velmora_bridge")

# How often at most an import reports messages it refused, after the first.
REPORT_PERIOD = 1.0
# The most records (or messages) one gap may stand for: more than a day of a 40 kHz
# stream. A sender's number further ahead cannot be real and would count them as lost.
MAX_GAP = 1 << 32
# How often a frame import looks for a frame that Zenoh holds for it, in seconds: a
# fraction of the time between two frames.
FRAME_POLL = 0.002

# A frame waiting for the route's thread: its header, type (typed rings), the kind's
# part of the header, the payload as it came, and the most it may inflate to.
Frame = tuple[wire.Header, ChannelType | None, memoryview, bytes, int]


class Delays:
    """The one-way delays an import measured, in nanoseconds: the last and recent percentiles."""

    def __init__(self, keep: int = 4096) -> None:
        self.recent: collections.deque[int] = collections.deque(maxlen=keep)
        self.last: int | None = None

    def add(self, delay_ns: int) -> None:
        self.last = delay_ns
        self.recent.append(delay_ns)

    def summary(self) -> dict[str, int | None]:
        if not self.recent:
            return {"last_ns": None, "p50_ns": None, "p99_ns": None}
        ordered = sorted(self.recent)
        return {
            "last_ns": self.last,
            "p50_ns": ordered[len(ordered) // 2],
            "p99_ns": ordered[min(len(ordered) - 1, int(len(ordered) * 0.99))],
        }


class Importer(Route):
    """Writes what arrives on a key into a local channel of the same kind."""

    def __init__(self, bridge: Host, channel: ChannelConfig):
        super().__init__(bridge, channel)
        self.sink: Any = None
        self.delay_cell: Any = None
        self.delay_record: Any = None
        self.delays = Delays()
        self.epoch: int | None = None
        self.expected = 0
        self.expected_index: int | None = None
        # A stream's last local record when this import opened it, until the first
        # message says where the far side's stream goes on after it.
        self.local_last: bytes | None = None
        self.new_epoch = False
        self.image: Any = None
        self.handoff: Handoff | Newest | None = None
        self.subscriber: zenoh.Subscriber[None] | None = None
        # A frame route's subscriber, whose frames wait in Zenoh until its thread takes
        # them (a wildcard import hands its routes their frames instead).
        self.waiting: zenoh.Subscriber[Any] | None = None
        # A typed channel's local sink is made when the first message tells its type.
        self.ctype: ChannelType | None = None
        self.type_text = b""
        self.refused_text = b""
        self.refused_until = 0.0
        self.refusal_reported = -REPORT_PERIOD
        # The steady path takes uncompressed batches only: their payload is the body.
        self.batch_limit = wire.BATCH_POSITION.size + channel.limits.max_batch_bytes
        # A record route's messages in steady flow: the header's leading bytes (format,
        # flags, epoch) and the kind's part after it, as the last message written had them.
        self.steady: tuple[bytes, bytes] | None = None

    def start(self) -> None:
        if not self.prepare():
            return
        if self.kind.mode.startswith("frames"):
            # Frames wait inside Zenoh (the newest only, or one in waiting that holds
            # the link) until the route's thread takes them: Zenoh's delivery, which
            # carries every key of the link, never waits for this interpreter while a
            # frame is being copied.
            handler: Any = (
                zenoh.handlers.RingChannel(1)
                if self.kind.mode == "frames_newest"
                else zenoh.handlers.FifoChannel(1)
            )
            self.waiting = self.session.declare_subscriber(self.key, handler)
        else:
            self.subscriber = self.session.declare_subscriber(self.key, self._on_sample)
        self.bridge.event("importing", self)

    def prepare(self) -> bool:
        """Opens what the route writes into and starts its frame thread; False when a
        local name is refused (the route then carries nothing; the others go on)."""
        import velmora_py

        names = [self.channel.name] + ([self.channel.delay_cell] if self.channel.delay_cell else [])
        problem = next(filter(None, map(local.file_problem, names)), None)
        if problem is not None:
            log.warning("import %s: %s", self.key, problem)
            self.counters["refused_routes"] += 1
            self.bridge.event("refused", self, reason=problem)
            return False
        if not self.kind.typed:
            self._open_sink()
        if self.channel.delay_cell:
            self.delay_cell = self._open(velmora_py.SeqlockWriterStampedF64, self.channel.delay_cell)
            self.delay_record = velmora_py.StampedF64()
        if self.kind.mode.startswith("frames") and not self.kind.typed:
            self.image = self.kind.codec.image_class()
        if self.kind.mode == "frames_every":
            # One frame waits here while the local consumer has not taken the one
            # before; a further frame blocks Zenoh's delivery, which holds the link
            # and in turn the exporting side's producer.
            self.handoff = Handoff()
        elif self.kind.mode == "frames_newest":
            # A frame that arrives while the one before is still being written
            # replaces the one waiting: stale frames go, none queue up.
            self.handoff = Newest(self.counters)
        handoff = self.handoff
        if handoff is not None:
            self._spawn(lambda: self._run_frames(handoff), "import")
        return True

    def _on_sample(self, sample: zenoh.Sample) -> None:
        try:
            attachment = sample.attachment
            if attachment is not None and len(attachment) > wire.MAX_ATTACHMENT:
                raise wire.WireError(f"an attachment of {len(attachment)} bytes")
            head = None if attachment is None else attachment.to_bytes()
            if self.steady is not None and self._write_next(head, sample):
                return
            header, meta = wire.unpack(head)
            ctype = None
            if self.kind.typed:
                type_text, meta = wire.split_type(header, meta)
                ctype = self._type_within_limits(type_text)
            else:
                wire.untyped(header)
            # Every size below is known before the payload is read.
            limit = self._body_limit(ctype)
            if len(sample.payload) > wire.payload_limit(limit):
                raise wire.Refused(f"a payload of {len(sample.payload)} bytes for a body of at most {limit}")
            payload = sample.payload.to_bytes()
            if self.handoff is not None:
                self._count_messages(header)
                # Frames are unpacked and written on the route's own thread, so
                # that Zenoh's delivery only waits where it should hold the link.
                self.handoff.put((header, ctype, meta, payload, limit), self.stopping)
                return
            if self.kind.mode == "cell" and header.epoch == self.epoch and header.number < self.expected:
                return  # a latest value sent again after a quiet moment, here already
            body = wire.decompress(header.flags, payload, limit)
            if self.kind.mode == "stream":
                self._check_positions(body)
            self._count_messages(header)
            with self._closing:
                # A message that Zenoh delivers while the bridge stops finds the local
                # channel closed: it is not written.
                if not self.closed:
                    if ctype is not None:
                        self._typed_sink(ctype)
                    self._deliver(header, body, meta)
            if head is not None and self.kind.mode == "stream" and not header.flags & ~wire.FLAG_TYPED:
                self.steady = (head[: wire.NUMBER_SENT_OFFSET], head[wire.HEADER.size :])
        except TypeRefused as e:
            self._dropped(e, "refused_messages")
        except wire.Refused as e:
            self._refused(e)
        except Exception as e:
            self._dropped(e)

    @property
    def typed_as(self) -> ChannelType:
        """The type of a typed channel's local sink, once a message has made it."""
        if self.ctype is None:
            raise RuntimeError("no message has told the channel's type yet")
        return self.ctype

    def _body_limit(self, ctype: ChannelType | None) -> int:
        """The most bytes a message's body may hold: a batch of records, or exactly one
        value of the channel's type (already checked against the limits)."""
        if self.kind.mode == "stream":
            return wire.BATCH_POSITION.size + self.channel.limits.max_batch_bytes
        if ctype is not None:
            return ctype.record_size
        return self.kind.value_bytes

    def _type_within_limits(self, text: memoryview) -> ChannelType:
        """The type a typed channel's message carries, refused (before anything is made
        for it) when its records, frames or segment would pass the import's limits."""
        if text == self.type_text and self.ctype is not None:
            return self.ctype
        ctype = ChannelType.parse(bytes(text))
        limits = self.channel.limits
        if self.kind.mode.startswith("frames"):
            one, setting = limits.max_frame_bytes, "max_frame_bytes"
        else:
            one, setting = limits.max_record_bytes, "max_record_bytes"
        if ctype.record_size > one:
            raise wire.Refused(f"a type of {ctype.record_size}-byte values ({setting} is {one})")
        segment = ctype.record_size * max(1, ctype.slots)
        if segment > limits.max_segment_bytes:
            raise wire.Refused(
                f"a type of {ctype.slots} slots of {ctype.record_size} bytes "
                f"(max_segment_bytes is {limits.max_segment_bytes})"
            )
        return ctype

    def _refused(self, error: Exception) -> None:
        """Counts a message beyond the limits; reports the first and then at most one a
        second, so that a peer sending nothing else cannot flood the events."""
        self.counters["refused_messages"] += 1
        now = time.monotonic()
        if now >= self.refusal_reported + REPORT_PERIOD:
            self.refusal_reported = now
            log.warning("import %s: refused a message: %s", self.key, error)
            self.bridge.event(
                "refused", self, reason=str(error), refused_messages=self.counters["refused_messages"]
            )

    def _write_next(self, head: bytes | None, sample: zenoh.Sample) -> bool:
        """Writes a record message that simply follows the one before: same format,
        epoch, type and no compression, the next message number, its records starting
        where the last ones ended. False for anything else, which the general path
        then checks and counts.

        One short function on purpose: at a thousand messages a second each call finds
        the processor's caches cold, and every function and object it passes through
        adds to the records' delay.
        """
        assert self.steady is not None
        prefix, meta = self.steady
        if head is None or head[: wire.NUMBER_SENT_OFFSET] != prefix or head[wire.HEADER.size :] != meta:
            return False
        number, sent_ns = wire.NUMBER_SENT.unpack_from(head, wire.NUMBER_SENT_OFFSET)
        if len(sample.payload) > self.batch_limit:
            return False
        body = sample.payload.to_bytes()
        (first,) = wire.BATCH_POSITION.unpack_from(body)
        if number != self.expected or first != self.expected_index:
            return False
        with self._closing:
            if self.closed:
                return True
            count = self.kind.codec.insert_batch(
                self.sink, memoryview(body)[wire.BATCH_POSITION.size :], self.ctype
            )
        self.expected = number + 1
        self.expected_index = first + count
        self.counters["records"] += count
        self._measured(number, sent_ns)
        return True

    def _dropped(self, error: Exception, counter: str = "bad_messages") -> None:
        self.counters[counter] += 1
        if self.counters[counter] == 1:
            log.warning("import %s: dropped a message: %s", self.key, error)

    def _typed_sink(self, ctype: ChannelType) -> Any:
        """The local channel for a typed channel's messages, made (or made again, when
        the exporting side's channel changed its type) to the type they carry, which
        `_type_within_limits` has checked."""
        text = ctype.text
        if text == self.type_text:
            return self.sink
        if text == self.refused_text and time.monotonic() < self.refused_until:
            raise TypeRefused(f"the local channel {self.channel.name} refused type {text.decode()}")
        if self.sink is not None:
            # The exporting side's channel was made again with another type: ours follows.
            old, self.sink, self.type_text = self.sink, None, b""
            self._close_one(old)
            self.counters["type_changes"] += 1
            self.expected_index = None
        try:
            problem = local.file_problem(self.channel.name)
            if problem is not None:
                raise ValueError(problem)
            sink = self._open(lambda name: self.kind.writer(name, ctype), self.channel.name)
        except (RuntimeError, ValueError, TypeError) as e:
            # Another type under the local name, still held by its readers: try again
            # later; until then the messages are dropped and counted.
            if text != self.refused_text:
                log.warning("import %s: cannot make %s as %s: %s", self.key, self.channel.name, ctype, e)
                self.bridge.event("refused", self, reason=str(e))
            self.refused_text, self.refused_until = text, time.monotonic() + RETRY_PERIOD
            raise TypeRefused(str(e)) from None
        self.sink, self.ctype, self.type_text = sink, ctype, text
        if self.kind.mode == "stream":
            self.local_last = self._last_local_record()
        self.bridge.event("typed", self, type=text.decode())
        return sink

    def _count_messages(self, header: wire.Header) -> None:
        if header.epoch == self.epoch and header.number > self.expected + MAX_GAP:
            raise wire.Refused(f"message number {header.number} where {self.expected} was next")
        if header.epoch != self.epoch:
            if self.epoch is not None:
                self.counters["restarts"] += 1
            self.epoch = header.epoch
            self.expected = header.number
            self.new_epoch = True
        if header.number > self.expected:
            # Cells and newest-wins frames skip on purpose; for hand-off frames
            # these are frames lost on the way.
            self.counters["missed_messages"] += header.number - self.expected
        self.expected = header.number + 1

    def _deliver(self, header: wire.Header, body: bytes | memoryview, meta: memoryview) -> None:
        if self.kind.mode == "cell":
            self.sink.store(self.typed_as.record(body) if self.kind.typed else self.kind.codec.decode(body))
            self.counters["values"] += 1
        else:
            resume = None
            if header.flags & wire.FLAG_RESUME:
                if len(meta) < wire.BATCH_POSITION.size:
                    raise wire.WireError("a resumed stream's message without its position")
                (resume,) = wire.BATCH_POSITION.unpack_from(meta)
            self._insert_records(body, resume)
        self._measured(header.number, header.sent_ns)

    def _check_positions(self, body: bytes | memoryview) -> None:
        """Refuses a batch whose positions no writer reaches, before any counter moves."""
        if len(body) < wire.BATCH_POSITION.size:
            raise wire.WireError(f"a batch of {len(body)} bytes has no position")
        (first,) = wire.BATCH_POSITION.unpack_from(body)
        if first + len(body) >= 1 << 64:
            raise wire.Refused(f"records at position {first}, past the last a stream can reach")
        if self.expected_index is not None and first > self.expected_index + MAX_GAP:
            # More records than any writer makes between two messages: a number that
            # cannot be real would count them all as lost.
            raise wire.Refused(f"records at position {first} where {self.expected_index} was next")

    def _insert_records(self, body: bytes | memoryview, resume: int | None = None) -> None:
        codec = self.kind.codec
        if self.kind.typed:
            size, capacity = self.typed_as.record_size, self.typed_as.slots
        else:
            size, capacity = codec.size, self.kind.reader.capacity
        (first,) = wire.BATCH_POSITION.unpack_from(body)
        records = memoryview(body)[wire.BATCH_POSITION.size :]
        if len(records) % size:
            raise wire.WireError(
                f"a batch of {len(records)} bytes is not a whole number of {size}-byte records"
            )
        count = len(records) // size
        if self.local_last is not None:
            # The local stream holds records from before this import started (a
            # restarted bridge's): it goes on after the last of them.
            self.expected_index = self._resume_position(self.local_last, first, records, size, resume)
            self.local_last = None
        if self.new_epoch:
            # A restarted exporter goes on from the writer's position (the segment
            # outlives the exporter, so the count goes on): records written while it
            # was away show as a gap, records it sends again are skipped. Positions
            # further back than a buffer's length can only be a new stream.
            self.new_epoch = False
            if self.expected_index is not None and first + count + capacity < self.expected_index:
                self.expected_index = None
        if self.expected_index is not None:
            if first > self.expected_index:
                self.counters["lost_records"] += first - self.expected_index
            elif first < self.expected_index:
                skip = min(count, self.expected_index - first)
                self.counters["duplicates"] += skip
                first += skip
                records = records[skip * size :]
                count -= skip
        codec.insert_batch(self.sink, records, self.ctype)
        self.counters["records"] += count
        self.expected_index = first + count

    @staticmethod
    def _resume_position(
        last: bytes, first: int, records: memoryview, size: int, resume: int | None
    ) -> int | None:
        """Where the far side's stream goes on after the local stream's last record: just
        after it, when the exporting side sent it again; else where that side's last
        message before ended (a record sent then and never written is not known)."""
        for index in range(len(records) // size - 1, -1, -1):
            if records[index * size : (index + 1) * size] == last:
                return first + index + 1
        return resume

    def _open_sink(self) -> None:
        """Opens the local channel of a fixed-type import (a typed one's is made when
        the first message tells its type)."""
        self.sink = self._open(self.kind.writer, self.channel.name)
        if self.kind.mode == "stream":
            self.local_last = self._last_local_record()

    def _last_local_record(self) -> bytes | None:
        """The last record of the local stream as this import starts writing it."""
        reader = self.kind.reader(self.channel.name)
        try:
            total = reader.total_writes()
            if not total:
                return None
            body, n, _, _ = self.kind.codec.read_batch(reader, total - 1)
            return bytes(body) if n == 1 else None
        finally:
            reader.close()

    def _measured(self, number: int, sent_ns: int) -> None:
        delay = time.time_ns() - sent_ns
        self.delays.add(delay)
        if self.delay_cell is not None:
            import velmora_py

            self.delay_record.timestamp_ns = velmora_py.monotonic_now_ns()
            self.delay_record.sequence = number
            self.delay_record.data = delay / 1e9
            self.delay_cell.store(self.delay_record)

    def _next_frame(self, handoff: Handoff | Newest) -> Frame | None:
        waiting = self.waiting
        if waiting is None:
            return handoff.get(WAIT_SLICE)
        sample = waiting.try_recv()
        if sample is None:
            # Zenoh's blocking receive cannot be interrupted by the route's stop.
            time.sleep(FRAME_POLL)
            return None
        self._on_sample(sample)
        return handoff.get(0)

    def _run_frames(self, handoff: Handoff | Newest) -> None:
        while not self.stopping.is_set():
            taken = self._next_frame(handoff)
            if taken is None:
                continue
            header, ctype, meta, body, limit = taken
            if ctype is not None:
                try:
                    stored = self._publish_ring_frame(ctype, wire.decompress(header.flags, body, limit))
                except TypeRefused as e:
                    self._dropped(e, "refused_messages")
                    continue
                except wire.Refused as e:
                    self._refused(e)
                    continue
                except Exception as e:
                    if self.stopping.is_set():
                        return
                    self._dropped(e)
                    continue
                if not stored:
                    continue
            else:
                try:
                    self.kind.codec.decode_into(meta, wire.decompress(header.flags, body, limit), self.image)
                except wire.Refused as e:
                    self._refused(e)
                    continue
                except Exception as e:
                    self._dropped(e)
                    continue
                if not self._store_frame():
                    return
            self.counters["frames"] += 1
            with self._closing:
                if not self.closed:
                    self._measured(header.number, header.sent_ns)

    def _publish_ring_frame(self, ctype: ChannelType, body: bytes | memoryview) -> bool:
        """Copies a frame into a free slot of the local ring and publishes it; False
        when every slot is leased by local readers (the frame is dropped, counted)."""
        sink = self._typed_sink(ctype)
        frame = ctype.record(body)
        try:
            loan = sink.borrow()
        except RuntimeError as e:
            if "leased" not in str(e):
                raise
            self.counters["all_slots_leased"] += 1
            return False
        with loan as slot:
            np.copyto(slot, frame)
        return True

    def _store_frame(self) -> bool:
        """Hands the decoded frame to the local channel; False once the bridge stops."""
        if self.kind.mode == "frames_newest":
            self.sink.store(self.image)
            return True
        while True:
            try:
                # Returns once the local consumer has taken the frame before.
                self.sink.store(self.image, timeout=WAIT_SLICE)
                return True
            except TimeoutError:
                if self.stopping.is_set():
                    return False
            except RuntimeError as e:
                if self.stopping.is_set():
                    return False
                # The local consumer closed with a frame still waiting for it. This one
                # stays here: the next store waits for a consumer to come back.
                log.info("import %s: %s", self.key, e)
                self.counters["consumer_closed"] += 1
                self.bridge.event("peer_closed", self)

    def stats(self) -> dict[str, Any]:
        return {**super().stats(), "delay": self.delays.summary()}

    def stop(self) -> None:
        super().stop()
        if not self.opened:
            self.sink = None
            self.delay_cell = None


class WildcardImport(Route):
    """An import whose key has wildcards: each channel that arrives under a matching key
    gets an import route of its own, writing a local channel named after that key
    (``config.local_name``), to which this route hands the key's messages."""

    def __init__(self, bridge: Host, channel: ChannelConfig):
        super().__init__(bridge, channel)
        self.found: dict[str, Importer | None] = {}
        self._finding = threading.Lock()
        self.subscriber: zenoh.Subscriber[None] | None = None

    def start(self) -> None:
        self.subscriber = self.session.declare_subscriber(self.key, self._on_sample)
        self.bridge.event("importing", self)

    def _on_sample(self, sample: zenoh.Sample) -> None:
        full = str(sample.key_expr)
        route = self.found[full] if full in self.found else self._found(full)
        if route is not None:
            route._on_sample(sample)

    def _found(self, full: str) -> Importer | None:
        """The route of a key seen for the first time; None for one that is refused."""
        with self._finding:
            if full in self.found:
                return self.found[full]
            prefix = self.bridge.config.prefix
            key = full[len(prefix) + 1 :] if prefix else full
            where = f"{self.channel.where}[{key}]"
            channel = dataclasses.replace(self.channel, key=key, name=local_name(key), where=where)
            importer = Importer(self.bridge, channel)
            route = None if self.stopping.is_set() or not importer.prepare() else importer
            if route is not None:
                self.bridge.event("found", route)
            self.found[full] = route
            return route

    def stop(self) -> None:
        super().stop()
        with self._finding:
            routes = [route for route in self.found.values() if route is not None]
        for route in routes:
            route.stop()

    def all_stats(self) -> list[dict[str, Any]]:
        with self._finding:
            routes = [route for route in self.found.values() if route is not None]
        return [self.stats()] + [route.stats() for route in routes]


class TypeRefused(Exception):
    """The local channel cannot take the type a typed channel's messages carry."""


class Handoff:
    """One frame in waiting; a second blocks the caller until the first is taken."""

    def __init__(self) -> None:
        self._queue: queue.Queue[Frame] = queue.Queue(maxsize=1)

    def put(self, item: Frame, stopping: threading.Event) -> None:
        while not stopping.is_set():
            try:
                self._queue.put(item, timeout=WAIT_SLICE)
                return
            except queue.Full:
                continue

    def get(self, timeout: float) -> Frame | None:
        try:
            return self._queue.get(timeout=timeout)
        except queue.Empty:
            return None


class Newest:
    """One frame in waiting; a newer one replaces it (counted as `stale_dropped`)."""

    def __init__(self, counters: collections.defaultdict[str, int]):
        self._counters = counters
        self._item: Frame | None = None
        self._ready = threading.Condition()

    def put(self, item: Frame, stopping: threading.Event) -> None:
        with self._ready:
            if self._item is not None:
                self._counters["stale_dropped"] += 1
            self._item = item
            self._ready.notify()

    def get(self, timeout: float) -> Frame | None:
        with self._ready:
            if self._item is None:
                self._ready.wait(timeout)
            item, self._item = self._item, None
            return item
