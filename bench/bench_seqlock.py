"""Per-call cost of the seqlock cells against two floors measured in the same run:
the crossing into the module (monotonic_now_ns) and one system call (os.getppid)."""

import functools
import os

import velmora_py as v

from common import crossing_floor_ns, per_call_ns, print_table, syscall_floor_ns


def main() -> None:
    name = f"velmora_bench_seqlock_{os.getpid()}"
    w64, r64 = v.SeqlockWriterF64(name), v.SeqlockReaderF64(name)
    ws, rs = v.SeqlockWriterStampedF64(name + "_s"), v.SeqlockReaderStampedF64(name + "_s")
    record = v.stamp_f64(1.0, 1)
    w64.store(1.0)
    ws.store(record)

    crossing = crossing_floor_ns()
    syscall = syscall_floor_ns()
    rows = [
        ("SeqlockReaderF64.load", per_call_ns(r64.load), "crossing", 1.2),
        ("SeqlockReaderStampedF64.load", per_call_ns(rs.load), "crossing", 2.0),
        ("SeqlockWriterF64.store", per_call_ns(functools.partial(w64.store, 1.0)), "syscall", 1.3),
        ("SeqlockWriterStampedF64.store", per_call_ns(functools.partial(ws.store, record)), "syscall", 1.3),
    ]
    floors = {"crossing": crossing, "syscall": syscall}
    print_table(
        f"seqlock cells (floors: crossing {crossing:.0f} ns, syscall {syscall:.0f} ns)",
        ["operation", "ns/call", "floor", "ratio", "goal"],
        [(op, ns, f, ns / floors[f], f"<= {goal}") for op, ns, f, goal in rows],
    )


if __name__ == "__main__":
    main()
