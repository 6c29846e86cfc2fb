"""The bridge: one Zenoh session, one route per configured channel.

An export route reads a local channel and publishes what changes under its key; an
import route subscribes to a key and writes what arrives into a local channel of the
same kind, so that local readers cannot tell it from one written on this host.
"""

from __future__ import annotations

import collections
import ctypes
import json
import logging
import mmap
import os
import queue
import random
import struct
import threading
import time
from typing import Callable

import zenoh

from . import wire
from .config import BridgeConfig, ChannelConfig
from .kinds import KINDS, Kind

log = logging.getLogger("velmora_bridge")

# How long a route sleeps between looks at something it cannot wait on: a segment
# that does not exist yet, or a key nobody subscribes to.
IDLE_PERIOD = 0.05
# The longest single wait, so that a route notices a stop request in time.
WAIT_SLICE = 0.2

_INDEX = struct.Struct("<Q")


def session_config(config: BridgeConfig) -> zenoh.Config:
    z = zenoh.Config()
    z.insert_json5("mode", '"peer"')
    z.insert_json5("listen/endpoints", json.dumps(config.listen))
    z.insert_json5("connect/endpoints", json.dumps(config.connect))
    z.insert_json5("scouting/multicast/enabled", json.dumps(config.multicast_scouting))
    # Zenoh's own shared-memory transport would leave files of its own in /dev/shm;
    # between hosts it carries nothing anyway.
    z.insert_json5("transport/shared_memory/enabled", "false")
    return z


def wait_for_change(reader, read_counter: Callable[[], int | None], after: int | None,
                    timeout: float, poll_interval: float) -> int | None:
    """The channel's counter once it differs from `after`, or None when `timeout` passes.

    Readers with a blocking `wait` sleep in the kernel until a store; the others are
    looked at every `poll_interval` seconds (a counter of None means a store is in
    progress).
    """
    wait = getattr(reader, "wait", None)
    if wait is not None:
        return wait(after, timeout)
    deadline = time.monotonic() + timeout
    while True:
        now = read_counter()
        if now is not None and now != after:
            return now
        if time.monotonic() >= deadline:
            return None
        time.sleep(poll_interval)


class Delays:
    """The one-way delays an import measured, in nanoseconds: the last and recent percentiles."""

    def __init__(self, keep: int = 4096):
        self.recent: collections.deque[int] = collections.deque(maxlen=keep)
        self.last: int | None = None

    def add(self, delay_ns: int) -> None:
        self.last = delay_ns
        self.recent.append(delay_ns)

    def summary(self) -> dict:
        if not self.recent:
            return {"last_ns": None, "p50_ns": None, "p99_ns": None}
        ordered = sorted(self.recent)
        return {"last_ns": self.last, "p50_ns": ordered[len(ordered) // 2],
                "p99_ns": ordered[min(len(ordered) - 1, int(len(ordered) * 0.99))]}


class Route:
    def __init__(self, bridge: "Bridge", channel: ChannelConfig):
        self.bridge = bridge
        self.channel = channel
        self.kind: Kind = KINDS[channel.kind]
        self.key = channel.full_key(bridge.config.prefix)
        self.stopping = bridge.stopping
        self.thread: threading.Thread | None = None
        self.counters: dict[str, int] = collections.defaultdict(int)

    def start(self) -> None:
        raise NotImplementedError

    def stop(self) -> None:
        pass

    def stats(self) -> dict:
        return {"direction": self.channel.direction, "kind": self.channel.kind,
                "name": self.channel.name, "key": self.key, **self.counters}

    def _spawn(self, target: Callable[[], None], label: str) -> None:
        def guarded():
            try:
                target()
            except Exception:
                if not self.stopping.is_set():
                    log.exception("%s %s: stopped by an error", label, self.key)
                    self.counters["errors"] += 1

        self.thread = threading.Thread(target=guarded, name=f"{label} {self.key}", daemon=True)
        self.thread.start()


class Exporter(Route):
    """Publishes a local channel's changes; holds back while nobody subscribes."""

    # A cell's message is tiny and the next one replaces it: a full queue may drop
    # it. Everything else waits for room: records must all go, and a frame route
    # waiting on a busy link simply finds a newer frame when it looks again (newest
    # wins at the exporting side, none queue up behind a slow link). Priorities keep
    # the small messages of cells and records ahead of frames on a shared link.
    CONGESTION = {"cell": zenoh.CongestionControl.DROP,
                  "stream": zenoh.CongestionControl.BLOCK,
                  "frames_newest": zenoh.CongestionControl.BLOCK,
                  "frames_every": zenoh.CongestionControl.BLOCK}
    PRIORITY = {"cell": zenoh.Priority.INTERACTIVE_HIGH,
                "stream": zenoh.Priority.DATA_HIGH,
                "frames_newest": zenoh.Priority.DATA_LOW,
                "frames_every": zenoh.Priority.DATA_LOW}

    def __init__(self, bridge, channel):
        super().__init__(bridge, channel)
        self.compressor = wire.Compressor(channel.compression)
        self.epoch = random.getrandbits(32)
        self.number = 0
        self.next_send = 0.0
        self.publisher = None
        self.queryable = None
        self.matched = False
        self.source = None
        self.series = None

    def start(self) -> None:
        self._spawn(self._run, "export")

    def _run(self) -> None:
        name = self.channel.name
        if not self._wait_for_segment(name):
            return
        source = self.source = self.kind.reader(name)
        self.publisher = self.bridge.session.declare_publisher(
            self.key, congestion_control=self.CONGESTION[self.kind.mode],
            priority=self.PRIORITY[self.kind.mode], reliability=zenoh.Reliability.RELIABLE)
        if self.kind.series is not None and self.channel.queries:
            self.series = self.kind.series(name)
            self.queryable = self.bridge.session.declare_queryable(
                f"{self.key}/query", self._on_query)
        self.bridge.event("exporting", self)
        getattr(self, "_run_" + self.kind.mode)(source)

    def _wait_for_segment(self, name: str) -> bool:
        import velmora_py

        reported = False
        while not velmora_py.shm_exists(name):
            if not reported:
                log.info("export %s: waiting for /dev/shm/%s to appear", self.key, name)
                self.bridge.event("waiting", self)
                reported = True
            if self.stopping.wait(IDLE_PERIOD):
                return False
        return True

    def _matching(self) -> bool:
        """True while a subscriber listens; announces each (re)match once."""
        matching = self.publisher.matching_status.matching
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
        delay = self.next_send - time.monotonic()
        if delay > 0:
            self.stopping.wait(delay)

    def _send(self, body, meta: bytes = b"") -> None:
        rate = self.channel.rate_limit
        if rate > 0:
            self.next_send = max(self.next_send, time.monotonic() - 1.0 / rate) + 1.0 / rate
        self.number += 1
        packed = self.compressor.compress(body)
        header = wire.pack(self.compressor.flag, self.epoch, self.number, time.time_ns(), meta)
        self.publisher.put(packed, attachment=header)
        self.counters["messages"] += 1
        self.counters["bytes"] += len(header) + len(packed)

    def _run_cell(self, reader) -> None:
        codec = self.kind.codec

        def counter():
            value = reader.sequence()
            return None if value % 2 else value  # odd: a store is in progress

        after = None
        last_body = None
        while not self.stopping.is_set():
            if not self._matching():
                after = None
                if not self._hold():
                    return
                continue
            try:
                if after is None:
                    # A new subscriber gets the value already there, if one is.
                    after = reader.sequence()
                    if after == 0 or after % 2:
                        continue  # nothing whole yet: the next pass waits for a store
                else:
                    now = wait_for_change(reader, counter, after, WAIT_SLICE,
                                          self.channel.poll_interval)
                    if now is None:
                        continue
                    self._pace()
                    # The newest whole store after the pause is the one that goes.
                    latest = reader.sequence()
                    after = now if latest % 2 else latest
                body = codec.encode(reader.load())
            except RuntimeError as e:  # a writer stalled in a store
                log.warning("export %s: %s", self.key, e)
                self.stopping.wait(IDLE_PERIOD)
                continue
            if body == last_body and self.counters["messages"]:
                continue
            last_body = body
            self._send(body)

    def _run_stream(self, reader) -> None:
        codec = self.kind.codec
        capacity = reader.capacity
        # Start with what the buffer still holds: an importer that saw the records
        # before (this exporter restarted) skips them; a new one gets the recent past.
        next_index = max(0, reader.total_writes() - (capacity - 1))
        while not self.stopping.is_set():
            if not self._matching():
                # Records keep accumulating in the buffer; whatever is still there
                # when a subscriber returns is sent, the rest shows as a gap.
                if not self._hold():
                    return
                continue
            total = reader.total_writes()
            if total == next_index:
                total = wait_for_change(reader, reader.total_writes, next_index, WAIT_SLICE,
                                        self.channel.poll_interval)
                if total is None:
                    continue
            self._pace()
            total = reader.total_writes()
            # The oldest slot may be under rewrite by the next insert: leave it.
            oldest = total - (capacity - 1)
            if next_index < oldest:
                self.counters["overrun"] += oldest - next_index
                next_index = oldest
            try:
                records = [codec.encode(reader.get(total - 1 - i))
                           for i in range(next_index, total)]
                # Each get found its slot by the count it read itself; an unchanged
                # count means all of them read the slots of this `total`.
                if reader.total_writes() != total:
                    # A writer faster than one pass: check the count around each record.
                    first, records = self._read_one_by_one(reader, next_index, total)
                    self.counters["overrun"] += first - next_index
                    next_index = first
                    total = first + len(records)
            except RuntimeError as e:  # a writer stalled in a store
                log.warning("export %s: %s", self.key, e)
                self.stopping.wait(IDLE_PERIOD)
                continue
            if records:
                self._send(_INDEX.pack(next_index) + b"".join(records))
                self.counters["records"] += total - next_index
            next_index = total

    def _read_one_by_one(self, reader, index: int, end: int) -> tuple[int, list[bytes]]:
        """Records from `index` up to `end`: (the first one read, their encodings).

        Records the writer overwrote before they were read are skipped; the first
        index says how many.
        """
        codec = self.kind.codec
        capacity = reader.capacity
        first = None
        records = []
        while index < end:
            before = reader.total_writes()
            oldest = before - (capacity - 1)
            if index < oldest:
                if records:
                    break  # a gap inside the batch: send what is contiguous
                index = oldest
            record = reader.get(before - 1 - index)
            if reader.total_writes() != before:
                continue
            first = index if first is None else first
            records.append(codec.encode(record))
            index += 1
        return (index if first is None else first), records

    def _run_frames_newest(self, buffer) -> None:
        # The frame's timestamp and number lead the segment: looking at them (16 bytes)
        # tells a new frame without copying 24 MB. A look during a store may see the
        # new header early; `load` then waits for the store's lock.
        fd = os.open(f"/dev/shm/{self.channel.name}", os.O_RDONLY | os.O_NOFOLLOW)
        try:
            head = mmap.mmap(fd, mmap.PAGESIZE, mmap.MAP_SHARED, mmap.PROT_READ)
        finally:
            os.close(fd)
        try:
            self._forward_frames(buffer, head)
        finally:
            head.close()

    def _forward_frames(self, buffer, head) -> None:
        codec = self.kind.codec
        last = None
        while not self.stopping.is_set():
            if not self._matching():
                last = None
                if not self._hold():
                    return
                continue
            now = codec.head.unpack_from(head)
            if now == last or now == (0, 0):
                self.stopping.wait(self.channel.poll_interval)
                continue
            self._pace()
            snapshot = buffer.load()
            buffer.wait()
            last = (snapshot.timestamp(), snapshot.frame_number())
            self._send(snapshot.get_data(), codec.head.pack(*last))
            self.counters["frames"] += 1

    def _run_frames_every(self, channel) -> None:
        codec = self.kind.codec
        while not self.stopping.is_set():
            # Nobody listening: take nothing, so the local producer waits.
            if not self._matching():
                if not self._hold():
                    return
                continue
            self._pace()
            frame = channel.load()
            if self.stopping.is_set():
                return
            meta, pixels = codec.encode(frame)
            self._send(pixels, meta)
            self.counters["frames"] += 1

    def stop(self) -> None:
        if self.kind.mode == "frames_every":
            # A hand-off object removes its two semaphores when destroyed, even while
            # the local producer still uses them; and the route may still be blocked
            # taking a frame. The object stays with the process, which the command
            # ends without destroying it.
            return
        self.source = None
        self.series = None

    def _on_query(self, query) -> None:
        try:
            request = json.loads(bytes(query.payload.to_bytes()) if query.payload else b"{}")
            answer = answer_query(self.series, request)
            query.reply(query.key_expr, json.dumps(answer))
            self.counters["queries"] += 1
        except Exception as e:
            query.reply_err(f"{type(e).__name__}: {e}")


def _record(stamped) -> list | None:
    if stamped is None:
        return None
    return [stamped.timestamp_ns, stamped.sequence, stamped.data]


def answer_query(series, request: dict) -> dict:
    op = request.get("op")
    target = request.get("target_ns")
    if not isinstance(target, int):
        raise ValueError("target_ns: expected an integer timestamp in nanoseconds")
    if op == "find_closest":
        limit = request.get("max_distance_ns")
        found = series.find_closest(target) if limit is None else series.find_closest(target, limit)
        return {"record": _record(found)}
    if op == "find_interpolation_pair":
        pair = series.find_interpolation_pair(target)
        if pair is None:
            return {"pair": None}
        return {"pair": {"before": _record(pair.before), "after": _record(pair.after),
                         "alpha": pair.alpha}}
    raise ValueError(f"op: unknown operation {op!r}")


class Importer(Route):
    """Writes what arrives on a key into a local channel of the same kind."""

    def __init__(self, bridge, channel):
        super().__init__(bridge, channel)
        self.sink = None
        self.delay_cell = None
        self.delays = Delays()
        self.epoch = None
        self.expected = 0
        self.expected_index = None
        self.new_epoch = False
        self.image = None
        self.handoff: Handoff | Newest | None = None
        self.storing = threading.Event()
        self.subscriber = None

    def start(self) -> None:
        import velmora_py

        self.sink = self.kind.writer(self.channel.name)
        if self.channel.delay_cell:
            self.delay_cell = velmora_py.SeqlockWriterStampedF64(self.channel.delay_cell)
            self.delay_record = velmora_py.StampedF64()
        if self.kind.mode.startswith("frames"):
            self.image = self.kind.codec.image_class()
        if self.kind.mode == "frames_every":
            # One frame waits here while the local consumer has not taken the one
            # before; a further frame blocks Zenoh's delivery, which holds the link
            # and in turn the exporting side's producer.
            self.handoff = Handoff()
            self._spawn(self._run_frames, "import")
        elif self.kind.mode == "frames_newest":
            # A frame that arrives while the one before is still being written
            # replaces the one waiting: stale frames go, none queue up.
            self.handoff = Newest(self.counters)
            self._spawn(self._run_frames, "import")
        self.subscriber = self.bridge.session.declare_subscriber(self.key, self._on_sample)
        self.bridge.event("importing", self)

    def _on_sample(self, sample) -> None:
        try:
            attachment = sample.attachment
            header, meta = wire.unpack(None if attachment is None else attachment.to_bytes())
            body = sample.payload.to_bytes()
            self._count_messages(header)
            if self.handoff is not None:
                # Frames are unpacked and written on the route's own thread, so
                # that Zenoh's delivery only waits where it should hold the link.
                self.handoff.put((header, meta, body), self.stopping)
                return
            self._deliver(header, wire.decompress(header.flags, body))
        except Exception as e:
            self._dropped(e)

    def _dropped(self, error: Exception) -> None:
        self.counters["bad_messages"] += 1
        if self.counters["bad_messages"] == 1:
            log.warning("import %s: dropped a message: %s", self.key, error)

    def _count_messages(self, header: wire.Header) -> None:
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

    def _deliver(self, header: wire.Header, body) -> None:
        if self.kind.mode == "cell":
            self.sink.store(self.kind.codec.decode(body))
            self.counters["values"] += 1
        else:
            self._insert_records(body)
        self._measured(header)

    def _insert_records(self, body) -> None:
        codec = self.kind.codec
        (first,) = _INDEX.unpack_from(body)
        records = body[_INDEX.size:]
        count = len(records) // codec.size
        if self.new_epoch:
            # A restarted exporter goes on from the writer's position (the segment
            # outlives the exporter, so the count goes on): records written while it
            # was away show as a gap, records it sends again are skipped. Positions
            # further back than a buffer's length can only be a new stream.
            self.new_epoch = False
            if self.expected_index is not None and \
                    first + count + self.kind.reader.capacity < self.expected_index:
                self.expected_index = None
        if self.expected_index is not None:
            if first > self.expected_index:
                self.counters["lost_records"] += first - self.expected_index
            elif first < self.expected_index:
                skip = min(count, self.expected_index - first)
                self.counters["duplicates"] += skip
                first += skip
                records = records[skip * codec.size:]
                count -= skip
        for i in range(count):
            self.sink.insert(codec.decode(records[i * codec.size:(i + 1) * codec.size]))
        self.counters["records"] += count
        self.expected_index = first + count

    def _measured(self, header: wire.Header) -> None:
        delay = time.time_ns() - header.sent_ns
        self.delays.add(delay)
        if self.delay_cell is not None:
            import velmora_py

            self.delay_record.timestamp_ns = velmora_py.monotonic_now_ns()
            self.delay_record.sequence = header.number
            self.delay_record.data = delay / 1e9
            self.delay_cell.store(self.delay_record)

    def _run_frames(self) -> None:
        while not self.stopping.is_set():
            taken = self.handoff.get(WAIT_SLICE)
            if taken is None:
                continue
            header, meta, body = taken
            try:
                self.kind.codec.decode_into(meta, wire.decompress(header.flags, body), self.image)
            except Exception as e:
                self._dropped(e)
                continue
            self.storing.set()
            try:
                self.sink.store(self.image)  # returns once the local consumer took the last
            finally:
                self.storing.clear()
            self.counters["frames"] += 1
            self._measured(header)

    def stats(self) -> dict:
        return {**super().stats(), "delay": self.delays.summary()}

    def stop(self) -> None:
        if self.thread is not None:
            self.thread.join(1.0)
            if self.thread.is_alive() and self.storing.is_set():
                # Blocked handing a frame to a local consumer that no longer takes
                # any: free the slot it waits for, as a departing consumer would.
                _post_semaphore(f"/{self.channel.name}_write_sem")
                self.thread.join(2.0)
        if self.thread is None or not self.thread.is_alive():
            # Ours alone: destroying them removes their names from /dev/shm.
            self.sink = None
            self.delay_cell = None


class Handoff:
    """One frame in waiting; a second blocks the caller until the first is taken."""

    def __init__(self):
        self._queue: queue.Queue = queue.Queue(maxsize=1)

    def put(self, item, stopping: threading.Event) -> None:
        while not stopping.is_set():
            try:
                self._queue.put(item, timeout=WAIT_SLICE)
                return
            except queue.Full:
                continue

    def get(self, timeout: float):
        try:
            return self._queue.get(timeout=timeout)
        except queue.Empty:
            return None


class Newest:
    """One frame in waiting; a newer one replaces it (counted as `stale_dropped`)."""

    def __init__(self, counters):
        self._counters = counters
        self._item = None
        self._ready = threading.Condition()

    def put(self, item, stopping: threading.Event) -> None:
        with self._ready:
            if self._item is not None:
                self._counters["stale_dropped"] += 1
            self._item = item
            self._ready.notify()

    def get(self, timeout: float):
        with self._ready:
            if self._item is None:
                self._ready.wait(timeout)
            item, self._item = self._item, None
            return item


def _post_semaphore(name: str) -> None:
    libc = ctypes.CDLL(None, use_errno=True)
    libc.sem_open.restype = ctypes.c_void_p
    libc.sem_open.argtypes = [ctypes.c_char_p, ctypes.c_int]
    handle = libc.sem_open(name.encode(), 0)
    if handle in (None, ctypes.c_void_p(-1).value):
        return
    libc.sem_post(ctypes.c_void_p(handle))
    libc.sem_close(ctypes.c_void_p(handle))


class Bridge:
    """Carries the configured channels between this host and the bridges it reaches.

    ``start()`` opens the Zenoh session and starts every route; ``stop()`` closes it
    and closes the local channel objects, so that a channel only this bridge still
    holds goes from /dev/shm (its last holder removes it). An exported
    ``producer_consumer`` channel is the exception: destroying its object would remove
    the local producer's semaphores, so it is left for the process's end, which
    ``velmora-bridge`` reaches without destroying it.
    """

    def __init__(self, config: BridgeConfig, on_event: Callable[[dict], None] | None = None):
        self.config = config
        self.stopping = threading.Event()
        self.session: zenoh.Session | None = None
        self.routes: list[Route] = []
        self._on_event = on_event

    def event(self, what: str, route: Route | None = None, **extra) -> None:
        if self._on_event is not None:
            record = {"event": what, **extra}
            if route is not None:
                record.update(channel=route.channel.where, key=route.key)
            self._on_event(record)

    def start(self) -> None:
        self.session = zenoh.open(session_config(self.config))
        self.routes = [Exporter(self, c) for c in self.config.exports] + \
                      [Importer(self, c) for c in self.config.imports]
        for route in self.routes:
            route.start()

    def stop(self) -> None:
        self.stopping.set()
        for route in self.routes:
            if isinstance(route, Exporter) and route.thread is not None:
                route.thread.join(1.0)
        if self.session is not None:
            self.session.close()
        for route in self.routes:
            route.stop()

    def stats(self) -> list[dict]:
        return [route.stats() for route in self.routes]
