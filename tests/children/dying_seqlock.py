"""Seqlock writers killed at random moments, some in the middle of a store.

Arguments: NAME KILLS SECONDS SEED. The writer stores records (k, 3k, -k): any mix of
two stores breaks the relation.
"""

import velmora_py as v
from tests.children.supervisor import Supervisor, kill, report, victim


def consistent(x):
    return x.sequence == 3 * x.timestamp_ns and x.data == -float(x.timestamp_ns)


def writer_from(name, start):
    def body(ready):
        w = v.SeqlockWriterStampedF64(name)
        s = v.StampedF64()
        k = start
        while True:
            k += 1
            s.timestamp_ns, s.sequence, s.data = k, 3 * k, -float(k)
            w.store(s)
            if k == start + 1:
                ready()

    return body


def main():
    run = Supervisor()
    reader = v.SeqlockReaderStampedF64(run.name)
    t = dict(kills=0, left_odd=0, errors_checked=0, repaired=0, loads=0)
    last = 0
    left_odd = False
    while run.more(t["kills"]):
        pid = victim(writer_from(run.name, last))
        if left_odd:
            # The new writer has stored over the dead one's half-written value.
            x = reader.load()
            assert consistent(x) and x.timestamp_ns > last, x
            t["repaired"] += 1
        if t["kills"] % 2:
            run.kill_when(pid, lambda: reader.sequence() % 2 == 1)
        else:
            kill(pid, run.rng.uniform(0, 0.01))
        t["kills"] += 1
        left_odd = reader.sequence() % 2 == 1
        if left_odd:
            t["left_odd"] += 1
            if t["errors_checked"] < 3:
                elapsed = run.expect_runtime_error(reader.load, "seqlock read")
                assert 0.9 <= elapsed < 10, elapsed
                t["errors_checked"] += 1
            continue
        x = reader.load()
        t["loads"] += 1
        assert consistent(x), x
        assert x.timestamp_ns >= last, (x, last)
        last = x.timestamp_ns
    report(t)


if __name__ == "__main__":
    main()
