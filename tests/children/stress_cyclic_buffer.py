"""One cyclic buffer writer or reader of the stress test.

`writer NAME SECONDS` inserts records as fast as it can and prints how many; insert k
carries (10k + 10, k, k + 0.5). `reader NAME` reads and looks up records, checking each,
until told to stop.
"""

import json
import sys
import time

import velmora_py as v
from tests.children.stopping import final_count, ready, stop_requested


def consistent(x):
    return x.timestamp_ns == 10 * x.sequence + 10 and x.data == x.sequence + 0.5


def writer(name, seconds):
    w = v.CyclicBufferWriterStampedF64(name)
    s = v.StampedF64()
    k = 0
    end = time.monotonic() + float(seconds)
    while time.monotonic() < end:
        for _ in range(256):
            s.timestamp_ns, s.sequence, s.data = 10 * k + 10, k, k + 0.5
            w.insert(s)
            k += 1
    assert w.total_writes() == k
    print(k)


def reader(name):
    reader = v.CyclicBufferReaderStampedF64(name)
    series = v.TimeSeriesStampedF64(name)
    ready()
    t = dict(reads=0, lookups=0, found=0)
    last = 0
    while not stop_requested():
        for _ in range(50):
            before = reader.total_writes()
            latest = reader.get_latest()
            if before == 0 and latest.timestamp_ns == 0:
                assert (latest.sequence, latest.data) == (0, 0.0), latest
                continue
            assert consistent(latest), latest
            assert latest.sequence >= last
            last = latest.sequence
            for i in (0, 1, 31, 63):
                x = reader.get(i) if i < reader.available() else reader.try_get(i)
                assert x is None or consistent(x), (i, x)
                t["reads"] += 1
            target = 10 * max(last - 30, 0) + 15
            c = series.find_closest(target)
            p = series.find_interpolation_pair(target)
            f = series.get_latest_if_fresh(10 * last)
            for x in (c, f) + ((p.before, p.after) if p else ()):
                assert x is None or consistent(x), x
            if p is not None:
                assert p.before.timestamp_ns <= target <= p.after.timestamp_ns, (target, p)
                assert 0.0 <= p.alpha <= 1.0
            t["lookups"] += 3
            t["found"] += (c is not None) + (p is not None) + (f is not None)
    k = final_count()
    assert reader.total_writes() == series.total_writes() == k
    assert reader.available() == min(k, 64)
    for i in range(min(k, 64)):
        x = reader.get(i)
        assert consistent(x) and x.sequence == k - 1 - i, (i, x)
        key = 10 * x.sequence + 10
        assert series.find_closest(key).timestamp_ns == key
        if i + 1 < min(k, 64):
            p = series.find_interpolation_pair(key - 5)
            assert (p.before.timestamp_ns, p.after.timestamp_ns, p.alpha) == (key - 10, key, 0.5)
    print(json.dumps(t))


if __name__ == "__main__":
    dict(writer=writer, reader=reader)[sys.argv[1]](*sys.argv[2:])
