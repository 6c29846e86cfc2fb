"""Double buffer writers and swappers killed at random moments, most of them holding
the lock word.

Arguments: NAME KILLS SECONDS SEED. Store victims copy frames back to back, so most die
holding the lock word in `store`; swap victims loop over load() + wait(), so most die
holding it in a swap copy. Every view after a kill must be a whole frame and arrive in
time. A store marks the segment file while it copies; where /dev/shm keeps no extended
attributes that mark is lost, and a view after a store cut short may show the part-new,
part-old frame (counted as torn_after_dead_store).
"""

import errno
import mmap
import os
import time

import pixelswap
from tests.children.frames import frame, whole
from tests.children.supervisor import Supervisor, kill, report, storing_frames, victim

LIVENESS_S = 2.0
HELD = b"\x01\x00\x00\x00"


def partial_store_mark_missing(name):
    """Why a store cut short cannot be told from a whole one here, or None if it can."""
    probe = f"/dev/shm/{name}_mark_probe"
    with open(probe, "wb"):
        pass
    try:
        os.setxattr(probe, "user.velmora.partial_store", b"1")
    except OSError as e:
        if e.errno in (errno.ENOTSUP, errno.EPERM, errno.EACCES):
            return f"/dev/shm keeps no user extended attributes ({os.strerror(e.errno)})"
        raise
    finally:
        os.unlink(probe)
    return None


def swapper(name):
    def body(ready):
        b = pixelswap.DoubleBufferShm(name)
        first = True
        while True:
            b.load()
            b.wait()
            if first:
                ready()
                first = False

    return body


def main():
    run = Supervisor()
    name = run.name
    mark_missing = partial_store_mark_missing(name)
    writer = pixelswap.DoubleBufferShm(name)
    viewer = pixelswap.DoubleBufferShm(name)
    lock_file = open("/dev/shm/" + name + "_lock", "r+b")
    lock = mmap.mmap(lock_file.fileno(), 4)

    def view():
        snapshot = viewer.load()
        viewer.wait()
        return snapshot.frame_number(), snapshot.timestamp(), snapshot.get_data()

    t = dict(
        kills=0,
        kills_in_store=0,
        kills_in_swap=0,
        held_at_death=0,
        frames_checked=0,
        torn_after_dead_store=0,
        slowest_s=0.0,
        mark_missing=mark_missing,
    )
    k = 0
    while run.more(t["kills"]):
        in_store = t["kills"] % 2 == 0
        if in_store:
            start = 1_000_000 * (t["kills"] + 1)
            pid = victim(storing_frames(lambda: pixelswap.DoubleBufferShm(name), start))
        else:
            pid = victim(swapper(name))
        kill(pid, run.rng.uniform(0, 0.05))
        t["kills"] += 1
        t["kills_in_store" if in_store else "kills_in_swap"] += 1
        held = lock[:4] == HELD
        t["held_at_death"] += held

        start = time.monotonic()
        got = view()
        took = time.monotonic() - start
        if not whole(*got):
            # Without the mark, a store cut short leaves a partly copied frame in the
            # segment and the next swap copies it as it is; only a dead store can.
            assert mark_missing and in_store and held, (in_store, held, got[:2])
            t["torn_after_dead_store"] += 1
        t["frames_checked"] += 1

        k += 1
        start = time.monotonic()
        writer.store(frame(k))
        got = view()
        took = max(took, time.monotonic() - start)
        assert got[0] == k and whole(*got), got[:2]
        t["frames_checked"] += 1
        t["slowest_s"] = max(t["slowest_s"], round(took, 3))
        assert took < LIVENESS_S, took
    lock.close()
    lock_file.close()
    report(t)


if __name__ == "__main__":
    main()
