"""The one measuring module of the benchmarks: timing, interleaved rounds, quiet-round
detection, percentiles, the processes of one measurement, and tables.

Absolute times on a shared machine say little, so every figure is a median over rounds
that take turns with the other rows of their scenario (a noisy moment hits every row
alike), and around every measurement the machine's busy time is read: a round in which
other processes used more than BUSY_CORES of a core is busy, and a row's figure is the
median of its quiet rounds (of all its rounds when none was quiet, and it says so).
"""

import asyncio
import dataclasses
import datetime
import importlib.metadata
import importlib.util
import multiprocessing as mp
import os
import platform
import queue
import random
import resource
import statistics
import struct
import time
from collections.abc import Callable, Iterable, Sequence

BUSY_CORES = float(os.environ.get("VELMORA_BENCH_BUSY_CORES", "0.25"))
CTX = mp.get_context("spawn")
FRAME_SHAPE = (2160, 3840, 3)
FRAME_BYTES = 24_883_200  # one 4K RGB frame's pixels
END = 2**64 - 1  # the frame number that tells a lossless consumer the producer has finished

LOSSY, LOSSLESS = "lossy", "lossless"
POLL, BLOCK = "busy-poll", "blocking"


def have(module: str) -> bool:
    return importlib.util.find_spec(module) is not None


# --------------------------------------------------------------------------------------
# Timing in this process


def per_call_ns(fn: Callable[[], object], calls: int = 20000) -> float:
    """Mean cost of one call of fn over `calls` calls, in nanoseconds."""
    start = time.perf_counter_ns()
    for _ in range(calls):
        fn()
    return (time.perf_counter_ns() - start) / calls


def per_run_ns(fn: Callable[[], object], repeats: int = 7) -> float:
    """Median wall time of one call of fn (a bulk operation), in nanoseconds."""
    samples = []
    for _ in range(repeats):
        start = time.perf_counter_ns()
        fn()
        samples.append(time.perf_counter_ns() - start)
    return statistics.median(samples)


def percentile(samples: Sequence[float], p: float) -> float:
    ordered = sorted(samples)
    return ordered[min(len(ordered) - 1, int(len(ordered) * p / 100))]


class OthersLoad:
    """How much CPU processes other than this one and its waited-for children used over
    an interval, in cores: the machine's busy time from /proc/stat minus our own. Our
    children count as ours once they have been joined, so stop() after joining them."""

    BUSY_FIELDS = (0, 1, 2, 5, 6, 7)  # user nice system irq softirq steal

    @classmethod
    def _machine_s(cls) -> float:
        with open("/proc/stat") as f:
            fields = f.readline().split()[1:]
        return sum(int(fields[i]) for i in cls.BUSY_FIELDS) / os.sysconf("SC_CLK_TCK")

    @staticmethod
    def _ours_s() -> float:
        own, children = resource.getrusage(resource.RUSAGE_SELF), resource.getrusage(resource.RUSAGE_CHILDREN)
        return own.ru_utime + own.ru_stime + children.ru_utime + children.ru_stime

    def __init__(self):
        self.wall, self.machine, self.ours = time.monotonic(), self._machine_s(), self._ours_s()

    def stop(self) -> float:
        wall = time.monotonic() - self.wall
        others = (self._machine_s() - self.machine) - (self._ours_s() - self.ours)
        return max(0.0, others / wall) if wall > 0 else 0.0


def process_cpu() -> Callable[[], float]:
    """Starts a clock of this process's CPU; calling the result gives cores used since."""
    wall, cpu = time.monotonic(), time.process_time()
    return lambda: (time.process_time() - cpu) / max(1e-9, time.monotonic() - wall)


# --------------------------------------------------------------------------------------
# Loops the transports' sides run in their processes. Each side returns a dict; the one
# that holds "value" gives the row's figure for the round, the rest are details.


def pingpong(send, recv, window: float, max_trips: int = 40000) -> dict:
    """The timing side of a ping-pong: one-way time is half a round trip."""
    for i in range(300):
        send(i)
        recv()
    trips, clock, i = [], time.perf_counter_ns, 1000
    deadline = time.perf_counter() + window
    while len(trips) < max_trips:
        t0 = clock()
        send(i)
        recv()
        trips.append((clock() - t0) / 2)
        i += 1
        if (i & 255) == 0 and time.perf_counter() > deadline:
            break
    send(-1)
    return {"value": percentile(trips, 50), "p99": percentile(trips, 99), "trips": len(trips)}


def echo(send, recv) -> dict:
    """The answering side of a ping-pong; -1 ends it."""
    while True:
        x = recv()
        send(x)
        if x == -1:
            return {}


def produce(put, window: float, lossy: bool, last=None) -> dict:
    """A producer calling put(n) with n = 1, 2, ... for the window. A lossy producer goes
    on 0.2 s past it (nobody waits for it, and the reader must never see it stop) and
    reports its rate over the window; a lossless one calls last() to release its reader."""
    extra = 0.2 if lossy else 0.0
    n, t0 = 0, time.perf_counter()
    while time.perf_counter() < t0 + window + extra:
        n += 1
        put(n)
    elapsed = time.perf_counter() - t0
    if last is not None:
        last()
    if lossy:
        time.sleep(0.2)  # the reader finishes while the segment is still there
    return {"written_per_s": n / elapsed}


def count_frames(get_number, window: float, lossless: bool) -> dict:
    """Frames per second get_number() returns inside the window, each counted once (0
    means nothing new). Only a number above the last one counts: a newest-wins reader
    handed an older frame than one it has seen sees nothing new. A lossless reader goes
    on to the END frame so that its producer is freed."""
    t0, last, seen = time.perf_counter(), 0, 0
    deadline, cpu = t0 + window, process_cpu()
    while True:
        number = get_number()
        now = time.perf_counter()
        if now < deadline and last < number < END:
            seen, last = seen + 1, number
        if number == END or (now >= deadline and not lossless):
            return {"value": seen / window, "reader_cpu": cpu()}


def count_records(get_batch, window: float) -> dict:
    """Records per second a reader takes; get_batch() returns how many it just took."""
    got, t0 = 0, time.perf_counter()
    while time.perf_counter() < t0 + window:
        got += get_batch()
    return {"value": got / (time.perf_counter() - t0)}


def write_batches(put_batch, window: float, batch: int) -> dict:
    n, t0 = 0, time.perf_counter()
    while True:
        put_batch(n)
        n += batch
        if time.perf_counter() > t0 + window:
            return {"written_per_s": n / (time.perf_counter() - t0)}


def paced_stamps(store, window: float) -> dict:
    """store(k) for k = 1, 2, ... with 0.5 to 1.5 ms between stores, so that the reader
    is asleep before each; store(k) stamps k with time.monotonic_ns(). store(0) ends."""
    k, end = 0, time.monotonic() + window
    while time.monotonic() < end:
        time.sleep(random.uniform(0.0005, 0.0015))
        k += 1
        store(k)
    time.sleep(0.01)
    store(0)
    return {}


def wake_latencies(next_stamp) -> dict:
    """The sleeping side: next_stamp() blocks until a store and returns (stamp, k); every
    new k gives one store-to-wake latency. k == 0 ends it. Two stores close together
    wake the reader once: it counts wakes, not stores."""
    out, last, cpu, cpu_at_start = [], 0, process_cpu(), time.process_time()
    while True:
        stamp, k = next_stamp()
        if k == 0:
            break
        if k != last:
            out.append(time.monotonic_ns() - stamp)
            last = k
    return {
        "value": percentile(out, 50) / 1e3,
        "p99": percentile(out, 99) / 1e3,
        "reader_cpu": cpu(),
        "cpu_per_wake_us": 1e6 * (time.process_time() - cpu_at_start) / max(1, len(out)),
    }


SET_CHANNELS, SET_HZ = 100, 100  # the many-channel wait: this many channels, each stored this often


def paced_channels(stores, window: float) -> dict:
    """One writer's share of the many-channel wait: store(k) on each of its channels once
    a period of 1/SET_HZ, the stores spread evenly over the period."""
    step, k = 1.0 / SET_HZ / len(stores), 0
    next_at = time.monotonic()
    end = next_at + window
    while next_at < end:
        k += 1
        for store in stores:
            store(k)
            next_at += step
            time.sleep(max(0.0, next_at - time.monotonic()))
    return {}


class _ChannelWakes:
    """What the reader of the many-channel wait keeps: store-to-wake latency of every
    new store, the stores it never saw, and its CPU."""

    def __init__(self, load, window: float):
        self.load, self.last, self.latencies, self.unseen = load, [0] * SET_CHANNELS, [], 0
        self.cpu, self.cpu_at_start = process_cpu(), time.process_time()
        self.end = time.monotonic() + window + 0.1

    def running(self) -> bool:
        return time.monotonic() < self.end

    def take(self, changed) -> None:
        now = time.monotonic_ns()
        for i in changed:
            stamp, k = self.load(i)
            if k > self.last[i]:
                self.latencies.append(now - stamp)
                self.unseen += k - self.last[i] - 1
                self.last[i] = k

    def result(self) -> dict:
        return {
            "value": percentile(self.latencies, 50) / 1e3,
            "p99": percentile(self.latencies, 99) / 1e3,
            "reader_cpu": self.cpu(),
            "cpu_per_wake_us": 1e6 * (time.process_time() - self.cpu_at_start) / max(1, len(self.latencies)),
            "unseen": self.unseen,
            "seen": len(self.latencies),
        }


def many_channel_wakes(wait_changed, load, window: float) -> dict:
    """The reader of the many-channel wait: wait_changed() blocks until some channels
    changed and returns their indices (none after a timeout), load(i) gives
    channel i's (stamp, k)."""
    wakes = _ChannelWakes(load, window)
    while wakes.running():
        wakes.take(wait_changed())
    return wakes.result()


async def many_channel_wakes_async(wait_changed, load, window: float) -> dict:
    """many_channel_wakes for an asyncio reader: wait_changed() is awaited."""
    wakes = _ChannelWakes(load, window)
    while wakes.running():
        wakes.take(await wait_changed())
    return wakes.result()


async def many_channel_tasks(wait_changed_one, load, window: float) -> dict:
    """many_channel_wakes for one asyncio task per channel: wait_changed_one(i) is
    awaited and is true when channel i changed."""
    wakes = _ChannelWakes(load, window)

    async def follow(i):
        while wakes.running():
            if await wait_changed_one(i):
                wakes.take([i])

    await asyncio.gather(*(follow(i) for i in range(SET_CHANNELS)))
    return wakes.result()


def frame_number(buf) -> int:
    """Frames carry their number in bytes 8-16."""
    return struct.unpack_from("<Q", buf, 8)[0]


# --------------------------------------------------------------------------------------
# One measurement across processes


def _side(target, role, barrier, out, args):
    try:
        result = target(role, lambda: barrier.wait(timeout=60), *args)
        out.put((role, result or {}))
    except BaseException as exc:  # the coordinator turns it into the row's note
        barrier.abort()
        out.put((role, {"error": f"{type(exc).__name__}: {exc}"}))


def run_sides(target, roles: Sequence[str], args_of: Callable[[str], tuple], timeout: float) -> list[dict]:
    """Runs target(role, start, *args_of(role)) in one spawned process per role; every
    side calls start() once it is set up. The coordinator waits on a queue with a
    time-out only, so a stuck side costs its row, not the run."""
    barrier, out = CTX.Barrier(len(roles)), CTX.Queue()
    procs = [
        CTX.Process(target=_side, args=(target, r, barrier, out, args_of(r)), daemon=True) for r in roles
    ]
    for p in procs:
        p.start()
    got, deadline = [], time.monotonic() + timeout
    try:
        while len(got) < len(roles):
            try:
                got.append(out.get(timeout=1.0))
            except queue.Empty:
                if time.monotonic() > deadline:
                    raise TimeoutError(f"no answer within {timeout:.0f} s") from None
                if all(not p.is_alive() for p in procs) and out.empty():
                    raise RuntimeError("a side exited without reporting") from None
    finally:
        for p in procs:
            p.join(timeout=3)
            if p.is_alive():
                p.kill()
                p.join(timeout=3)
    errors = [f"{role}: {res['error']}" for role, res in got if "error" in res]
    if errors:
        raise RuntimeError("; ".join(errors))
    return [res for _, res in got]


# --------------------------------------------------------------------------------------
# Rows, rounds and results


@dataclasses.dataclass(frozen=True)
class Scenario:
    key: str
    title: str
    unit: str
    lower_is_better: bool
    window: float = 1.0  # times the run's window: paced rows need more than one second


@dataclasses.dataclass
class Result:
    """One row's rounds: figures, details and the others' load of each round."""

    values: list = dataclasses.field(default_factory=list)
    details: list = dataclasses.field(default_factory=list)
    loads: list = dataclasses.field(default_factory=list)
    failure: str = ""

    def quiet(self) -> list[int]:
        return [i for i, load in enumerate(self.loads) if load <= BUSY_CORES]

    def value(self):
        picked = self.quiet() or range(len(self.values))
        return statistics.median([self.values[i] for i in picked]) if self.values else None

    def detail(self) -> dict:
        """The details of the round nearest the median."""
        v = self.value()
        return min(self.details, key=lambda d: abs(d["_value"] - v)) if self.details else {}


def run_rounds(rows: Sequence, rounds: int, measure_once: Callable, progress: Callable[[str], None]) -> None:
    """Measures every row of `rows` once per round, rounds interleaved; a row that fails
    keeps its reason and is not tried again."""
    for i in range(rounds):
        for row in rows:
            if row.result.failure:
                continue
            load = OthersLoad()
            try:
                value, detail = measure_once(row, i)
            except Exception as exc:
                row.result.failure = f"failed: {exc}"
                continue
            row.result.loads.append(load.stop())
            row.result.values.append(value)
            row.result.details.append(dict(detail, _value=value))
        progress(f"round {i + 1}/{rounds}")


# --------------------------------------------------------------------------------------
# Tables and conditions


def _cell(value: object) -> str:
    if isinstance(value, float):
        return f"{value:.2f}"
    return str(value)


def print_table(title: str, header: Sequence[str], rows: Iterable[Sequence[object]]) -> None:
    rows = [[_cell(c) for c in row] for row in rows]
    widths = [max(len(h), *(len(r[i]) for r in rows)) for i, h in enumerate(header)]
    print(f"\n{title}")
    print("  ".join(h.ljust(w) for h, w in zip(header, widths)))
    print("  ".join("-" * w for w in widths))
    for row in rows:
        print("  ".join(c.ljust(w) for c, w in zip(row, widths)))


def markdown_table(header: Sequence[str], rows: Iterable[Sequence[object]]) -> list[str]:
    lines = ["| " + " | ".join(header) + " |", "|" + "---|" * len(header)]
    return lines + ["| " + " | ".join(_cell(c).replace("|", "/") for c in r) + " |" for r in rows]


def conditions(rounds: int) -> dict:
    """What a reader of the figures needs to judge them: the machine, its load, the
    versions measured."""
    model = next(
        (ln.split(":", 1)[1].strip() for ln in open("/proc/cpuinfo") if ln.startswith("model name")), ""
    )
    versions = {}
    for dist in ("numpy", "iceoryx2", "posix_ipc", "faster-fifo", "pyzmq"):
        try:
            versions[dist] = importlib.metadata.version(dist)
        except importlib.metadata.PackageNotFoundError:
            versions[dist] = None
    return {
        "cpu_model": model,
        "cores": os.cpu_count(),
        "load_average": [round(x, 2) for x in os.getloadavg()],
        "python": platform.python_version(),
        "kernel": platform.release(),
        "date": datetime.datetime.now(datetime.timezone.utc).strftime("%Y-%m-%d %H:%M UTC"),
        "packages": versions,
        "rounds": rounds,
        "busy_cores": BUSY_CORES,
    }
