# ruff: noqa: E501
"""Every row `make bench` measures, one line each.

A row names its scenario and case, who it is (a floor, ours or a peer), what it
measures, its delivery and wake-up, and optionally the peer module it needs, the row
of ours it is compared with, and a goal. Peers are compared with ours of the same
case, delivery and wake-up (busy-poll with busy-poll, blocking with blocking) unless
the row names another. Goals: for ours, the most times its floor (or the named row of
ours, or where there is neither, the figure itself) it may cost; for a peer, the least
times ours must be ahead of it.
"""

import dataclasses
import statistics
from collections.abc import Callable

import common
import via_fifo as fifo
import via_frames as frames
import via_iceoryx2 as iox
import via_ours as ours
import via_stdlib as std
import via_zmq as zmq
from common import BLOCK, CTX, LOSSLESS, LOSSY, POLL, Scenario

SCENARIOS = {
    s.key: s
    for s in [
        Scenario("calls", "per call, in one process (floor: one monotonic_now_ns() call)", "ns/call", True),
        Scenario("latency", "one-way latency between two processes, ping-pong p50", "ns", True),
        Scenario("wake", "store to the wake-up of a reader asleep in another process, p50", "us", True, 2.0),
        Scenario("idle", "CPU of a process reading every record of a 1 kHz stream", "% of a core", True, 2.0),
        Scenario(
            "stream", "24-byte stamped records written flat out, seen by the reader", "records/s", False
        ),
        Scenario("newest", "4K RGB frames, newest wins, one copy in, read in place", "frames/s", False),
        Scenario("handoff", "4K slots handed off in place (the writer sets one field)", "hand-offs/s", False),
        Scenario("every", "4K RGB frames, every frame delivered", "frames/s", False),
        Scenario("doublebuffer", "DoubleBufferShm in one process (floor: one NumPy copy)", "us", True),
    ]
}


@dataclasses.dataclass
class Row:
    scenario: str
    case: str
    who: str  # "floor", "ours", "peer" or "ref" (a reference shown beside the floor)
    label: str
    delivery: str
    wake: str
    measure: Callable[[str, float], tuple[float, dict]]  # (a fresh name, window) -> figure, details
    needs: str = ""
    against: str = ""
    goal: float | None = None
    result: common.Result = dataclasses.field(default_factory=common.Result)
    x_floor: float | None = None  # the ratios, filled in by run.py
    ours_x: float | None = None
    vs: float | None = None
    compared_with: str = ""


def call(ops: Callable[[], dict], key: str):
    """Per-call cost: the median of five runs of 4,000 calls, so that a burst of other
    work in one run does not make the round's figure."""
    return lambda name, window: (
        statistics.median(common.per_call_ns(ops()[key], 4000) for _ in range(5)),
        {},
    )


def here(fn, *args):
    """A figure measured in this process: fn(*args, window) or fn(*args)."""
    return lambda name, window: (lambda out: out if isinstance(out, tuple) else (out, {}))(fn(*args))


def sides(target, *extra, roles="wr", share: Callable[[], dict] | None = None):
    """A figure from processes, one per role: the side reporting "value" gives it (the
    least of several readers), the others add their details."""

    def measure(name, window):
        shared = share() if share else {}
        results = common.run_sides(
            target, list(roles), lambda r: (shared.get(r[0], name), window, *extra), 3 * window + 60
        )
        values = [r["value"] for r in results if "value" in r]
        details = {k: x for r in results for k, x in r.items() if k != "value"}
        if len(values) > 1:
            details["best_reader"] = max(values)
        return min(values), details

    return measure


def pipe():
    return dict(zip("wr", CTX.Pipe()))


def queue(maxsize=0):
    return lambda: dict.fromkeys("wr", CTX.Queue(maxsize))


def fifo_queue():
    return dict.fromkeys("wr", fifo.make_queue())


# fmt: off
R = Row
WAIT_1 = "SeqlockReaderStampedF64.wait()"
ROWS = [
    R("calls", "", "floor", "monotonic_now_ns()", "", "", call(ours.calls, "floor")),
    R("calls", "", "ref", "os.getppid() (one system call)", "", "", call(std.calls, "getppid")),
    R("calls", "double store", "ours", "SeqlockWriterF64.store", "", "", call(ours.calls, "double store")),
    R("calls", "double store", "peer", "multiprocessing.Value", "", "", call(std.calls, "Value double store")),
    R("calls", "double store", "peer", "shared_memory + struct (no consistency)", "", "", call(std.calls, "struct double store")),
    R("calls", "double load", "ours", "SeqlockReaderF64.load", "", "", call(ours.calls, "double load")),
    R("calls", "double load", "peer", "multiprocessing.Value", "", "", call(std.calls, "Value double load")),
    R("calls", "double load", "peer", "shared_memory + struct (can tear)", "", "", call(std.calls, "struct double load")),
    R("calls", "stamped store", "ours", "SeqlockWriterStampedF64.store", "", "", call(ours.calls, "stamped store")),
    R("calls", "stamped store", "peer", "multiprocessing.Value", "", "", call(std.calls, "Value stamped store")),
    R("calls", "stamped store", "peer", "shared_memory + struct (no consistency)", "", "", call(std.calls, "struct stamped store")),
    R("calls", "stamped load", "ours", "SeqlockReaderStampedF64.load", "", "", call(ours.calls, "stamped load")),
    R("calls", "stamped load", "peer", "multiprocessing.Value", "", "", call(std.calls, "Value stamped load")),
    R("calls", "stamped load", "peer", "shared_memory + struct (can mix records)", "", "", call(std.calls, "struct stamped load")),
    R("calls", "7-double pose store", "ours", "RecordWriter.store", "", "", call(ours.calls, "pose store")),
    R("calls", "7-double pose store", "peer", "shared_memory + NumPy copy (no consistency)", "", "", call(std.calls, "numpy pose store")),
    R("calls", "7-double pose store", "peer", "iceoryx2 blackboard update_with_copy", "", "", call(iox.blackboard, "pose store"), "iceoryx2"),
    R("calls", "7-double pose load", "ours", "RecordReader.load(out=)", "", "", call(ours.calls, "pose load")),
    R("calls", "7-double pose load", "peer", "shared_memory + NumPy copy (can tear)", "", "", call(std.calls, "numpy pose load")),
    R("calls", "7-double pose load", "peer", "iceoryx2 blackboard get().decode_as", "", "", call(iox.blackboard, "pose load"), "iceoryx2"),
    R("calls", "lookups", "ours", "CyclicBufferReaderStampedF64.get_latest", "", "", call(ours.calls, "get_latest"), goal=2.0),
    R("calls", "lookups", "ours", "CyclicBufferReaderStampedF64.try_get(0)", "", "", call(ours.calls, "try_get(0)"), goal=2.0),
    R("calls", "lookups", "ours", "TimeSeriesStampedF64.find_closest", "", "", call(ours.calls, "series find_closest"), goal=3.0),
    R("calls", "lookups", "ours", "TimeSeriesStampedF64.find_interpolation_pair", "", "", call(ours.calls, "series find_interpolation_pair"), goal=3.0),
    R("calls", "lookups", "ours", "RecordStreamReader.find_closest", "", "", call(ours.calls, "stream find_closest"), goal=3.0),
    R("calls", "lookups", "ours", "RecordStreamReader.find_interpolation_pair", "", "", call(ours.calls, "stream find_interpolation_pair"), goal=3.0),
    R("latency", "", "floor", "raw shared int, no library", "", POLL, sides(std.latency_floor)),
    R("latency", "", "ours", "2 x SeqlockWriter/ReaderF64, poll sequence()", LOSSY, POLL, sides(ours.latency, "poll")),
    R("latency", "", "ours", "2 x SeqlockWriter/ReaderF64, sleep in wait()", LOSSY, BLOCK, sides(ours.latency, "wait")),
    R("latency", "", "peer", "iceoryx2 pub/sub, loan_uninit, in-place read, buffer 1", LOSSY, POLL, sides(iox.latency, "poll"), "iceoryx2"),
    R("latency", "", "peer", "iceoryx2 pub/sub + event listener, buffer 1", LOSSY, BLOCK, sides(iox.latency, "event"), "iceoryx2"),
    R("latency", "", "peer", "multiprocessing.Pipe", LOSSLESS, BLOCK, sides(std.pipe_latency, share=pipe)),
    R("latency", "", "peer", "pyzmq PAIR ipc://", LOSSLESS, BLOCK, sides(zmq.latency), "zmq"),
    R("wake", "", "floor", "C futex wait/wake, no library", "", BLOCK, lambda name, window: std.wake_floor(window)),
    R("wake", "", "ours", WAIT_1, LOSSY, BLOCK, sides(ours.wake), goal=2.0),
    R("wake", "100 channels", "ours", "WaitSet over 100 cells at 100 Hz each, 2 writers", LOSSY, BLOCK, sides(ours.wait_set, roles=["w0", "w1", "r"]), against=WAIT_1, goal=2.0),
    R("wake", "100 channels, asyncio", "ours", "WaitSet.wait_async() awaited in a loop over the same cells", LOSSY, BLOCK, sides(ours.wait_set, "asyncio", roles=["w0", "w1", "r"]), against=WAIT_1),
    R("wake", "100 channels, asyncio tasks", "ours", "one asyncio task per cell awaiting its reader's wait_async()", LOSSY, BLOCK, sides(ours.wait_set, "tasks", roles=["w0", "w1", "r"]), against=WAIT_1),
    R("wake", "100 channels, C++", "ours", "C++ WaitSet (examples/cpp/many_cells_reader) over the same cells", LOSSY, BLOCK, sides(ours.wait_set_cpp, roles=["w0", "w1", "r"]), against=WAIT_1, goal=2.0),
    R("wake", "100 channels", "peer", "iceoryx2 WaitSet over 100 event listeners, 2 writers", LOSSY, BLOCK, sides(iox.wait_set, roles=["w0", "w1", "r"]), "iceoryx2"),
    R("wake", "", "peer", "iceoryx2 event listener blocking_wait()", LOSSY, BLOCK, sides(iox.wake), "iceoryx2"),
    R("wake", "", "peer", "multiprocessing.Pipe recv()", LOSSLESS, BLOCK, sides(std.pipe_wake, share=pipe)),
    R("wake", "", "peer", "pyzmq PUSH/PULL ipc:// recv()", LOSSLESS, BLOCK, sides(zmq.wake), "zmq"),
    R("idle", "", "ours", "CyclicBufferReaderStampedF64 wait() + read_since()", LOSSY, BLOCK, sides(ours.idle_stream, "wait"), goal=5.0),
    R("idle", "", "ours", "CyclicBufferReaderStampedF64 busy-polling total_writes()", LOSSY, POLL, sides(ours.idle_stream, "poll")),
    R("stream", "", "floor", "one monotonic_now_ns() call per record", "", "", lambda name, window: (std.crossing_rate(window), {})),
    R("stream", "", "ours", "CyclicBuffer{Writer,Reader}StampedF64, 64 deep, try_get", LOSSY, POLL, sides(ours.stream, "poll")),
    R("stream", "", "ours", "CyclicBuffer{Writer,Reader}StampedF64, wait() + read_since()", LOSSY, BLOCK, sides(ours.stream, "wait")),
    R("stream", "", "peer", "iceoryx2 loan_uninit, in-place read, buffer 64", LOSSY, POLL, sides(iox.stream), "iceoryx2"),
    R("stream", "", "peer", "faster-fifo put_many/get_many of packed records", LOSSLESS, BLOCK, sides(fifo.stream, share=fifo_queue), "faster_fifo"),
    R("stream", "", "peer", "multiprocessing.Queue, 64 records per put", LOSSLESS, BLOCK, sides(std.queue_stream, share=queue())),
    R("newest", "", "floor", "one NumPy copy of a frame", "", "", here(std.copy_floor)),
    R("newest", "", "ours", "FrameRing write(), latest() in place, wait()", LOSSY, BLOCK, sides(frames.newest, "wait"), goal=1.05),
    R("newest", "", "ours", "FrameRing write(), latest() in place, polling", LOSSY, POLL, sides(frames.newest, "poll"), goal=1.05),
    R("newest", "", "ours", "FrameRing borrow() + NumPy copy, latest() in place, wait()", LOSSY, BLOCK, sides(frames.newest, "wait", "borrow")),
    R("newest", "3 readers", "ours", "FrameRing as above, wait(), 3 readers (slowest)", LOSSY, BLOCK, sides(frames.newest, "wait", roles="wrrr")),
    R("newest", "", "ours", "DoubleBufferShm load() + wait() (a private copy)", LOSSY, BLOCK, sides(ours.double_buffer)),
    R("newest", "", "peer", "iceoryx2 safe overflow, buffer 1, in-place read", LOSSY, POLL, sides(iox.frames, False, "poll"), "iceoryx2", goal=1.0),
    R("newest", "", "peer", "iceoryx2 safe overflow, buffer 1, event listener", LOSSY, BLOCK, sides(iox.frames, False, "event"), "iceoryx2", goal=1.0),
    R("newest", "", "peer", "iceoryx2 lossless, in-place read (one copy)", LOSSLESS, POLL, sides(iox.frames, True, "poll"), "iceoryx2"),
    R("handoff", "", "ours", "FrameRing borrow() + publish(), reader polling", LOSSY, POLL, sides(frames.handoff, "poll")),
    R("handoff", "", "ours", "FrameRing borrow() + publish(), reader in wait()", LOSSY, BLOCK, sides(frames.handoff, "wait")),
    R("handoff", "", "peer", "iceoryx2 loan_uninit + send, in-place receive", LOSSY, POLL, sides(iox.handoff, "poll"), "iceoryx2", goal=1.0),
    R("handoff", "", "peer", "iceoryx2 as above, event listener", LOSSY, BLOCK, sides(iox.handoff, "event"), "iceoryx2", goal=1.0),
    R("every", "", "floor", "one NumPy copy of a frame", "", "", here(std.copy_floor)),
    R("every", "", "ours", "ProducerConsumer (two copies, in turn)", LOSSLESS, BLOCK, sides(ours.producer_consumer)),
    R("every", "", "ours", "LosslessFrameRing write(), next() in place, wait()", LOSSLESS, BLOCK, sides(frames.every, "wait")),
    R("every", "", "ours", "LosslessFrameRing write(), next() in place, polling", LOSSLESS, POLL, sides(frames.every, "poll")),
    R("every", "3 readers", "ours", "LosslessFrameRing as above, wait(), 3 readers (slowest)", LOSSLESS, BLOCK, sides(frames.every, "wait", roles="wrrr")),
    R("every", "", "peer", "iceoryx2 lossless, in-place read, polling", LOSSLESS, POLL, sides(iox.frames, True, "poll"), "iceoryx2"),
    R("every", "", "peer", "iceoryx2 lossless, in-place read, event listener", LOSSLESS, BLOCK, sides(iox.frames, True, "event"), "iceoryx2", goal=1.0),
    R("every", "", "peer", "iceoryx2 lossless, private copy, polling", LOSSLESS, POLL, sides(iox.frames, True, "poll", True), "iceoryx2"),
    R("every", "", "peer", "shared_memory + 2 posix_ipc semaphores", LOSSLESS, BLOCK, sides(std.semaphore_frames), "posix_ipc"),
    R("every", "", "peer", "pyzmq PUSH/PULL, copy=False, high-water mark 1", LOSSLESS, BLOCK, sides(zmq.frames), "zmq"),
    R("every", "", "peer", "multiprocessing.Pipe send_bytes/recv_bytes_into", LOSSLESS, BLOCK, sides(std.pipe_frames, share=pipe)),
    R("every", "", "peer", "multiprocessing.Queue, maxsize 2", LOSSLESS, BLOCK, sides(std.queue_frames, share=queue(2))),
    R("doublebuffer", "", "floor", "one NumPy copy of a frame", "", "", here(ours.double_buffer_here, "copy")),
    R("doublebuffer", "", "ours", "DoubleBufferShm.store", "", "", here(ours.double_buffer_here, "store"), goal=1.15),
    R("doublebuffer", "", "ours", "DoubleBufferShm load() + wait()", "", "", here(ours.double_buffer_here, "load+wait"), goal=1.15),
]
# fmt: on
