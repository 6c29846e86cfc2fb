"""Producers and consumers killed at random moments: the survivor learns that its peer
closed the channel, then its wait for a new peer ends with Ctrl-C.

Arguments: NAME KILLS SECONDS SEED. Every round uses names of its own.
"""

import os
import time

import pixelswap
from tests.children.frames import frame, whole
from tests.children.supervisor import Supervisor, interrupt_in, kill, reap, report, storing_frames, victim

INTERRUPT_AFTER = 0.25


def interrupted(step):
    """Runs step() until it learns that its peer is gone, then until it blocks for good
    waiting for a new one; Ctrl-C must end that wait. True if it did."""
    helper = interrupt_in(INTERRUPT_AFTER)
    try:
        try:
            while True:
                step()
        except RuntimeError as e:
            assert "the other side closed the channel" in str(e), e
            while True:
                step()
    except KeyboardInterrupt:
        return True
    finally:
        reap(helper)


def kill_the_producer(run, pair, pc):
    """The survivor consumes whole frames in order, then its wait ends with Ctrl-C."""
    pid = victim(storing_frames(lambda: pixelswap.ProducerConsumer(pair)))
    got = []

    def take():
        image = pc.load()
        got.append((image.frame_number, whole(image.frame_number, image.timestamp, image.get_data())))

    until = time.monotonic() + run.rng.uniform(0, 0.15)
    while time.monotonic() < until:
        take()
    kill(pid, 0)
    # At most the frame the producer finished is still pending; then the load learns
    # that the producer is gone and waits for one that will never come.
    assert interrupted(take)
    assert got == [(k, True) for k in range(1, len(got) + 1)], got
    return len(got)


def kill_the_consumer(run, pair, pc):
    """The dead consumer saw whole frames in order; the producer's wait ends with Ctrl-C."""
    report_rd, report_wr = os.pipe()

    def consumer(ready):
        c = pixelswap.ProducerConsumer(pair)
        ready()
        while True:
            image = c.load()
            ok = whole(image.frame_number, image.timestamp, image.get_data())
            os.write(report_wr, b"%d %d\n" % (image.frame_number, ok))

    pid = victim(consumer)
    os.close(report_wr)
    sent = 0

    def give():
        nonlocal sent
        sent += 1
        pc.store(frame(sent))

    until = time.monotonic() + run.rng.uniform(0, 0.15)
    while time.monotonic() < until:
        give()
    kill(pid, 0)
    # A frame the dead consumer was copying is lost and its slot freed; the frame it
    # never took stays in the slot, and the producer learns that the consumer is gone.
    assert interrupted(give)
    with os.fdopen(report_rd, "rb") as f:
        got = [tuple(map(int, line.split())) for line in f.read().splitlines()]
    assert got == [(k, 1) for k in range(1, len(got) + 1)], got
    return len(got)


def main():
    run = Supervisor()
    t = dict(kills=0, producers_killed=0, consumers_killed=0, frames_checked=0, interrupted=0)
    while run.more(t["kills"]):
        pair = f"{run.name}_{t['kills']}"
        pc = pixelswap.ProducerConsumer(pair)
        if t["kills"] % 2 == 0:
            t["frames_checked"] += kill_the_producer(run, pair, pc)
            t["producers_killed"] += 1
        else:
            t["frames_checked"] += kill_the_consumer(run, pair, pc)
            t["consumers_killed"] += 1
        t["interrupted"] += 1
        t["kills"] += 1
        del pc
    report(t)


if __name__ == "__main__":
    main()
