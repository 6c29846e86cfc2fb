"""Per-call cost of the cyclic buffer and its time-series lookups from Python.

Goals, as ratios to floors measured in this run: insert within 1.3x the syscall floor
(it ends with one futex wake); get_latest and try_get(0) within 2x the crossing floor;
lookups on a full buffer within 3x the crossing floor.
"""

import os
import uuid
from functools import partial

import velmora_py as v

from common import crossing_floor_ns, per_call_ns, print_table, syscall_floor_ns


def main() -> None:
    name = f"vb_ring_{os.getpid()}_{uuid.uuid4().hex[:8]}"
    writer = v.CyclicBufferWriterStampedF64(name)
    reader = v.CyclicBufferReaderStampedF64(name)
    series = v.TimeSeriesStampedF64(name)
    try:
        record = v.StampedF64()
        for k in range(1, 129):
            record.timestamp_ns = 1000 * k
            record.sequence = k
            record.data = float(k)
            writer.insert(record)
        # Full buffer of keys 65000..128000; the target lies between two samples. The
        # insert case runs last, because it overwrites the buffer with one key.
        target = 1000 * 97 + 300
        assert series.find_interpolation_pair(target) is not None

        crossing = crossing_floor_ns()
        syscall = syscall_floor_ns()
        cases = [
            ("get_latest", reader.get_latest, "crossing", 2.0),
            ("try_get(0)", partial(reader.try_get, 0), "crossing", 2.0),
            ("find_closest", partial(series.find_closest, target), "crossing", 3.0),
            ("find_interpolation_pair", partial(series.find_interpolation_pair, target), "crossing", 3.0),
            ("insert", partial(writer.insert, record), "syscall", 1.3),
        ]
        # partial, not lambda: a Python frame per call would be charged to the operation.
        rows = []
        for label, fn, floor_name, goal in cases:
            ns = per_call_ns(fn)
            floor = syscall if floor_name == "syscall" else crossing
            rows.append(
                [
                    label,
                    ns,
                    floor_name,
                    ns / crossing,
                    ns / syscall,
                    ns / floor,
                    goal,
                    "ok" if ns / floor <= goal else "over",
                ]
            )
        print_table(
            f"cyclic buffer (crossing floor {crossing:.1f} ns, syscall floor {syscall:.1f} ns)",
            ["operation", "ns/call", "goal vs", "x crossing", "x syscall", "x goal floor", "goal", "status"],
            rows,
        )
    finally:
        del series, reader, writer


if __name__ == "__main__":
    main()
