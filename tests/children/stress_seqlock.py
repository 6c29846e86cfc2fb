"""One seqlock writer or reader of the stress test.

`writer NAME SECONDS` stores records (k, 3k, -k) and the value k in a second cell as fast
as it can and prints the last k; `reader NAME` checks every load until told to stop.
"""

import json
import sys
import time

import velmora_py as v
from tests.children.stopping import final_count, ready, stop_requested


def writer(name, seconds):
    stamped = v.SeqlockWriterStampedF64(name)
    plain = v.SeqlockWriterF64(name + "_f64")
    s = v.StampedF64()
    k = 0
    end = time.monotonic() + float(seconds)
    while time.monotonic() < end:
        for _ in range(500):
            k += 1
            s.timestamp_ns, s.sequence, s.data = k, 3 * k, -float(k)
            stamped.store(s)
            plain.store(float(k))
    print(k)


def reader(name):
    stamped = v.SeqlockReaderStampedF64(name)
    plain = v.SeqlockReaderF64(name + "_f64")
    ready()
    t = dict(loads=0, distinct=0)
    last = last_plain = 0
    while not stop_requested():
        for _ in range(200):
            x = stamped.load()
            assert x.sequence == 3 * x.timestamp_ns and x.data == -float(x.timestamp_ns), x
            assert x.timestamp_ns >= last, (x, last)
            t["distinct"] += x.timestamp_ns != last
            last = x.timestamp_ns
            p = plain.load()
            assert p >= last_plain and p == int(p), (p, last_plain)
            last_plain = p
            t["loads"] += 2
    k = final_count()
    x = stamped.load()
    assert (x.timestamp_ns, x.sequence, x.data) == (k, 3 * k, -float(k)), (x, k)
    assert stamped.sequence() == plain.sequence() == 2 * k
    assert plain.load() == float(k)
    print(json.dumps(t))


if __name__ == "__main__":
    dict(writer=writer, reader=reader)[sys.argv[1]](*sys.argv[2:])
