"""One producer or consumer of the stress test.

`producer NAME SECONDS CONSUMERS` says "ready", waits for a line, stores frames 1, 2, ...
for SECONDS, then one frame 0 per consumer (frame 0 tells a consumer to stop), and prints
the last number. `consumer NAME` says "ready", takes frames until frame 0 and prints the
numbers it took as JSON. Both stay attached until their standard input closes, so no
side removes the names while another still uses them.
"""

import json
import sys
import time

import pixelswap
from tests.children.frames import frame, whole
from tests.children.stopping import ready


def producer(name, seconds, consumers):
    pc = pixelswap.ProducerConsumer(name)
    ready()
    sys.stdin.readline()
    k = 0
    end = time.monotonic() + float(seconds)
    while time.monotonic() < end:
        k += 1
        pc.store(frame(k))
    for _ in range(int(consumers)):
        pc.store(frame(0))
    print(k, flush=True)
    sys.stdin.read()


def consumer(name):
    pc = pixelswap.ProducerConsumer(name)
    ready()
    received = []
    while True:
        image = pc.load()
        k = image.frame_number
        assert whole(k, image.timestamp, image.get_data(), full=len(received) % 8 == 0), k
        if k == 0:
            break
        received.append(k)
    print(json.dumps(received), flush=True)
    sys.stdin.read()


if __name__ == "__main__":
    dict(producer=producer, consumer=consumer)[sys.argv[1]](*sys.argv[2:])
