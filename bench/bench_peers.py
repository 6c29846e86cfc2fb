"""Our classes against what a user would pick instead: multiprocessing, queues, zmq,
iceoryx2 and hand-rolled shared memory, side by side in one run on the same payload.

Every figure is a median, every row shows its ratio to a floor measured in this run
and, for the peers, how far ours is ahead of it ("ours x": above 1 means ours wins).
Writes bench/results/peers.{md,json,png}. See bench/README.md for how to read it.
"""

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

import velmora_py as v
from common import per_call_ns, print_table

import peers

HERE = pathlib.Path(__file__).resolve().parent
RESULTS = HERE / "results"
CTX = mp.get_context("spawn")
TAG = f"vbp{os.getpid()}"

LAT_WINDOW = 1.0
STREAM_WINDOW = 0.6
FRAME_WINDOW = 1.0
REPEATS = 3

PER_CALL_GOAL = 1.5
BULK_GOAL = 1.25

rows: list[dict] = []


def row(scenario, case, impl, value, unit, floor_ratio, *, ours=False, floor=False, vs_ours=None,
        extra="", note="", status="ok"):
    r = dict(scenario=scenario, case=case, impl=impl, value=value, unit=unit, floor_ratio=floor_ratio,
             ours=ours, floor=floor, vs_ours=vs_ours, extra=extra, note=note, status=status)
    rows.append(r)
    return r


def unavailable(scenario, case, impl, why, *, ours=False):
    return row(scenario, case, impl, None, "", None, ours=ours, note=why, status="n/a")


def run_pair(fn_name, args_a=(), args_b=None, timeout=60.0):
    """Runs roles a and b of one peers.* function in two spawned processes."""
    args_b = args_a if args_b is None else args_b
    barrier = CTX.Barrier(2)
    results = CTX.Queue()
    procs = [CTX.Process(target=peers.child, args=(fn_name, role, barrier, results, args), daemon=True)
             for role, args in (("a", args_a), ("b", args_b))]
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
        return out
    finally:
        for p in procs:
            p.join(timeout=3)
        for p in procs:
            if p.is_alive():
                p.kill()
                p.join(timeout=3)


def repeated(fn_name, make_args, repeats=REPEATS, timeout=60.0):
    """Runs a pair `repeats` times with fresh arguments; returns the list of results."""
    return [run_pair(fn_name, *make_args(i), timeout=timeout) for i in range(repeats)]


def interleaved_ns(fns, calls=20000, rounds=7):
    """Median per-call cost of each function, measured in alternating rounds so that a
    noisy moment on the shared machine hits every candidate alike."""
    samples = [[] for _ in fns]
    clock = time.perf_counter_ns
    for _ in range(rounds):
        for fn, out in zip(fns, samples):
            t0 = clock()
            for _ in range(calls):
                fn()
            out.append((clock() - t0) / calls)
    return [statistics.median(s) for s in samples]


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
    row(sc, "all", "floor: monotonic_now_ns() call", floor, "ns/call", 1.0, floor=True,
        extra="each case's ratios use this floor re-measured between that case's rounds")
    row(sc, "all", "reference: os.getppid() (one system call)", syscall, "ns/call", syscall / floor, floor=True,
        extra="stores wake futex waiters with one system call by design")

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
        ("double store", [
            ("ours: SeqlockWriterF64.store", functools.partial(w64.store, 1.5), ""),
            ("multiprocessing.Value (lock)", functools.partial(value_set, 1.5), ""),
            ("shared_memory + struct.pack_into", functools.partial(d_fmt.pack_into, buf, 0, 1.5),
             "no consistency: a reader can see a torn or half-written value"),
        ]),
        ("double load", [
            ("ours: SeqlockReaderF64.load", r64.load, ""),
            ("multiprocessing.Value (lock)", lambda: val.value, ""),
            ("shared_memory + struct.unpack_from", functools.partial(d_fmt.unpack_from, buf, 0),
             "no consistency: may return a torn value"),
        ]),
        ("stamped store", [
            ("ours: SeqlockWriterStampedF64.store", functools.partial(ws.store, record), ""),
            ("multiprocessing.Value (lock)", functools.partial(svalue_set, ts, 1, 1.5), ""),
            ("shared_memory + struct.pack_into", functools.partial(s_fmt.pack_into, buf, 8, ts, 1, 1.5),
             "no consistency: readers can mix fields of two records"),
        ]),
        ("stamped load", [
            ("ours: SeqlockReaderStampedF64.load", rs.load, ""),
            ("multiprocessing.Value (lock)", svalue_get, ""),
            ("shared_memory + struct.unpack_from", functools.partial(s_fmt.unpack_from, buf, 8),
             "no consistency: may mix fields of two records"),
        ]),
    ]
    try:
        for case, impls in cases:
            costs = interleaved_ns([fn for _, fn, _ in impls] + [v.monotonic_now_ns])
            case_floor = costs[-1]  # the crossing again, measured between the same rounds
            ours_ns = costs[0]
            for i, ((impl, fn, note), ns) in enumerate(zip(impls, costs)):
                extra = f"{ns / syscall:.2f}x the system-call floor" if "store" in case else ""
                row(sc, case, impl, ns, "ns/call", ns / case_floor, ours=(i == 0),
                    vs_ours=None if i == 0 else ns / ours_ns, extra=extra, note=note)
    finally:
        del buf
        block.close()
        block.unlink()


# --------------------------------------------------------------------------------------
# Scenario 2: one-way latency between two processes (half a ping-pong round trip)

def scenario_latency() -> None:
    sc = "2 latency"
    case = "one-way p50"

    def one(impl, fn_name, args_a, args_b=None, *, floor=False, ours=False, note=""):
        try:
            res = run_pair(fn_name, args_a, args_b)["a"]
        except Exception as exc:
            return unavailable(sc, case, impl, f"failed: {exc}", ours=ours)
        r = row(sc, case, impl, res["p50"], "ns", None, floor=floor, ours=ours,
                extra=f"p99 {res['p99']:.0f} ns, {res['trips']} trips", note=note)
        r["p99"] = res["p99"]
        return r

    floor = one("floor: raw shared int, busy-poll", "lat_floor", (f"{TAG}_lf", LAT_WINDOW), floor=True)
    ours = one("ours: 2 x SeqlockWriter/ReaderF64, busy-poll", "lat_ours", (f"{TAG}_lo", LAT_WINDOW), ours=True)
    a, b = CTX.Pipe()
    pipe = one("multiprocessing.Pipe", "lat_pipe", (a, LAT_WINDOW), (b, LAT_WINDOW))
    results = [floor, ours, pipe]
    why = peer_status("zmq")
    if why:
        results.append(unavailable(sc, case, "pyzmq PAIR ipc://", why))
    else:
        addr = f"ipc://{tempfile.gettempdir()}/{TAG}_lz"
        results.append(one("pyzmq PAIR ipc://", "lat_zmq", (addr, LAT_WINDOW)))
    why = peer_status("iceoryx2")
    if why:
        results.append(unavailable(sc, case, "iceoryx2 pub/sub, busy-poll", why))
    else:
        results.append(one("iceoryx2 pub/sub, busy-poll", "lat_iceoryx2", (f"{TAG}/li", LAT_WINDOW)))
    _fill_ratios(results, floor, ours, lower_is_better=True)


def _fill_ratios(results, floor, ours, *, lower_is_better):
    """Ratios to the floor and to ours, for figures that are costs or rates."""
    fv = floor["value"] if floor and floor["status"] == "ok" else None
    ov = ours["value"] if ours and ours["status"] == "ok" else None
    for r in results:
        if r["status"] != "ok" or not r["value"]:
            continue
        if fv:
            r["floor_ratio"] = r["value"] / fv if lower_is_better else fv / r["value"]
        if ov and not r["ours"] and not r["floor"]:
            r["vs_ours"] = r["value"] / ov if lower_is_better else ov / r["value"]


# --------------------------------------------------------------------------------------
# Scenario 3: a stream of 24-byte stamped records, one writer and one reader process

def scenario_stream() -> None:
    sc = "3 stream"
    case = "records/s seen by the reader"
    floor_rate = statistics.median(peers.stream_crossing_rate(STREAM_WINDOW) for _ in range(3))
    floor = row(sc, case, "floor: one monotonic_now_ns() call per record", floor_rate, "records/s", 1.0,
                floor=True)

    def one(impl, fn_name, make_args, *, ours=False, lossless=False, note=""):
        try:
            runs = repeated(fn_name, make_args)
        except Exception as exc:
            return unavailable(sc, case, impl, f"failed: {exc}", ours=ours)
        written = statistics.median(r["a"]["written"] / r["a"]["elapsed"] for r in runs)
        seen = statistics.median(r["b"]["received"] / r["b"]["elapsed"] for r in runs)
        share = statistics.median(min(1.0, r["b"]["received"] / max(1, r["a"]["written"])) for r in runs)
        kind = "lossless: the rest was still queued" if lossless else "lossy: the rest was overwritten"
        r = row(sc, case, impl, seen, "records/s", None, ours=ours,
                extra=f"written {written:,.0f}/s, seen {share:.0%} ({kind})", note=note)
        r["written_per_s"], r["share_seen"] = written, share
        return r

    results = [floor]
    why = ours_status("velmora_py", "CyclicBufferWriterStampedF64", "CyclicBufferReaderStampedF64")
    if why:
        ours = unavailable(sc, case, "ours: CyclicBuffer{Writer,Reader}StampedF64", why, ours=True)
    else:
        ours = one("ours: CyclicBuffer{Writer,Reader}StampedF64", "stream_ours",
                   lambda i: ((f"{TAG}_so{i}", STREAM_WINDOW),), ours=True)
    results.append(ours)
    why = peer_status("faster_fifo")
    if why:
        results.append(unavailable(sc, case, "faster-fifo Queue (get_many)", why))
    else:
        import faster_fifo

        results.append(one("faster-fifo Queue (get_many)", "stream_faster_fifo",
                           lambda i: ((faster_fifo.Queue(max_size_bytes=1 << 20), STREAM_WINDOW),),
                           lossless=True))
    results.append(one("multiprocessing.Queue", "stream_mp_queue",
                       lambda i: ((CTX.Queue(), STREAM_WINDOW),), lossless=True))
    why = peer_status("iceoryx2")
    if why:
        results.append(unavailable(sc, case, "iceoryx2 pub/sub (64-deep buffer)", why))
    else:
        results.append(one("iceoryx2 pub/sub (64-deep buffer)", "stream_iceoryx2",
                           lambda i: ((f"{TAG}/s{i}", STREAM_WINDOW),)))
    _fill_ratios(results, floor, ours, lower_is_better=False)


# --------------------------------------------------------------------------------------
# Scenario 4: 4K frames (24,883,216 bytes) between two processes

def scenario_frames() -> None:
    sc = "4 4K frames"
    case = "frames/s received"
    copy_ns = peers.copy_floor_ns()
    floor = row(sc, case, "floor: one NumPy copy of the frame", 1e9 / copy_ns, "frames/s", 1.0, floor=True,
                extra=f"{copy_ns / 1e6:.2f} ms per copy")

    def one(impl, fn_name, make_args, *, ours=False, note="", lossy=False):
        try:
            runs = repeated(fn_name, make_args, timeout=90)
        except Exception as exc:
            return unavailable(sc, case, impl, f"failed: {exc}", ours=ours)
        fps = statistics.median(r["b"]["received"] / r["b"]["elapsed"] for r in runs)
        made = statistics.median(r["a"]["written"] / r["a"]["elapsed"] for r in runs)
        extra = f"producer {made:.1f}/s" + (" (lossy: newest frame wins)" if lossy else "")
        return row(sc, case, impl, fps, "frames/s", None, ours=ours, extra=extra, note=note)

    results = [floor]
    why = ours_status("pixelswap", "ProducerConsumer")
    if why:
        ours = unavailable(sc, case, "ours: ProducerConsumer", why, ours=True)
    else:
        ours = one("ours: ProducerConsumer", "frames_producer_consumer", lambda i: ((f"{TAG}_fpc{i}", FRAME_WINDOW),),
                   ours=True)
    results.append(ours)
    why = ours_status("pixelswap", "DoubleBufferShm")
    if why:
        db = unavailable(sc, case, "ours: DoubleBufferShm", why, ours=True)
    else:
        db = one("ours: DoubleBufferShm", "frames_double_buffer", lambda i: ((f"{TAG}_fdb{i}", FRAME_WINDOW),),
                 ours=True, lossy=True)
    results.append(db)

    def pipe_args(i):
        a, b = CTX.Pipe()
        return (a, FRAME_WINDOW), (b, FRAME_WINDOW)

    results.append(one("multiprocessing.Pipe (send_bytes/recv_bytes_into)", "frames_pipe", pipe_args))
    results.append(one("multiprocessing.Queue (maxsize 2)", "frames_mp_queue",
                       lambda i: ((CTX.Queue(maxsize=2), FRAME_WINDOW),)))
    if peers.have_module("posix_ipc"):
        results.append(one("shared_memory + 2 posix_ipc semaphores", "frames_shm_semaphores",
                           lambda i: ((f"{TAG}_fss{i}", None, FRAME_WINDOW),)))
    else:
        results.append(one("shared_memory + 2 multiprocessing semaphores", "frames_shm_semaphores",
                           lambda i: ((f"{TAG}_fss{i}", (CTX.Semaphore(1), CTX.Semaphore(0)), FRAME_WINDOW),),
                           note="posix_ipc not installed: multiprocessing semaphores used"))
    why = peer_status("zmq")
    if why:
        results.append(unavailable(sc, case, "pyzmq PUSH/PULL ipc:// zero-copy", why))
    else:
        results.append(one("pyzmq PUSH/PULL ipc:// zero-copy", "frames_zmq",
                           lambda i: ((f"ipc://{tempfile.gettempdir()}/{TAG}_fz{i}", FRAME_WINDOW),)))
    why = peer_status("iceoryx2")
    if why:
        results.append(unavailable(sc, case, "iceoryx2 pub/sub, 24 MB payload", why))
    else:
        results.append(one("iceoryx2 pub/sub, 24 MB payload", "frames_iceoryx2",
                           lambda i: ((f"{TAG}/f{i}", FRAME_WINDOW),), lossy=True,
                           note="1 copy per frame: the subscriber reads the sample in place"))
    _fill_ratios(results, floor, ours if ours["status"] == "ok" else db, lower_is_better=False)
    if ours["status"] == "ok" and db["status"] == "ok":
        for r in results:
            if not r["ours"] and not r["floor"] and r["status"] == "ok":
                # "ours x" compares against the better of our two classes
                r["vs_ours"] = max(ours["value"], db["value"]) / r["value"]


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
            peers_here = [p for p in rs if not p["ours"] and not p["floor"] and p["case"] == r["case"]
                          and p["status"] == "ok"]
            behind = [p["impl"] for p in peers_here if p["vs_ours"] is not None and p["vs_ours"] < 1.0]
            ahead = "ahead of every peer" if not behind else "behind " + ", ".join(behind)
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
    if unit in ("records/s",):
        return f"{value:,.0f}"
    if unit == "frames/s":
        return f"{value:.1f}"
    return f"{value:.0f}"


def table_rows():
    out = []
    for r in rows:
        out.append([
            r["scenario"], r["case"], r["impl"],
            f"{_fmt(r['value'], r['unit'])} {r['unit']}".strip() if r["status"] == "ok" else "-",
            f"{r['floor_ratio']:.2f}" if r["floor_ratio"] is not None else "-",
            f"{r['vs_ours']:.2f}" if r["vs_ours"] is not None else "-",
            "; ".join(x for x in (r["extra"], r["note"]) if x),
        ])
    return out


HEADER = ["scenario", "case", "implementation", "median", "x floor", "ours x", "notes"]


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
    }


def write_results(info: dict, goal_lines: list[str]) -> None:
    RESULTS.mkdir(exist_ok=True)
    (RESULTS / "peers.json").write_text(json.dumps({"machine": info, "rows": rows, "goals": goal_lines},
                                                   indent=2) + "\n")
    md = [
        "# velmora against the alternatives",
        "",
        f"Machine: {info['cpu_model']}, {info['cores']} cores; Python {info['python']}, "
        f"Linux {info['kernel']}; {info['date']}.",
        "",
        "Medians; `x floor` is the row's cost over the scenario's floor (for rates: floor rate over the row's "
        "rate), `ours x` how many times ours is ahead of that peer (below 1: the peer is ahead). "
        "How to read each scenario: bench/README.md.",
        "",
        "| " + " | ".join(HEADER) + " |",
        "|" + "---|" * len(HEADER),
    ]
    for tr in table_rows():
        md.append("| " + " | ".join(c.replace("|", "/") for c in tr) + " |")
    md += ["", "## Goals", ""] + [f"- {g}" for g in goal_lines] + [""]
    (RESULTS / "peers.md").write_text("\n".join(md))
    chart(RESULTS / "peers.png", info)


def chart(path: pathlib.Path, info: dict) -> None:
    try:
        import matplotlib

        matplotlib.use("Agg")
        import matplotlib.pyplot as plt
    except ImportError:
        print("bench_peers: matplotlib not installed, no chart")
        return
    scenarios = list(dict.fromkeys(r["scenario"] for r in rows))
    fig, axes = plt.subplots(len(scenarios), 1, figsize=(10, 2.2 + 0.42 * len(rows)),
                             gridspec_kw={"height_ratios": [max(1, sum(r["scenario"] == s for r in rows))
                                                            for s in scenarios]})
    for ax, sc in zip(axes, scenarios):
        rs = [r for r in rows if r["scenario"] == sc and not r["floor"]]
        labels = [(f"{r['case']}: " if sc.startswith("1") else "") + r["impl"] for r in rs]
        vals = [r["floor_ratio"] if r["floor_ratio"] is not None else 0 for r in rs]
        colors = ["#1f77b4" if r["ours"] else "#aaaaaa" for r in rs]
        y = range(len(rs))
        ax.barh(y, vals, color=colors)
        ax.set_yticks(list(y), labels, fontsize=7)
        ax.invert_yaxis()
        ax.set_xscale("log")
        ax.axvline(1.0, color="black", lw=0.8)
        for yi, r, val in zip(y, rs, vals):
            text = f"{val:.2f}x" if r["status"] == "ok" else r["note"][:60]
            ax.text(max(val, 1.0) * 1.05, yi, text, va="center", fontsize=7)
        ax.set_title(f"{sc}: x floor (lower is better; blue = ours)", fontsize=9)
    fig.suptitle(f"velmora vs alternatives — {info['cpu_model']}, {info['cores']} cores", fontsize=10)
    fig.tight_layout(rect=(0, 0, 1, 0.98))
    fig.savefig(path, dpi=110)
    plt.close(fig)


def main() -> None:
    t0 = time.monotonic()
    for step in (scenario_latest, scenario_latency, scenario_stream, scenario_frames):
        try:
            step()
        except Exception as exc:
            unavailable(step.__name__.removeprefix("scenario_"), "all", "scenario", f"failed: {exc}")
    info = machine()
    goal_lines = goals()
    print_table(f"velmora against the alternatives ({info['cpu_model']}, {info['cores']} cores; "
                f"'x floor' = cost over floor, 'ours x' > 1 = ours ahead)", HEADER, table_rows())
    print("\ngoals:")
    for g in goal_lines:
        print(f"  {g}")
    write_results(info, goal_lines)
    print(f"\nresults in {RESULTS.relative_to(HERE.parent)}/peers.{{md,json,png}} "
          f"({time.monotonic() - t0:.0f} s)")


if __name__ == "__main__":
    main()
