"""Our classes against what a user would pick instead: multiprocessing, queues, zmq,
iceoryx2 and hand-rolled shared memory, side by side in one run on the same payload,
each peer set up the way its own documentation recommends for the scenario.

Every figure is a median over rounds, every row shows its ratio to a floor measured in
the same rounds and, for the peers, how far ours is ahead of it ("ours x": above 1 means
ours wins). Rounds of one scenario are interleaved (every row once, then again), and
each round records how much CPU other processes used meanwhile: rounds on a busy
machine are marked, and a row's figure is the median of its quiet rounds where it has
any. Writes peers.{md,json,png} to build/bench/, or to bench/results/ with
--update-results. See bench/README.md for how to read it.

VELMORA_BENCH_ROUNDS sets the rounds per scenario (default 5; 1 for a quick look),
VELMORA_BENCH_BUSY_CORES the others' load above which a round counts as busy (0.25).
"""

import argparse
import dataclasses
import datetime
import functools
import importlib.metadata
import json
import multiprocessing as mp
import os
import pathlib
import platform
import queue as queue_mod
import statistics
import struct
import sys
import tempfile
import time
from collections.abc import Callable

import velmora_py as v

import peers
from common import OthersLoad, per_call_ns, print_table

HERE = pathlib.Path(__file__).resolve().parent
COMMITTED_RESULTS = HERE / "results"
RUN_RESULTS = HERE.parent / "build" / "bench"
CTX = mp.get_context("spawn")
TAG = f"vbp{os.getpid()}"

LAT_WINDOW = 1.0
STREAM_WINDOW = 0.6
FRAME_WINDOW = 1.0
ROUNDS = int(os.environ.get("VELMORA_BENCH_ROUNDS", "5"))
BUSY_CORES = float(os.environ.get("VELMORA_BENCH_BUSY_CORES", "0.25"))

PER_CALL_GOAL = 1.5
BULK_GOAL = 1.25

LOSSY, LOSSLESS = "lossy", "lossless"
BUSY_POLL, BLOCKING = "busy-poll", "blocking"

rows: list[dict] = []
# Per scenario: its rounds, how many were quiet, and the others' load over them.
machine_load: dict[str, dict] = {}


def row(
    scenario,
    case,
    impl,
    value,
    unit,
    floor_ratio,
    *,
    ours=False,
    floor=False,
    vs_ours=None,
    extra="",
    note="",
    status="ok",
    delivery="",
    wake="",
    load=None,
):
    r = dict(
        scenario=scenario,
        case=case,
        impl=impl,
        value=value,
        unit=unit,
        floor_ratio=floor_ratio,
        ours=ours,
        floor=floor,
        vs_ours=vs_ours,
        extra=extra,
        note=note,
        status=status,
        delivery=delivery,
        wake=wake,
    )
    r.update(load or dict(rounds=0, quiet_rounds=0, others_cores=None))
    rows.append(r)
    return r


def unavailable(scenario, case, impl, why, *, ours=False, delivery="", wake=""):
    return row(
        scenario, case, impl, None, "", None, ours=ours, note=why, status="n/a", delivery=delivery, wake=wake
    )


def note_load(scenario: str, loads: list[float]) -> None:
    if loads:
        machine_load[scenario] = dict(
            rounds=len(loads),
            quiet_rounds=sum(load <= BUSY_CORES for load in loads),
            others_cores_median=round(statistics.median(loads), 2),
            others_cores_max=round(max(loads), 2),
        )


def quiet_median(samples: list[float], loads: list[float]) -> tuple[float, dict]:
    """The median of the quiet rounds' samples (all rounds' if none was quiet) and what
    the rounds' load was."""
    quiet = [s for s, load in zip(samples, loads) if load <= BUSY_CORES]
    return statistics.median(quiet or samples), dict(
        rounds=len(samples),
        quiet_rounds=len(quiet),
        others_cores=round(statistics.median(loads), 2) if loads else None,
    )


def run_pair(fn_name, args_a=(), args_b=None, timeout=60.0):
    """Runs roles a and b of one peers.* function in two spawned processes; returns their
    results and the others' load while they ran."""
    args_b = args_a if args_b is None else args_b
    load = OthersLoad().start()
    barrier = CTX.Barrier(2)
    results = CTX.Queue()
    procs = [
        CTX.Process(target=peers.child, args=(fn_name, role, barrier, results, args), daemon=True)
        for role, args in (("a", args_a), ("b", args_b))
    ]
    for p in procs:
        p.start()
    out = {}
    deadline = time.monotonic() + timeout
    try:
        while len(out) < 2:
            left = deadline - time.monotonic()
            if left <= 0:
                raise TimeoutError(f"no answer within {timeout:.0f} s")
            try:
                role, res = results.get(timeout=min(left, 1.0))
                out[role] = res
            except queue_mod.Empty:
                if len(out) < 2 and all(not p.is_alive() for p in procs) and results.empty():
                    raise RuntimeError("a side exited without reporting") from None
        errors = [f"{role}: {res['error']}" for role, res in sorted(out.items()) if "error" in res]
        if errors:
            raise RuntimeError("; ".join(errors))
    finally:
        for p in procs:
            p.join(timeout=3)
        for p in procs:
            if p.is_alive():
                p.kill()
                p.join(timeout=3)
    return out, load.stop()


def interleaved_ns(fns, calls=20000, rounds=7):
    """Per-call cost of each function, measured in alternating rounds so that a noisy
    moment on the shared machine hits every candidate alike; medians of quiet rounds."""
    samples = [[] for _ in fns]
    loads = []
    clock = time.perf_counter_ns
    for _ in range(rounds):
        load = OthersLoad().start()
        for fn, out in zip(fns, samples):
            t0 = clock()
            for _ in range(calls):
                fn()
            out.append((clock() - t0) / calls)
        loads.append(load.stop())
    return [quiet_median(s, loads) for s in samples], loads


def peer_status(*modules):
    missing = [m for m in modules if not peers.have_module(m)]
    return f"not installed ({', '.join(missing)}): pip install failed or skipped" if missing else None


def ours_status(module, *classes):
    missing = peers.missing_classes(module, *classes)
    return f"not available yet ({', '.join(missing)} missing from {module})" if missing else None


# --------------------------------------------------------------------------------------
# Scenario 1: the latest value, per call, in one process (the cost a user pays per call)


def scenario_latest() -> None:
    from multiprocessing import shared_memory

    sc = "1 latest value"
    floor = per_call_ns(v.monotonic_now_ns)
    syscall = per_call_ns(os.getppid)
    row(
        sc,
        "all",
        "floor: monotonic_now_ns() call",
        floor,
        "ns/call",
        1.0,
        floor=True,
        extra="each case's ratios use this floor re-measured between that case's rounds",
    )
    row(
        sc,
        "all",
        "reference: os.getppid() (one system call)",
        syscall,
        "ns/call",
        syscall / floor,
        floor=True,
        extra="stores wake futex waiters with one system call by design",
    )

    name = f"{TAG}_latest"
    w64, r64 = v.SeqlockWriterF64(name), v.SeqlockReaderF64(name)
    ws, rs = v.SeqlockWriterStampedF64(name + "_s"), v.SeqlockReaderStampedF64(name + "_s")
    record = v.stamp_f64(1.5, 1)
    w64.store(1.5)
    ws.store(record)

    class StampedStruct(__import__("ctypes").Structure):
        _fields_ = peers.StampedC._fields_

    val = CTX.Value("d", 1.5)
    sval = CTX.Value(StampedStruct, lock=True)
    block = shared_memory.SharedMemory(create=True, size=64)
    buf = block.buf
    d_fmt, s_fmt = struct.Struct("<d"), struct.Struct("<QQd")
    d_fmt.pack_into(buf, 0, 1.5)
    s_fmt.pack_into(buf, 8, 1, 1, 1.5)

    def value_set(x):
        val.value = x

    def svalue_set(ts, seq, x):
        with sval.get_lock():
            sval.timestamp_ns, sval.sequence, sval.data = ts, seq, x

    def svalue_get():
        with sval.get_lock():
            return sval.timestamp_ns, sval.sequence, sval.data

    ts = record.timestamp_ns
    cases = [
        (
            "double store",
            [
                ("ours: SeqlockWriterF64.store", functools.partial(w64.store, 1.5), ""),
                ("multiprocessing.Value (lock)", functools.partial(value_set, 1.5), ""),
                (
                    "shared_memory + struct.pack_into",
                    functools.partial(d_fmt.pack_into, buf, 0, 1.5),
                    "no consistency: a reader can see a torn or half-written value",
                ),
            ],
        ),
        (
            "double load",
            [
                ("ours: SeqlockReaderF64.load", r64.load, ""),
                ("multiprocessing.Value (lock)", lambda: val.value, ""),
                (
                    "shared_memory + struct.unpack_from",
                    functools.partial(d_fmt.unpack_from, buf, 0),
                    "no consistency: may return a torn value",
                ),
            ],
        ),
        (
            "stamped store",
            [
                ("ours: SeqlockWriterStampedF64.store", functools.partial(ws.store, record), ""),
                ("multiprocessing.Value (lock)", functools.partial(svalue_set, ts, 1, 1.5), ""),
                (
                    "shared_memory + struct.pack_into",
                    functools.partial(s_fmt.pack_into, buf, 8, ts, 1, 1.5),
                    "no consistency: readers can mix fields of two records",
                ),
            ],
        ),
        (
            "stamped load",
            [
                ("ours: SeqlockReaderStampedF64.load", rs.load, ""),
                ("multiprocessing.Value (lock)", svalue_get, ""),
                (
                    "shared_memory + struct.unpack_from",
                    functools.partial(s_fmt.unpack_from, buf, 8),
                    "no consistency: may mix fields of two records",
                ),
            ],
        ),
    ]
    all_loads = []
    try:
        for case, impls in cases:
            measured, loads = interleaved_ns([fn for _, fn, _ in impls] + [v.monotonic_now_ns])
            all_loads += loads
            case_floor = measured[-1][0]  # the crossing again, measured between the same rounds
            ours_ns = measured[0][0]
            for i, ((impl, _fn, note), (ns, load)) in enumerate(zip(impls, measured)):
                extra = f"{ns / syscall:.2f}x the system-call floor" if "store" in case else ""
                row(
                    sc,
                    case,
                    impl,
                    ns,
                    "ns/call",
                    ns / case_floor,
                    ours=(i == 0),
                    vs_ours=None if i == 0 else ns / ours_ns,
                    extra=extra,
                    note=note,
                    load=load,
                )
    finally:
        note_load(sc, all_loads)
        del buf
        block.close()
        block.unlink()


# --------------------------------------------------------------------------------------
# Scenarios 2-4: two processes. Each is one list of rows; the loop below runs every row
# of a scenario once per round, rounds interleaved.


@dataclasses.dataclass(frozen=True)
class Scenario:
    title: str
    case: str
    unit: str
    lower_is_better: bool
    measure: Callable[[dict], tuple[float, dict]]  # a pair's results -> figure, details


def latency_figure(res):
    a = res["a"]
    return a["p50"], dict(p99=a["p99"], trips=a["trips"])


def rate_figure(res):
    a, b = res["a"], res["b"]
    return b["received"] / b["elapsed"], dict(
        written_per_s=a["written"] / a["elapsed"], share_seen=min(1.0, b["received"] / max(1, a["written"]))
    )


SCENARIOS = {
    "latency": Scenario("2 latency", "one-way p50", "ns", True, latency_figure),
    "stream": Scenario("3 stream", "records/s seen by the reader", "records/s", False, rate_figure),
    "frames": Scenario("4 4K frames", "frames/s received", "frames/s", False, rate_figure),
}


@dataclasses.dataclass(frozen=True)
class Row:
    scenario: str  # key of SCENARIOS
    impl: str  # who, and how it is configured
    run: str  # the peers.* function; for a floor measured in this process, one of FLOORS
    args: Callable[[int], tuple] = lambda i: ((),)  # round -> (args_a,) or (args_a, args_b)
    delivery: str = ""  # LOSSY or LOSSLESS
    wake: str = ""  # BUSY_POLL or BLOCKING: how the receiving side waits
    ours: bool = False
    floor: bool = False
    needs: tuple[str, ...] = ()  # peer modules that must be installed
    ours_needs: tuple[str, ...] = ()  # (module, class, class, ...) of ours that must be built
    timeout: float = 60.0
    note: str = ""


def _pipe_pair(window):
    a, b = CTX.Pipe()
    return (a, window), (b, window)


def _ipc(tag):
    return f"ipc://{tempfile.gettempdir()}/{TAG}_{tag}"


def _shm_semaphores(i):
    if peers.have_module("posix_ipc"):
        return ((f"{TAG}_fss{i}", None, FRAME_WINDOW),)
    return ((f"{TAG}_fss{i}", (CTX.Semaphore(1), CTX.Semaphore(0)), FRAME_WINDOW),)


def _faster_fifo_queue():
    import faster_fifo

    return faster_fifo.Queue(max_size_bytes=1 << 20, dumps=peers.identity, loads=peers.identity)


def _stream_floor():
    return peers.stream_crossing_rate(STREAM_WINDOW)


def _frame_floor():
    return 1e9 / peers.copy_floor_ns()


FLOORS = {"stream_floor": _stream_floor, "frame_floor": _frame_floor}
SEMAPHORES = "2 posix_ipc semaphores" if peers.have_module("posix_ipc") else "2 multiprocessing semaphores"

PEERS = [
    # one-way latency
    Row(
        "latency",
        "floor: raw shared int",
        "lat_floor",
        lambda i: ((f"{TAG}_lf{i}", LAT_WINDOW),),
        wake=BUSY_POLL,
        floor=True,
    ),
    Row(
        "latency",
        "ours: 2 x SeqlockWriter/ReaderF64, poll sequence()",
        "lat_ours",
        lambda i: ((f"{TAG}_lo{i}", LAT_WINDOW),),
        delivery=LOSSY,
        wake=BUSY_POLL,
        ours=True,
    ),
    Row(
        "latency",
        "ours: 2 x SeqlockWriter/ReaderF64, sleep in wait()",
        "lat_ours",
        lambda i: ((f"{TAG}_lw{i}", LAT_WINDOW, "wait"),),
        delivery=LOSSY,
        wake=BLOCKING,
        ours=True,
    ),
    Row(
        "latency",
        "iceoryx2 pub/sub, loan_uninit + in-place read, buffer 1",
        "lat_iceoryx2",
        lambda i: ((f"{TAG}/li{i}", LAT_WINDOW, "poll"),),
        delivery=LOSSY,
        wake=BUSY_POLL,
        needs=("iceoryx2",),
    ),
    Row(
        "latency",
        "iceoryx2 pub/sub + event listener wake-up, loan_uninit, buffer 1",
        "lat_iceoryx2",
        lambda i: ((f"{TAG}/le{i}", LAT_WINDOW, "event"),),
        delivery=LOSSY,
        wake=BLOCKING,
        needs=("iceoryx2",),
    ),
    Row(
        "latency",
        "multiprocessing.Pipe",
        "lat_pipe",
        lambda i: _pipe_pair(LAT_WINDOW),
        delivery=LOSSLESS,
        wake=BLOCKING,
    ),
    Row(
        "latency",
        "pyzmq PAIR ipc://",
        "lat_zmq",
        lambda i: ((_ipc(f"lz{i}"), LAT_WINDOW),),
        delivery=LOSSLESS,
        wake=BLOCKING,
        needs=("zmq",),
    ),
    # a stream of 24-byte stamped records
    Row("stream", "floor: one monotonic_now_ns() call per record", "stream_floor", floor=True),
    Row(
        "stream",
        "ours: CyclicBuffer{Writer,Reader}StampedF64, 64 deep",
        "stream_ours",
        lambda i: ((f"{TAG}_so{i}", STREAM_WINDOW),),
        delivery=LOSSY,
        wake=BUSY_POLL,
        ours=True,
        ours_needs=("velmora_py", "CyclicBufferWriterStampedF64", "CyclicBufferReaderStampedF64"),
    ),
    Row(
        "stream",
        "ours: CyclicBuffer{Writer,Reader}StampedF64, 64 deep, wait() + read_since()",
        "stream_ours",
        lambda i: ((f"{TAG}_sw{i}", STREAM_WINDOW, "wait"),),
        delivery=LOSSY,
        wake=BLOCKING,
        ours=True,
        ours_needs=("velmora_py", "CyclicBufferWriterStampedF64", "CyclicBufferReaderStampedF64"),
    ),
    Row(
        "stream",
        "iceoryx2 pub/sub, loan_uninit + in-place read, buffer 64",
        "stream_iceoryx2",
        lambda i: ((f"{TAG}/s{i}", STREAM_WINDOW),),
        delivery=LOSSY,
        wake=BUSY_POLL,
        needs=("iceoryx2",),
    ),
    Row(
        "stream",
        "faster-fifo put_many/get_many, packed bytes, identity dumps/loads",
        "stream_faster_fifo",
        lambda i: ((_faster_fifo_queue(), STREAM_WINDOW),),
        delivery=LOSSLESS,
        wake=BLOCKING,
        needs=("faster_fifo",),
    ),
    Row(
        "stream",
        "multiprocessing.Queue, 64 records per put",
        "stream_mp_queue",
        lambda i: ((CTX.Queue(), STREAM_WINDOW),),
        delivery=LOSSLESS,
        wake=BLOCKING,
    ),
    # 4K frames
    Row("frames", "floor: one NumPy copy of the frame", "frame_floor", floor=True),
    Row(
        "frames",
        "ours: ProducerConsumer",
        "frames_producer_consumer",
        lambda i: ((f"{TAG}_fpc{i}", FRAME_WINDOW),),
        delivery=LOSSLESS,
        wake=BLOCKING,
        ours=True,
        ours_needs=("pixelswap", "ProducerConsumer"),
        timeout=90,
        note="two copies per frame, one after the other",
    ),
    Row(
        "frames",
        "ours: DoubleBufferShm",
        "frames_double_buffer",
        lambda i: ((f"{TAG}_fdb{i}", FRAME_WINDOW),),
        delivery=LOSSY,
        wake=BLOCKING,
        ours=True,
        ours_needs=("pixelswap", "DoubleBufferShm"),
        timeout=90,
        note="newest frame wins; the viewer gets a private copy",
    ),
    Row(
        "frames",
        "ours: FrameRingWriter/Reader, 4 slots, in-place read under a lease",
        "frames_frame_ring",
        lambda i: ((f"{TAG}_ffr{i}", FRAME_WINDOW),),
        delivery=LOSSY,
        wake=BLOCKING,
        ours=True,
        ours_needs=("pixelswap", "FrameRingWriter", "FrameRingReader"),
        timeout=90,
        note="newest frame wins; one copy per frame (into the loaned slot)",
    ),
    Row(
        "frames",
        "iceoryx2, safe overflow off + RetryUntilDelivered, in-place read",
        "frames_iceoryx2",
        lambda i: ((f"{TAG}/fe{i}", FRAME_WINDOW, "every"),),
        delivery=LOSSLESS,
        wake=BUSY_POLL,
        needs=("iceoryx2",),
        timeout=90,
        note="one copy per frame; the subscriber keeps no frame of its own",
    ),
    Row(
        "frames",
        "iceoryx2, safe overflow off + RetryUntilDelivered, private copy",
        "frames_iceoryx2",
        lambda i: ((f"{TAG}/fc{i}", FRAME_WINDOW, "every_copy"),),
        delivery=LOSSLESS,
        wake=BUSY_POLL,
        needs=("iceoryx2",),
        timeout=90,
        note="two copies per frame like ours; the producer copies the next frame while the "
        "subscriber copies the last",
    ),
    Row(
        "frames",
        f"shared_memory + {SEMAPHORES}",
        "frames_shm_semaphores",
        _shm_semaphores,
        delivery=LOSSLESS,
        wake=BLOCKING,
        timeout=90,
        note="hand-rolled ProducerConsumer",
    ),
    Row(
        "frames",
        "pyzmq PUSH/PULL ipc://, copy=False, high-water mark 1",
        "frames_zmq",
        lambda i: ((_ipc(f"fz{i}"), FRAME_WINDOW),),
        delivery=LOSSLESS,
        wake=BLOCKING,
        needs=("zmq",),
        timeout=90,
    ),
    Row(
        "frames",
        "multiprocessing.Pipe, send_bytes/recv_bytes_into",
        "frames_pipe",
        lambda i: _pipe_pair(FRAME_WINDOW),
        delivery=LOSSLESS,
        wake=BLOCKING,
        timeout=90,
    ),
    Row(
        "frames",
        "multiprocessing.Queue, maxsize 2",
        "frames_mp_queue",
        lambda i: ((CTX.Queue(maxsize=2), FRAME_WINDOW),),
        delivery=LOSSLESS,
        wake=BLOCKING,
        timeout=90,
    ),
    Row(
        "frames",
        "iceoryx2, safe overflow, buffer 1, in-place read",
        "frames_iceoryx2",
        lambda i: ((f"{TAG}/fn{i}", FRAME_WINDOW, "newest"),),
        delivery=LOSSY,
        wake=BUSY_POLL,
        needs=("iceoryx2",),
        timeout=90,
        note="one copy per frame; the subscriber keeps no frame of its own",
    ),
    Row(
        "frames",
        "iceoryx2, safe overflow, buffer 1, event listener wake-up",
        "frames_iceoryx2",
        lambda i: ((f"{TAG}/fw{i}", FRAME_WINDOW, "newest_event"),),
        delivery=LOSSY,
        wake=BLOCKING,
        needs=("iceoryx2",),
        timeout=90,
        note="one copy per frame; the subscriber keeps no frame of its own",
    ),
]


def why_not(peer_row: Row):
    if peer_row.needs:
        why = peer_status(*peer_row.needs)
        if why:
            return why
    if peer_row.ours_needs:
        return ours_status(*peer_row.ours_needs)
    return None


def measure_once(peer_row: Row, sc: Scenario, i: int):
    """One round of one row: its figure, details and the others' load meanwhile."""
    if peer_row.run in FLOORS:
        load = OthersLoad().start()
        return FLOORS[peer_row.run](), {}, load.stop()
    res, load = run_pair(peer_row.run, *peer_row.args(i), timeout=peer_row.timeout)
    value, details = sc.measure(res)
    return value, details, load


def describe(sc_key: str, details: dict, delivery: str) -> str:
    if sc_key == "latency":
        return f"p99 {details['p99']:.0f} ns, {details['trips']} trips" if details else ""
    if not details:
        return ""
    kind = "the rest was overwritten" if delivery == LOSSY else "the rest was still queued"
    return f"written {details['written_per_s']:,.0f}/s, seen {details['share_seen']:.0%} ({kind})"


def run_scenario(sc_key: str) -> None:
    sc = SCENARIOS[sc_key]
    specs = [s for s in PEERS if s.scenario == sc_key]
    blocked = {id(s): why_not(s) for s in specs}
    live = [s for s in specs if blocked[id(s)] is None]
    samples = {id(s): [] for s in live}
    failures = {}
    for i in range(ROUNDS):
        for peer_row in live:
            if id(peer_row) in failures:
                continue
            try:
                samples[id(peer_row)].append(measure_once(peer_row, sc, i))
            except Exception as exc:
                failures[id(peer_row)] = f"failed: {exc}"
        print(f"  {sc.title}: round {i + 1}/{ROUNDS} done", file=sys.stderr, flush=True)
    note_load(sc.title, [g[2] for got in samples.values() for g in got])
    results = []
    for peer_row in specs:
        why = blocked[id(peer_row)] or failures.get(id(peer_row))
        if why or not samples.get(id(peer_row)):
            results.append(
                (
                    peer_row,
                    unavailable(
                        sc.title,
                        sc.case,
                        peer_row.impl,
                        why or "no rounds",
                        ours=peer_row.ours,
                        delivery=peer_row.delivery,
                        wake=peer_row.wake,
                    ),
                )
            )
            continue
        got = samples[id(peer_row)]
        value, load = quiet_median([g[0] for g in got], [g[2] for g in got])
        details = min(got, key=lambda g: abs(g[0] - value))[1]  # the round nearest the median
        r = row(
            sc.title,
            sc.case,
            peer_row.impl,
            value,
            sc.unit,
            None,
            ours=peer_row.ours,
            floor=peer_row.floor,
            extra=describe(sc_key, details, peer_row.delivery),
            note=peer_row.note,
            delivery=peer_row.delivery,
            wake=peer_row.wake,
            load=load,
        )
        r.update(details)
        # Every round's figure and load, busy ones included, for whoever reads the JSON.
        r["round_values"] = [g[0] for g in got]
        r["round_others_cores"] = [round(g[2], 2) for g in got]
        results.append((peer_row, r))
    fill_ratios(results, sc.lower_is_better)


def fill_ratios(results, lower_is_better: bool) -> None:
    """Ratios to the scenario's floor and to ours. A peer is compared with ours of the
    same delivery (lossless with lossless, lossy with lossy) where we have one."""

    def ok(r):
        return r["status"] == "ok" and r["value"]

    def ratio(x, y):
        return x / y if lower_is_better else y / x

    floor = next((r for s, r in results if s.floor and ok(r)), None)
    ours = [r for s, r in results if s.ours and ok(r)]
    for peer_row, r in results:
        if not ok(r):
            continue
        if floor:
            r["floor_ratio"] = ratio(r["value"], floor["value"])
        if peer_row.ours or peer_row.floor or not ours:
            continue
        # The peer is up against our best class of its kind: the same delivery and
        # wake-up where we have one (a blocking peer against our blocking reader), else
        # the same delivery, else the same wake-up.
        kinds = (
            [o for o in ours if o["delivery"] == r["delivery"] and o["wake"] == r["wake"]],
            [o for o in ours if o["delivery"] == r["delivery"]],
            [o for o in ours if o["wake"] == r["wake"]],
            ours,
        )
        mine = max(next(k for k in kinds if k), key=lambda o: ratio(r["value"], o["value"]))
        r["vs_ours"] = ratio(r["value"], mine["value"])
        r["compared_with"] = mine["impl"]


# --------------------------------------------------------------------------------------
# Goals, output


def goals() -> list[str]:
    lines = []
    by_sc: dict[str, list[dict]] = {}
    for r in rows:
        by_sc.setdefault(r["scenario"], []).append(r)
    for sc, rs in by_sc.items():
        for r in rs:
            if not r["ours"]:
                continue
            if r["status"] != "ok":
                lines.append(f"{sc} / {r['case']} / {r['impl']}: {r['note']}")
                continue
            peers_here = [
                p
                for p in rs
                if not p["ours"]
                and not p["floor"]
                and p["case"] == r["case"]
                and p["status"] == "ok"
                and p.get("compared_with", r["impl"]) == r["impl"]
            ]
            behind = [p["impl"] for p in peers_here if p["vs_ours"] is not None and p["vs_ours"] < 1.0]
            if not peers_here:
                ahead = "no peer is compared with it (another class of ours serves its kind better)"
            elif behind:
                ahead = "behind " + ", ".join(behind)
            else:
                ahead = "ahead of every peer it is compared with"
            goal = PER_CALL_GOAL if sc.startswith("1") else BULK_GOAL if sc.startswith("4") else None
            fr = r["floor_ratio"]
            if goal is not None and fr is not None:
                floor_txt = f"{fr:.2f}x floor ({'meets' if fr <= goal else 'misses'} <= {goal}x)"
            else:
                floor_txt = f"{fr:.2f}x floor" if fr is not None else "no floor"
            lines.append(f"{sc} / {r['case']} / {r['impl']}: {floor_txt}; {ahead}")
    return lines


def _fmt(value, unit):
    if value is None:
        return "-"
    if unit == "records/s":
        return f"{value:,.0f}"
    if unit == "frames/s":
        return f"{value:.1f}"
    return f"{value:.0f}"


def _rounds(r) -> str:
    if not r["rounds"]:
        return "-"
    text = f"{r['quiet_rounds']}/{r['rounds']} quiet"
    return text + " (busy: all rounds)" if r["quiet_rounds"] == 0 else text


def table_rows():
    out = []
    for r in rows:
        out.append(
            [
                r["scenario"],
                r["case"],
                r["impl"],
                " ".join(x for x in (r["delivery"], r["wake"]) if x) or "-",
                f"{_fmt(r['value'], r['unit'])} {r['unit']}".strip() if r["status"] == "ok" else "-",
                f"{r['floor_ratio']:.2f}" if r["floor_ratio"] is not None else "-",
                f"{r['vs_ours']:.2f}" if r["vs_ours"] is not None else "-",
                _rounds(r),
                f"{r['others_cores']:.2f}" if r["others_cores"] is not None else "-",
                "; ".join(x for x in (r["extra"], r["note"]) if x),
            ]
        )
    return out


HEADER = [
    "scenario",
    "case",
    "implementation",
    "delivery, wake",
    "median",
    "x floor",
    "ours x",
    "rounds",
    "others' CPU",
    "notes",
]


def machine() -> dict:
    model = "unknown"
    try:
        for line in open("/proc/cpuinfo"):
            if line.startswith("model name"):
                model = line.split(":", 1)[1].strip()
                break
    except OSError:
        pass
    versions = {}
    for dist in ("numpy", "iceoryx2", "posix_ipc", "faster-fifo", "pyzmq", "matplotlib"):
        try:
            versions[dist] = importlib.metadata.version(dist)
        except importlib.metadata.PackageNotFoundError:
            versions[dist] = None
    return {
        "cpu_model": model,
        "cores": os.cpu_count(),
        "python": platform.python_version(),
        "kernel": platform.release(),
        "date": datetime.datetime.now(datetime.timezone.utc).strftime("%Y-%m-%d %H:%M UTC"),
        "packages": versions,
        "rounds": ROUNDS,
        "busy_cores": BUSY_CORES,
    }


def write_results(directory: pathlib.Path, info: dict, goal_lines: list[str]) -> None:
    directory.mkdir(parents=True, exist_ok=True)
    (directory / "peers.json").write_text(
        json.dumps({"machine": info, "load": machine_load, "rows": rows, "goals": goal_lines}, indent=2)
        + "\n"
    )
    busy = sum(1 for r in rows if r["rounds"] and r["quiet_rounds"] == 0)
    md = [
        "# velmora against the alternatives",
        "",
        f"Machine: {info['cpu_model']}, {info['cores']} cores; Python {info['python']}, "
        f"Linux {info['kernel']}; {info['date']}; {info['rounds']} rounds per scenario.",
        "",
        "Medians of quiet rounds (other processes used at most "
        f"{info['busy_cores']} of a core meanwhile; `others' CPU` is the rounds' median, in cores); "
        "a row with no quiet round shows the median of all its rounds and says so"
        + (f" ({busy} rows here)." if busy else ".")
        + " `x floor` is the row's cost over the scenario's floor (for rates: floor rate over the row's "
        "rate), `ours x` how many times ours is ahead of that peer (below 1: the peer is ahead; "
        "each peer is compared with our best class of the same delivery and wake-up where we have "
        "one, else of the same delivery, else of the same wake-up). "
        "`delivery, wake`: lossy or lossless, and whether the receiving side busy-polls or blocks. "
        "How to read each scenario: bench/README.md.",
        "",
        "![chart](peers.png)",
        "",
        "| " + " | ".join(HEADER) + " |",
        "|" + "---|" * len(HEADER),
    ]
    for tr in table_rows():
        md.append("| " + " | ".join(c.replace("|", "/") for c in tr) + " |")
    md += [
        "",
        "## Machine load",
        "",
        "What other processes used while each scenario ran (each row's round counted once):",
        "",
    ]
    md += [
        f"- {sc}: {m['quiet_rounds']} of {m['rounds']} rounds quiet; others used a median of "
        f"{m['others_cores_median']:.2f} cores (at most {m['others_cores_max']:.2f}) of {info['cores']}"
        + ("; rerun on a quiet machine" if m["quiet_rounds"] == 0 else "")
        for sc, m in machine_load.items()
    ]
    md += ["", "## Goals", ""] + [f"- {g}" for g in goal_lines] + [""]
    (directory / "peers.md").write_text("\n".join(md))
    chart(directory / "peers.png", info)


OURS_COLOUR, PEER_COLOUR, FLOOR_COLOUR = "#1f77b4", "#ff7f0e", "#bbbbbb"


def chart(path: pathlib.Path, info: dict) -> None:
    """Absolute figures on a log scale, one panel per scenario (per-call ns, one-way ns,
    records/s, frames/s), each bar labelled with its figure and ratios. Ours blue, peers
    orange, floors grey; lossy rows hatched, lossless solid."""
    try:
        import matplotlib

        matplotlib.use("Agg")
        import matplotlib.pyplot as plt
        from matplotlib.patches import Patch
    except ImportError:
        print("bench_peers: matplotlib not installed, no chart")
        return
    scenarios = list(dict.fromkeys(r["scenario"] for r in rows))
    heights = [max(1, sum(r["scenario"] == s for r in rows)) for s in scenarios]
    fig, axes = plt.subplots(
        len(scenarios),
        1,
        figsize=(14, 1.6 + 0.36 * len(rows)),
        gridspec_kw={"height_ratios": heights},
        layout="constrained",
    )
    for ax, sc in zip(axes, scenarios):
        rs = [r for r in rows if r["scenario"] == sc]
        labels = [
            (f"{r['case']}: " if sc.startswith("1") and r["case"] != "all" else "")
            + r["impl"]
            + (f"  [{r['delivery']}, {r['wake']}]" if r["delivery"] else "")
            for r in rs
        ]
        values = [r["value"] if r["status"] == "ok" and r["value"] else None for r in rs]
        present = [x for x in values if x]
        lo, hi = (min(present), max(present)) if present else (1.0, 10.0)
        # Bars take the left part of the frame; their labels fit in the rest.
        left, span = lo / 3, max(hi / (lo / 3), 10.0)
        ax.set_xscale("log")
        ax.set_xlim(left, left * span**2.1)
        for y, (r, x) in enumerate(zip(rs, values)):
            colour = OURS_COLOUR if r["ours"] else FLOOR_COLOUR if r["floor"] else PEER_COLOUR
            if x is None:
                ax.text(left * 1.1, y, f"not measured: {r['note'][:80]}", va="center", fontsize=7)
                continue
            ax.barh(
                y,
                x - left,
                left=left,
                color=colour,
                hatch="///" if r["delivery"] == LOSSY else None,
                edgecolor="white" if r["delivery"] == LOSSY else colour,
            )
            unit = r["unit"].replace("/call", "")
            text = f"{_fmt(x, r['unit'])} {unit}"
            if r["floor_ratio"] is not None and not (r["floor"] and r["floor_ratio"] == 1.0):
                text += f"  ({r['floor_ratio']:.2f}x floor)"
            if r["vs_ours"] is not None:
                text += f"  ours {r['vs_ours']:.2f}x" + (" (peer ahead)" if r["vs_ours"] < 1 else "")
            if r["rounds"] and r["quiet_rounds"] == 0:
                text += "  [busy rounds only]"
            ax.text(x * 1.08, y, text, va="center", fontsize=7)
        ax.set_yticks(range(len(rs)), labels, fontsize=7)
        ax.set_ylim(len(rs) - 0.5, -0.5)
        better = "lower is better" if sc[0] in "12" else "higher is better"
        ax.set_title(
            f"{sc}: {rs[0]['case'] if not sc.startswith('1') else 'cost per call'} ({better}, log scale)",
            fontsize=9,
        )
        ax.tick_params(axis="x", labelsize=7)
    fig.legend(
        handles=[
            Patch(color=OURS_COLOUR, label="ours"),
            Patch(color=PEER_COLOUR, label="peer"),
            Patch(color=FLOOR_COLOUR, label="floor / reference"),
            Patch(facecolor="white", edgecolor="black", hatch="///", label="lossy"),
            Patch(facecolor="white", edgecolor="black", label="lossless"),
        ],
        loc="outside lower center",
        fontsize=8,
        ncol=5,
        frameon=False,
    )
    fig.suptitle(
        f"velmora against the alternatives: {info['cpu_model']}, {info['cores']} cores, {info['date']}",
        fontsize=10,
    )
    fig.savefig(path, dpi=110)
    plt.close(fig)


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument(
        "--update-results",
        action="store_true",
        help=f"write to {COMMITTED_RESULTS.relative_to(HERE.parent)} (the committed "
        f"results) instead of {RUN_RESULTS.relative_to(HERE.parent)}",
    )
    parser.add_argument(
        "--chart-only",
        action="store_true",
        help="measure nothing: redraw peers.png from the peers.json already there",
    )
    args = parser.parse_args()
    # run.py passes where results go in VELMORA_BENCH_RESULTS.
    directory = (
        COMMITTED_RESULTS
        if args.update_results
        else pathlib.Path(os.environ.get("VELMORA_BENCH_RESULTS", RUN_RESULTS))
    )
    if args.chart_only:
        saved = json.loads((directory / "peers.json").read_text())
        rows.extend(saved["rows"])
        chart(directory / "peers.png", saved["machine"])
        return
    t0 = time.monotonic()
    try:
        scenario_latest()
    except Exception as exc:
        unavailable("1 latest value", "all", "scenario", f"failed: {exc}")
    for key in SCENARIOS:
        try:
            run_scenario(key)
        except Exception as exc:
            unavailable(SCENARIOS[key].title, "all", "scenario", f"failed: {exc}")
    info = machine()
    goal_lines = goals()
    print_table(
        f"velmora against the alternatives ({info['cpu_model']}, {info['cores']} cores; "
        f"'x floor' = cost over floor, 'ours x' > 1 = ours ahead)",
        HEADER,
        table_rows(),
    )
    print("\nmachine load:")
    for sc, m in machine_load.items():
        print(
            f"  {sc}: {m['quiet_rounds']}/{m['rounds']} rounds quiet, others used "
            f"{m['others_cores_median']:.2f} cores (median), {m['others_cores_max']:.2f} at most"
        )
    print("\ngoals:")
    for g in goal_lines:
        print(f"  {g}")
    write_results(directory, info, goal_lines)
    print(f"\nresults in {directory}/peers.{{md,json,png}} ({time.monotonic() - t0:.0f} s)")


if __name__ == "__main__":
    main()
