"""One double buffer writer or viewer of the stress test.

`writer NAME SECONDS` stores frames 1, 2, ... back to back and prints the last number;
`reader NAME` views frames, checking each is whole and none goes back, until told to
stop.
"""

import json
import sys
import time

import pixelswap
from tests.children.frames import frame, whole
from tests.children.stopping import final_count, ready, stop_requested


def writer(name, seconds):
    buffer = pixelswap.DoubleBufferShm(name)
    k = 0
    end = time.monotonic() + float(seconds)
    while time.monotonic() < end:
        k += 1
        buffer.store(frame(k))
    print(k)


def reader(name):
    buffer = pixelswap.DoubleBufferShm(name)
    ready()
    t = dict(frames=0, distinct=0)
    last = 0
    while not stop_requested():
        snapshot = buffer.load()
        buffer.wait()
        k = snapshot.frame_number()
        assert whole(k, snapshot.timestamp(), snapshot.get_data(), full=t["frames"] % 8 == 0), k
        assert k >= last, (k, last)
        t["distinct"] += k != last
        last = k
        t["frames"] += 1
    k = final_count()
    snapshot = buffer.load()
    buffer.wait()
    assert snapshot.frame_number() == k and whole(k, snapshot.timestamp(), snapshot.get_data()), k
    print(json.dumps(t))


if __name__ == "__main__":
    dict(writer=writer, reader=reader)[sys.argv[1]](*sys.argv[2:])
