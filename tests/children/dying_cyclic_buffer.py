"""Cyclic buffer writers killed at random moments, some in the middle of an insert.

Arguments: NAME KILLS SECONDS SEED. Insert k carries (10k + 10, k, k + 0.5), so a
record names its own insert number.
"""

import mmap
import struct

import velmora_py as v
from tests.children.supervisor import Supervisor, kill, report, victim

N = 64


def record(k):
    s = v.StampedF64()
    s.timestamp_ns, s.sequence, s.data = 10 * k + 10, k, k + 0.5
    return s


def consistent(x):
    return x.timestamp_ns == 10 * x.sequence + 10 and x.data == x.sequence + 0.5


def writer_of(name):
    def body(ready):
        w = v.CyclicBufferWriterStampedF64(name)
        k = w.total_writes()
        first = k
        while True:
            w.insert(record(k))
            if k == first:
                ready()
            k += 1

    return body


def main():
    run = Supervisor()
    reader = v.CyclicBufferReaderStampedF64(run.name)
    series = v.TimeSeriesStampedF64(run.name)
    segment = open("/dev/shm/" + run.name, "r+b")
    words = mmap.mmap(segment.fileno(), 2056)

    def odd_slots():
        return [j for j in range(N) if struct.unpack_from("<I", words, 8 + 32 * j)[0] & 1]

    t = dict(kills=0, left_odd=0, errors_checked=0, repaired=0, records=0, lookups=0, oldest_lapped=0)
    left_odd = False
    while run.more(t["kills"]):
        before = reader.total_writes()
        pid = victim(writer_of(run.name))
        if left_odd:
            # The first insert of the new writer went into the slot left odd.
            latest = reader.get_latest()
            assert consistent(latest) and latest.sequence >= before, latest
            t["repaired"] += 1
        if t["kills"] % 2:
            run.kill_when(pid, lambda: bool(odd_slots()))
        else:
            kill(pid, run.rng.uniform(0, 0.01))
        t["kills"] += 1

        w = reader.total_writes()
        stuck = odd_slots()
        # Only the slot of the insert that was cut short can be odd: it is insert w's.
        assert stuck in ([], [w % N]), (w, stuck)
        left_odd = bool(stuck)
        t["left_odd"] += left_odd
        latest = reader.get_latest()
        assert consistent(latest) and latest.sequence == w - 1, (w, latest)
        n = reader.available()
        # A victim killed after its slot store but before it published the count leaves
        # insert w complete in the oldest slot: a full buffer then shows it one lap ahead.
        oldest_lapped = False
        for i in range(n):
            x = reader.try_get(i, 1000)
            if (w - 1 - i) % N in stuck:
                assert x is None, x
                continue
            assert x is not None and consistent(x), (w, i, x)
            if n == N and i == N - 1 and x.sequence == w:
                oldest_lapped = True
            else:
                assert x.sequence == w - 1 - i, (w, i, x)
            t["records"] += 1
        t["oldest_lapped"] += oldest_lapped
        for i in run.rng.sample(range(max(n - 2, 0)), min(8, max(n - 2, 0))):
            key = 10 * (w - 1 - i) + 10
            c = series.find_closest(key)
            assert c is not None and c.timestamp_ns == key and consistent(c), (key, c)
            # An oldest slot that is stuck or one lap ahead does not hide the samples
            # after it: the pair comes from those.
            p = series.find_interpolation_pair(key - 5)
            assert p is not None and consistent(p.before) and consistent(p.after), p
            assert p.before.timestamp_ns == key - 10 and p.after.timestamp_ns == key, (key, p)
            assert p.alpha == 0.5
            t["lookups"] += 2
        if stuck and t["errors_checked"] < 3:
            elapsed = run.expect_runtime_error(lambda: reader.get(N - 1), "cyclic buffer read")
            assert 0.9 <= elapsed < 10, elapsed
            t["errors_checked"] += 1
    words.close()
    segment.close()
    report(t)


if __name__ == "__main__":
    main()
