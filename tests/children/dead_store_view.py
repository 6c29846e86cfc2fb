"""A view right after a writer died in the middle of a store shows a whole frame.

Arguments: NAME KILLS SECONDS SEED (only NAME and SEED matter: victims are killed until
one dies holding the lock word in a store). Prints {"skipped": reason} instead where
/dev/shm keeps no extended attributes, so a store cut short cannot be told apart.
"""

import mmap

import pixelswap
from tests.children.dying_double_buffer import HELD, partial_store_mark_missing
from tests.children.frames import whole
from tests.children.supervisor import Supervisor, kill, report, storing_frames, victim


def main():
    run = Supervisor()
    name = run.name
    mark_missing = partial_store_mark_missing(name)
    if mark_missing:
        report(dict(skipped=mark_missing))
        return
    viewer = pixelswap.DoubleBufferShm(name)
    lock_file = open("/dev/shm/" + name + "_lock", "r+b")
    lock = mmap.mmap(lock_file.fileno(), 4)
    for attempt in range(10):
        pid = victim(storing_frames(lambda: pixelswap.DoubleBufferShm(name)))
        kill(pid, run.rng.uniform(0.01, 0.05))
        if lock[:4] == HELD:
            break
    else:
        raise SystemExit("the writer was never killed in the middle of a store")
    snapshot = viewer.load()
    viewer.wait()
    k = snapshot.frame_number()
    assert whole(k, snapshot.timestamp(), snapshot.get_data()), f"frame {k} is torn"
    lock.close()
    lock_file.close()
    report(dict(kills=attempt + 1))


if __name__ == "__main__":
    main()
