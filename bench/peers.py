"""Both sides of every comparison in bench_peers.py: our classes and what a user would
pick instead, each written the way that library is meant to be used.

Inter-process rows run as two spawned processes (roles "a" and "b") that meet at a
barrier after setting up and report one dict each; the coordinator in bench_peers.py
never blocks on anything but a queue with a time-out, so a stuck peer costs a row, not
the run. Functions here run inside those children unless their name says otherwise.
"""

import ctypes
import importlib.util
import statistics
import struct
import time

import numpy as np

FRAME_BYTES = 24883216
FRAME_SHAPE = (2160, 3840, 3)
END = 2**64 - 1  # frame_number that tells a consumer the producer has finished


def have_module(name: str) -> bool:
    return importlib.util.find_spec(name) is not None


def missing_classes(module: str, *names: str) -> list[str]:
    """Classes of ours that this build does not have yet."""
    mod = __import__(module)
    return [n for n in names if not hasattr(mod, n)]


def _wait_start(barrier) -> None:
    barrier.wait(timeout=60)


class StampedC(ctypes.Structure):
    """The 24-byte stamped record as a plain C struct, for iceoryx2."""

    _fields_ = [("timestamp_ns", ctypes.c_uint64), ("sequence", ctypes.c_uint64), ("data", ctypes.c_double)]


def _iox_node():
    import iceoryx2 as iox2

    iox2.set_log_level(iox2.LogLevel.Error) if hasattr(iox2, "set_log_level") else None
    return iox2, iox2.NodeBuilder.new().create(iox2.ServiceType.Ipc)


def _iox_service(iox2, node, name: str, payload, buffer: int, lossless: bool = False):
    """A publish/subscribe service for one publisher and one subscriber. Lossy services
    keep iceoryx2's default safe overflow (a full subscriber buffer drops its oldest
    sample); lossless ones turn it off, and their publisher retries until delivered."""
    return (
        node.service_builder(iox2.ServiceName.new(name))
        .publish_subscribe(payload)
        .max_publishers(1)
        .max_subscribers(1)
        .subscriber_max_buffer_size(buffer)
        .subscriber_max_borrowed_samples(1)
        .history_size(0)
        .enable_safe_overflow(not lossless)
        .open_or_create()
    )


def _iox_subscriber(service, buffer: int):
    return service.subscriber_builder().buffer_size(buffer).create()


def _iox_publisher(iox2, service, lossless: bool = False):
    builder = service.publisher_builder().max_loaned_samples(1)
    if lossless:
        builder = builder.backpressure_strategy(iox2.BackpressureStrategy.RetryUntilDelivered)
    return builder.create()


def _iox_wakeup(iox2, node, name: str):
    """The event service a publisher notifies after each send, so that the subscriber
    can sleep in its listener instead of polling."""
    service = node.service_builder(iox2.ServiceName.new(name + "/wake")).event().open_or_create()
    return service.notifier_builder().create(), service.listener_builder().create()


def _iox_send_in_place(pub, write):
    """The loan path: write(address) fills the loaned sample where it lies, then send."""
    sample = pub.loan_uninit()
    write(sample.payload_ptr)
    sample.assume_init().send()


def _iox_receiver(iox2, sub, listener=None):
    """A function that returns the next sample: busy-polling receive(), or sleeping in
    the listener between empty receives when there is one."""
    receive = sub.receive
    if listener is None:

        def next_sample():
            while True:
                sample = receive()
                if sample is not None:
                    return sample

        return next_sample
    timeout = iox2.Duration.from_millis(50)

    def next_sample_woken():
        while True:
            sample = receive()
            if sample is not None:
                return sample
            listener.timed_wait(timeout)

    return next_sample_woken


# --------------------------------------------------------------------------------------
# Scenario 2: ping-pong latency. Role "a" sends and times the round trips, role "b"
# answers. Each returns the one-way times (half a round trip) in nanoseconds.


def _pingpong_loop(send, recv, window_s: float, max_trips: int = 40000) -> dict:
    for i in range(300):
        send(i)
        recv()
    rtts = []
    deadline = time.perf_counter() + window_s
    clock = time.perf_counter_ns
    i = 1000
    while len(rtts) < max_trips:
        t0 = clock()
        send(i)
        recv()
        rtts.append(clock() - t0)
        i += 1
        if (i & 255) == 0 and time.perf_counter() > deadline:
            break
    send(-1)
    rtts.sort()
    n = len(rtts)
    return {"p50": rtts[n // 2] / 2, "p99": rtts[min(n - 1, n * 99 // 100)] / 2, "trips": n}


def _echo_loop(send, recv) -> dict:
    while True:
        x = recv()
        send(x)
        if x == -1:
            return {}


def lat_floor(role, barrier, name, window_s):
    """Two processes spinning on raw 64-bit integers in one shared block: no library."""
    from multiprocessing import shared_memory

    if role == "a":
        block = shared_memory.SharedMemory(name=name, create=True, size=16)
    else:
        _wait_start(barrier)
        block = shared_memory.SharedMemory(name=name, track=False)
    words = block.buf.cast("q")
    mine, theirs = (0, 1) if role == "a" else (1, 0)
    last = [0]

    def send(x):
        words[mine] = x + 2  # 0 means "nothing yet"; -1 becomes 1, the stop word

    def recv():
        prev = last[0]
        while True:
            v = words[theirs]
            if v != prev:
                last[0] = v
                return v - 2

    try:
        if role == "a":
            _wait_start(barrier)
            time.sleep(0.05)
            return _pingpong_loop(send, recv, window_s)
        return _echo_loop(send, recv)
    finally:
        words.release()
        block.close()
        if role == "a":
            block.unlink()


def lat_ours(role, barrier, name, window_s, wake="poll"):
    """A pair of our seqlock cells; each side polls its reader's sequence() ("poll") or
    sleeps in wait() until the other side's store wakes it ("wait")."""
    import velmora_py as v

    out_name, in_name = (name + "_ab", name + "_ba") if role == "a" else (name + "_ba", name + "_ab")
    writer = v.SeqlockWriterF64(out_name)
    reader = v.SeqlockReaderF64(in_name)
    _wait_start(barrier)
    seen = [reader.sequence()]
    store, sequence, load, wait = writer.store, reader.sequence, reader.load, reader.wait

    def recv():
        prev = seen[0]
        if wake == "wait":
            seen[0] = wait(prev)
            return int(load())
        while True:
            s = sequence()
            if s != prev:
                seen[0] = s
                return int(load())

    if role == "a":
        time.sleep(0.05)
        return _pingpong_loop(lambda x: store(float(x)), recv, window_s)
    return _echo_loop(lambda x: store(float(x)), recv)


def lat_pipe(role, barrier, conn, window_s):
    _wait_start(barrier)
    if role == "a":
        return _pingpong_loop(conn.send, conn.recv, window_s)
    return _echo_loop(conn.send, conn.recv)


def lat_zmq(role, barrier, address, window_s):
    import zmq

    ctx = zmq.Context()
    sock = ctx.socket(zmq.PAIR)
    sock.setsockopt(zmq.LINGER, 0)
    if role == "a":
        sock.bind(address)
    else:
        sock.connect(address)
    _wait_start(barrier)
    pack, unpack = struct.Struct("<q").pack, struct.Struct("<q").unpack

    def send(x):
        sock.send(pack(x))

    def recv():
        return unpack(sock.recv())[0]

    try:
        if role == "a":
            return _pingpong_loop(send, recv, window_s)
        return _echo_loop(send, recv)
    finally:
        sock.close()
        ctx.term()


def lat_iceoryx2(role, barrier, name, window_s, wake):
    """Two publish/subscribe services, one per direction, subscriber buffer 1; the value
    is written into the loaned sample and read from the received one in place. wake is
    "poll" (busy-polling receive()) or "event" (a notifier per direction; the receiver
    sleeps in its listener)."""
    iox2, node = _iox_node()
    out_name, in_name = (name + "/ab", name + "/ba") if role == "a" else (name + "/ba", name + "/ab")
    pub = _iox_publisher(iox2, _iox_service(iox2, node, out_name, ctypes.c_int64, 1))
    sub = _iox_subscriber(_iox_service(iox2, node, in_name, ctypes.c_int64, 1), 1)
    notifier = listener = None
    if wake == "event":
        notifier, _ = _iox_wakeup(iox2, node, out_name)
        _, listener = _iox_wakeup(iox2, node, in_name)
    _wait_start(barrier)
    time.sleep(0.05)
    pub.update_connections()
    next_sample = _iox_receiver(iox2, sub, listener)
    value_at = ctypes.c_int64.from_address

    def send(x):
        def write(address):
            value_at(address).value = x

        _iox_send_in_place(pub, write)
        if notifier is not None:
            notifier.notify()

    def recv():
        sample = next_sample()
        x = value_at(sample.payload_ptr).value
        del sample  # one borrowed sample at a time
        return x

    if role == "a":
        return _pingpong_loop(send, recv, window_s)
    return _echo_loop(send, recv)


# --------------------------------------------------------------------------------------
# Scenario 3: a stream of stamped samples. Role "a" writes as fast as it can for the
# window, role "b" reads for the same window. The writer reports how many it wrote,
# the reader how many distinct records it received inside the window.


def _stream_window(window_s):
    return time.perf_counter() + window_s


def stream_crossing_rate(window_s: float) -> float:
    """Records per second of a loop that does nothing but one call into our module."""
    import velmora_py as v

    now = v.monotonic_now_ns
    n = 0
    deadline = _stream_window(window_s / 4)
    t0 = time.perf_counter()
    while True:
        for _ in range(256):
            now()
        n += 256
        if time.perf_counter() > deadline:
            break
    return n / (time.perf_counter() - t0)


def stream_ours(role, barrier, name, window_s, wake="poll"):
    """Our ring: the reader polls total_writes() and reads the new slots ("poll"), or
    sleeps in wait() and takes what arrived with read_since() ("wait")."""
    import velmora_py as v

    if role == "a":
        w = v.CyclicBufferWriterStampedF64(name)
        _wait_start(barrier)
        insert, stamp = w.insert, v.stamp_f64
        n = 0
        t0 = time.perf_counter()
        deadline = t0 + window_s
        while True:
            for _ in range(64):
                insert(stamp(float(n), n + 1))
                n += 1
            if time.perf_counter() > deadline:
                break
        elapsed = time.perf_counter() - t0
        time.sleep(0.2)  # keep the segment mapped while the reader finishes
        return {"written": n, "elapsed": elapsed}
    r = v.CyclicBufferReaderStampedF64(name)
    _wait_start(barrier)
    if wake == "wait":
        count, got = r.total_writes(), 0
        t0 = time.perf_counter()
        deadline = t0 + window_s
        while time.perf_counter() < deadline:
            if r.wait(count, timeout=0.1) is None:
                continue
            records, _missed, count = r.read_since(count)
            got += len(records)
        return {"received": got, "elapsed": time.perf_counter() - t0}
    total_writes, try_get = r.total_writes, r.try_get
    got = 0
    last_seq = 0
    last_w = 0
    t0 = time.perf_counter()
    deadline = t0 + window_s
    while time.perf_counter() < deadline:
        w = total_writes()
        if w == last_w:
            continue
        for i in range(min(w - last_w, 64) - 1, -1, -1):
            s = try_get(i)
            if s is not None and s.sequence > last_seq:
                last_seq = s.sequence
                got += 1
        last_w = w
    return {"received": got, "elapsed": time.perf_counter() - t0}


BATCH = 64  # records per batch where a peer is written in batches, like our 64-deep ring
RECORD = struct.Struct("<QQd")


def identity(x):
    """faster-fifo's dumps/loads for items that are already bytes (no pickling)."""
    return x


def _stream_writer_loop(put_batch, window_s):
    """Writes batches of BATCH records, put_batch(first_number) each, for the window."""
    n = 0
    t0 = time.perf_counter()
    deadline = t0 + window_s
    while True:
        put_batch(n)
        n += BATCH
        if time.perf_counter() > deadline:
            break
    return {"written": n, "elapsed": time.perf_counter() - t0}


def _stream_reader_loop(get_batch, window_s):
    """Counts records received in the window; get_batch() returns how many it took."""
    got = 0
    t0 = time.perf_counter()
    deadline = t0 + window_s
    while time.perf_counter() < deadline:
        got += get_batch()
    return {"received": got, "elapsed": time.perf_counter() - t0}


def stream_faster_fifo(role, barrier, q, window_s):
    """put_many of packed 24-byte records, identity dumps/loads, get_many: the way its
    documentation moves many small items. The reader unpacks every record."""
    import faster_fifo

    if role == "a":
        now, pack = time.monotonic_ns, RECORD.pack

        def put_batch(n):
            q.put_many([pack(now(), k + 1, float(k)) for k in range(n, n + BATCH)], timeout=5)

        _wait_start(barrier)
        return _stream_writer_loop(put_batch, window_s)
    _wait_start(barrier)
    unpack = RECORD.unpack

    def get_batch():
        try:
            records = q.get_many(timeout=0.05, max_messages_to_get=4096)
        except faster_fifo.Empty:
            return 0
        for r in records:
            unpack(r)
        return len(records)

    result = _stream_reader_loop(get_batch, window_s)
    _drain(lambda: q.get_many(timeout=0.2), faster_fifo.Empty)
    return result


def _drain(get, empty_exc):
    """Empties a queue so its writer is never left blocked on a full buffer."""
    end = time.perf_counter() + 5
    while time.perf_counter() < end:
        try:
            get()
        except empty_exc:
            return


def stream_mp_queue(role, barrier, q, window_s):
    """One put per batch of BATCH records: a queue written record by record starves its
    own feeder thread, so a user batches."""
    import queue

    if role == "a":
        now = time.monotonic_ns

        def put_batch(n):
            q.put([(now(), k + 1, float(k)) for k in range(n, n + BATCH)])

        _wait_start(barrier)
        result = _stream_writer_loop(put_batch, window_s)
        q.cancel_join_thread()  # the backlog left in the feeder thread is dropped at exit
        return result
    _wait_start(barrier)

    def get_batch():
        try:
            return len(q.get(timeout=0.05))
        except queue.Empty:
            return 0

    return _stream_reader_loop(get_batch, window_s)


def stream_iceoryx2(role, barrier, name, window_s):
    """The 24-byte record written into the loaned sample and read from the received one
    in place, with a 64-deep subscriber buffer like our ring; the default safe overflow
    drops the oldest, so it is lossy like ours. The subscriber busy-polls."""
    iox2, node = _iox_node()
    service = _iox_service(iox2, node, name, StampedC, BATCH)
    record_at = StampedC.from_address
    if role == "a":
        pub = _iox_publisher(iox2, service)
        _wait_start(barrier)
        time.sleep(0.05)
        pub.update_connections()
        now, loan = time.monotonic_ns, pub.loan_uninit

        def put_batch(n):
            for k in range(n, n + BATCH):
                sample = loan()
                r = record_at(sample.payload_ptr)
                r.timestamp_ns, r.sequence, r.data = now(), k + 1, float(k)
                sample.assume_init().send()

        result = _stream_writer_loop(put_batch, window_s)
        time.sleep(0.2)
        return result
    sub = _iox_subscriber(service, BATCH)
    _wait_start(barrier)
    receive = sub.receive

    def get_batch():
        sample = receive()
        if sample is None:
            return 0
        _ = record_at(sample.payload_ptr).sequence
        del sample  # one borrowed sample at a time
        return 1

    return _stream_reader_loop(get_batch, window_s)


# --------------------------------------------------------------------------------------
# Scenario 4: 4K frames. Role "a" produces frames for the window (then marks the end
# where the channel is lossless, so a blocked side is always released), role "b"
# consumes and counts distinct frames received inside the window.


def copy_floor_ns() -> float:
    """Median time of one NumPy copy of a whole frame, in this process."""
    src = np.full(FRAME_BYTES, 7, dtype=np.uint8)
    dst = np.empty_like(src)
    np.copyto(dst, src)
    samples = []
    for _ in range(9):
        t0 = time.perf_counter_ns()
        np.copyto(dst, src)
        samples.append(time.perf_counter_ns() - t0)
    return statistics.median(samples)


def _frame_bytes(number: int) -> np.ndarray:
    frame = np.full(FRAME_BYTES, 42, dtype=np.uint8)
    frame[:16].view("<u8")[:] = (time.monotonic_ns(), number)
    return frame


def _set_number(frame: np.ndarray, number: int) -> None:
    frame[8:16].view("<u8")[0] = number


def _get_number(buf) -> int:
    return struct.unpack_from("<Q", buf, 8)[0]


class _Counter:
    """Counts distinct frame numbers seen before the deadline."""

    def __init__(self, window_s):
        self.t0 = time.perf_counter()
        self.deadline = self.t0 + window_s
        self.last = None
        self.frames = 0
        self.elapsed = None

    def see(self, number: int) -> bool:
        """Returns False once the window is over."""
        now = time.perf_counter()
        if now > self.deadline:
            if self.elapsed is None:
                self.elapsed = now - self.t0
            return False
        if number != self.last and number not in (0, END):  # 0: nothing stored yet
            self.frames += 1
            self.last = number
        return True

    def result(self):
        return {"received": self.frames, "elapsed": self.elapsed or (time.perf_counter() - self.t0)}


def _producer_loop(put_number, window_s, final=None):
    n = 0
    t0 = time.perf_counter()
    deadline = t0 + window_s
    while time.perf_counter() < deadline:
        n += 1
        put_number(n)
    elapsed = time.perf_counter() - t0
    if final is not None:
        final()
    return {"written": n, "elapsed": elapsed}


def _lossy_producer_loop(put_number, window_s):
    """A producer that nobody waits for: it goes on 0.2 s past the reader's window, so
    the reader never sees it stop, and reports its rate over the window alone."""
    result = _producer_loop(put_number, window_s + 0.2)
    result["elapsed"] -= 0.2 * result["elapsed"] / (window_s + 0.2)
    result["written"] = int(result["written"] * window_s / (window_s + 0.2))
    time.sleep(0.2)  # keeps the segment while the reader finishes
    return result


def frames_producer_consumer(role, barrier, name, window_s):
    import pixelswap

    pc = pixelswap.ProducerConsumer(name)
    _wait_start(barrier)
    if role == "a":
        img = pixelswap.Image4K_RGB()
        img.set_data(np.full(FRAME_SHAPE, 42, dtype=np.uint8))

        def put(n):
            img.frame_number = n
            pc.store(img)

        def final():
            img.frame_number = END
            pc.store(img)
            time.sleep(0.3)  # the consumer loads the last frame before our object goes

        return _producer_loop(put, window_s, final)
    counter = _Counter(window_s)
    while True:
        number = pc.load().frame_number
        counter.see(number)
        if number == END:
            return counter.result()


def frames_double_buffer(role, barrier, name, window_s):
    import pixelswap

    db = pixelswap.DoubleBufferShm(name)
    _wait_start(barrier)
    if role == "a":
        img = pixelswap.Image4K_RGB()
        img.set_data(np.full(FRAME_SHAPE, 42, dtype=np.uint8))

        def put(n):
            img.frame_number = n
            db.store(img)

        return _lossy_producer_loop(put, window_s)
    counter = _Counter(window_s)
    while True:
        snap = db.load()
        db.wait()
        if not counter.see(snap.frame_number()):
            return counter.result()


def frames_frame_ring(role, barrier, name, window_s):
    """Our zero-copy ring: the producer copies each frame into a loaned slot and
    publishes it; the reader sleeps in wait() and reads the newest frame in place
    under a lease."""
    import pixelswap

    if role == "a":
        ring = pixelswap.FrameRingWriter(name, np.uint8, FRAME_SHAPE, 4)
        _wait_start(barrier)
        frame = np.full(FRAME_SHAPE, 42, dtype=np.uint8)
        flat = frame.reshape(-1)

        def put(n):
            struct.pack_into("<Q", flat, 8, n)
            with ring.borrow() as slot:  # published when the block ends
                np.copyto(slot, frame)

        result = _lossy_producer_loop(put, window_s)
        ring.close()
        return result
    _wait_start(barrier)
    ring = pixelswap.FrameRingReader(name)
    counter = _Counter(window_s)
    published = 0
    while True:
        now = ring.wait(published, timeout=0.1)
        lease = ring.latest() if now is not None else None
        number = 0  # nothing new: only the deadline is looked at
        if lease is not None:
            published = now
            with lease as pixels:
                number = _get_number(pixels.reshape(-1))
        if not counter.see(number):
            ring.close()
            return counter.result()


def _lossless_consumer(get_number, window_s):
    counter = _Counter(window_s)
    while True:
        number = get_number()
        counter.see(number)
        if number == END:
            return counter.result()


def frames_pipe(role, barrier, conn, window_s):
    _wait_start(barrier)
    if role == "a":
        frame = _frame_bytes(0)

        def put(n):
            _set_number(frame, n)
            conn.send_bytes(frame)

        def final():
            _set_number(frame, END)
            conn.send_bytes(frame)

        return _producer_loop(put, window_s, final)
    buf = bytearray(FRAME_BYTES)

    def get():
        conn.recv_bytes_into(buf)
        return _get_number(buf)

    return _lossless_consumer(get, window_s)


def frames_mp_queue(role, barrier, q, window_s):
    _wait_start(barrier)
    if role == "a":
        # The queue (maxsize 2) pickles in a feeder thread after put returns, so a frame
        # is reused only once two later ones have been taken by the consumer.
        frames = [_frame_bytes(0) for _ in range(4)]

        def put(n):
            f = frames[n % 4]
            _set_number(f, n)
            q.put(f)

        def final():
            put(END)

        return _producer_loop(put, window_s, final)
    return _lossless_consumer(lambda: _get_number(q.get(timeout=30)), window_s)


def _semaphore_slot_loop(role, buf, wait_empty, post_empty, wait_full, post_full, window_s):
    """One side of frames_shm_semaphores; its view of buf is gone on return, so the
    block can be closed."""
    slot = np.ndarray(FRAME_BYTES, dtype=np.uint8, buffer=buf)
    if role == "a":
        frame = _frame_bytes(0)

        def put(n):
            _set_number(frame, n)
            wait_empty()
            np.copyto(slot, frame)
            post_full()

        def final():
            put(END)
            wait_empty()  # the consumer has copied the last frame out

        return _producer_loop(put, window_s, final)
    private = np.empty(FRAME_BYTES, dtype=np.uint8)

    def get():
        wait_full()
        np.copyto(private, slot)
        post_empty()
        return _get_number(private)

    return _lossless_consumer(get, window_s)


def frames_shm_semaphores(role, barrier, name, sems, window_s):
    """A hand-rolled slot: multiprocessing.shared_memory and two semaphores (POSIX named
    ones through posix_ipc when it is installed, else multiprocessing's)."""
    from multiprocessing import shared_memory

    if sems is None:
        import posix_ipc

        empty = posix_ipc.Semaphore(f"/{name}_e", posix_ipc.O_CREAT, initial_value=1)
        full = posix_ipc.Semaphore(f"/{name}_f", posix_ipc.O_CREAT, initial_value=0)
        wait_empty, post_empty = empty.acquire, empty.release
        wait_full, post_full = full.acquire, full.release
    else:
        empty, full = sems
        wait_empty, post_empty = empty.acquire, empty.release
        wait_full, post_full = full.acquire, full.release
    if role == "a":
        block = shared_memory.SharedMemory(name=name, create=True, size=FRAME_BYTES)
    _wait_start(barrier)
    if role == "b":
        block = shared_memory.SharedMemory(name=name, track=False)
    try:
        return _semaphore_slot_loop(role, block.buf, wait_empty, post_empty, wait_full, post_full, window_s)
    finally:
        block.close()
        if role == "a":
            block.unlink()
            if sems is None:
                for s in (empty, full):
                    s.unlink()


def frames_zmq(role, barrier, address, window_s):
    """PUSH/PULL over ipc:// with zero-copy sends and receives, one frame in flight."""
    import zmq

    ctx = zmq.Context()
    if role == "a":
        sock = ctx.socket(zmq.PUSH)
        sock.setsockopt(zmq.SNDHWM, 1)
        sock.setsockopt(zmq.LINGER, 2000)
        sock.bind(address)
    else:
        sock = ctx.socket(zmq.PULL)
        sock.setsockopt(zmq.RCVHWM, 1)
        sock.connect(address)
    _wait_start(barrier)
    try:
        if role == "a":
            frames = [_frame_bytes(0) for _ in range(4)]
            trackers = [None] * 4

            def put(n):
                # zmq still owns a zero-copy buffer after send returns: rotate four frames
                # and wait until the one about to be reused has left.
                i = n % 4
                if trackers[i] is not None:
                    trackers[i].wait()
                _set_number(frames[i], n)
                trackers[i] = sock.send(frames[i], copy=False, track=True)

            def final():
                sock.send(b"", copy=False)

            return _producer_loop(put, window_s, final)

        def get():
            msg = sock.recv(copy=False)
            if len(msg) == 0:
                return END
            return _get_number(msg.buffer)

        return _lossless_consumer(get, window_s)
    finally:
        sock.close()
        ctx.term()


def frames_iceoryx2(role, barrier, name, window_s, mode):
    """A fixed 24 MB payload, subscriber buffer 1; the producer copies each frame into a
    loaned sample. mode:

    - "newest": default safe overflow (a newer frame replaces one not yet taken), the
      subscriber busy-polls and reads the sample in place;
    - "newest_event": the same, the subscriber sleeps in a listener the producer
      notifies after each send;
    - "every": safe overflow off and the publisher retries until delivered (every frame
      arrives), the subscriber busy-polls and reads in place;
    - "every_copy": as "every", and the subscriber copies each frame out into a private
      frame before it lets go of the sample, as ours does;
    - "in_place": as "newest", but the producer writes only the frame number into the
      loaned sample (a producer that fills its loan where it lies): hand-offs per second.
    """
    iox2, node = _iox_node()
    lossless = mode.startswith("every")
    service = _iox_service(iox2, node, name, ctypes.c_uint8 * FRAME_BYTES, 1, lossless)
    notifier = listener = None
    if mode == "newest_event":
        notifier, listener = _iox_wakeup(iox2, node, name)
    if role == "a":
        pub = _iox_publisher(iox2, service, lossless)
        _wait_start(barrier)
        time.sleep(0.05)
        pub.update_connections()
        frame = _frame_bytes(0)
        src = frame.ctypes.data
        number_at = ctypes.c_uint64.from_address

        def put_in_place(n):
            sample = pub.loan_uninit()
            number_at(sample.payload_ptr + 8).value = n
            sample.assume_init().send()

        def put(n):
            _set_number(frame, n)
            while True:
                try:
                    sample = pub.loan_uninit()
                    break
                except iox2.LoanError:
                    time.sleep(0)
            ctypes.memmove(sample.payload_ptr, src, FRAME_BYTES)
            sample.assume_init().send()
            if notifier is not None:
                notifier.notify()

        if lossless:
            return _producer_loop(put, window_s, lambda: put(END))
        # Lossy: the subscriber ends by its own clock, so keep producing a little longer.
        result = _producer_loop(put_in_place if mode == "in_place" else put, window_s + 0.2)
        result["written"] = int(result["written"] * window_s / (window_s + 0.2))
        result["elapsed"] = window_s
        time.sleep(0.2)
        return result
    sub = _iox_subscriber(service, 1)
    _wait_start(barrier)
    receive = sub.receive
    if lossless:
        private = np.empty(FRAME_BYTES, dtype=np.uint8)
        next_sample = _iox_receiver(iox2, sub)

        def get():
            sample = next_sample()
            if mode == "every_copy":
                view = np.ctypeslib.as_array((ctypes.c_uint8 * FRAME_BYTES).from_address(sample.payload_ptr))
                np.copyto(private, view)
                del view, sample
                return _get_number(private)
            number = ctypes.c_uint64.from_address(sample.payload_ptr + 8).value
            del sample
            return number

        return _lossless_consumer(get, window_s)
    counter = _Counter(window_s)
    timeout = iox2.Duration.from_millis(50)
    while True:
        sample = receive()
        if sample is None:
            if time.perf_counter() > counter.deadline:
                return counter.result()
            if listener is not None:
                listener.timed_wait(timeout)
            continue
        number = ctypes.c_uint64.from_address(sample.payload_ptr + 8).value
        del sample
        if not counter.see(number):
            return counter.result()


class PoseC(ctypes.Structure):
    """A 7-double pose as a C struct, for iceoryx2's blackboard."""

    _fields_ = [("v", ctypes.c_double * 7)]


def iceoryx2_blackboard_pose(name: str):
    """A blackboard holding one 7-double pose under a uint64 key, with a writer's entry
    and a reader's entry, set up as iceoryx2's blackboard examples do (in the calling
    process). Returns (store(pose_c), load() -> PoseC); the service goes with them."""
    iox2, node = _iox_node()
    key = ctypes.c_uint64(0)
    service = (
        node.service_builder(iox2.ServiceName.new(name))
        .blackboard_creator(ctypes.c_uint64)
        .add(key, PoseC())
        .create()
    )
    keep = (node, service, service.writer_builder().create(), service.reader_builder().create())
    entry_mut = keep[2].entry(key, PoseC)
    entry = keep[3].entry(key, PoseC)

    def load(keep=keep):
        return entry.get().decode_as(PoseC)

    return entry_mut.update_with_copy, load


def child(fn_name, role, barrier, results, args):
    """Entry of every spawned side: runs one role and reports its dict or its failure."""
    try:
        out = globals()[fn_name](role, barrier, *args)
        results.put((role, out or {}))
    except BaseException as exc:  # the coordinator turns this into the row's note
        try:
            barrier.abort()
        except Exception:
            pass
        results.put((role, {"error": f"{type(exc).__name__}: {exc}"}))
