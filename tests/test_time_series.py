import gc
import mmap
import struct

import pytest

import velmora_py as v

from childproc import run


def sample(ts: int) -> v.StampedF64:
    s = v.StampedF64()
    s.timestamp_ns = ts
    s.sequence = ts // 10
    s.data = ts / 10
    return s


def ts_of(s):
    return None if s is None else s.timestamp_ns


def pair_of(p):
    return None if p is None else (p.before.timestamp_ns, p.after.timestamp_ns, p.alpha)


@pytest.fixture
def series(shm_name):
    """A time series opened before its writer, and a function that fills the buffer."""
    ts = v.TimeSeriesStampedF64(shm_name)
    writer = v.CyclicBufferWriterStampedF64(shm_name)

    def fill(*timestamps):
        for t in timestamps:
            writer.insert(sample(t))
        return ts

    fill.series = ts
    fill.writer = writer
    return fill


def test_empty_segment(series):
    ts = series()
    assert ts.find_closest(0) is None
    assert ts.find_closest(123, 10**9) is None
    assert ts.find_interpolation_pair(0) is None
    assert ts.get_latest_if_fresh(0) is None
    latest = ts.get_latest()
    assert (latest.timestamp_ns, latest.sequence, latest.data) == (0, 0, 0.0)
    assert ts.available() == ts.total_writes() == 0
    assert ts.capacity == v.TimeSeriesStampedF64.capacity == 64


@pytest.mark.parametrize(
    "call, expected",
    [
        (lambda ts: ts.find_closest(150), 100),
        (lambda ts: ts.find_closest(150, 49), None),
        (lambda ts: ts.find_closest(150, 50), 100),
        (lambda ts: ts.find_closest(50), 100),
        (lambda ts: ts.find_closest(100, 0), 100),
        (lambda ts: ts.get_latest_if_fresh(100), 100),
        (lambda ts: ts.get_latest_if_fresh(101), None),
        (lambda ts: ts.find_interpolation_pair(100), None),
    ],
)
def test_one_sample(series, call, expected):
    assert ts_of(call(series(100))) == expected


@pytest.mark.parametrize(
    "target, max_distance, expected",
    [
        (200, None, 200),
        (250, None, 300),  # 200 is not strictly closer than the newest
        (150, None, 100),  # 200 is not strictly closer than the oldest
        (149, None, 100),
        (151, None, 200),
        (249, None, 200),
        (251, None, 300),
        (0, None, 100),
        (2**64 - 1, None, 300),
        (1000, 0, None),
        (300, 0, 300),
        (260, 40, 300),
        (260, 39, None),
        (40, 60, 100),
        (40, 59, None),
    ],
)
def test_find_closest_100_200_300(series, target, max_distance, expected):
    ts = series(100, 200, 300)
    assert ts_of(ts.find_closest(target, max_distance)) == expected
    if max_distance is None:
        assert ts_of(ts.find_closest(target)) == expected
        assert ts_of(ts.find_closest(target_timestamp_ns=target, max_distance_ns=None)) == expected


@pytest.mark.parametrize(
    "target, expected",
    [
        (250, (200, 300, 0.5)),
        (125, (100, 200, 0.25)),
        (200, (200, 300, 0.0)),
        (300, (300, 300, 0.0)),
        (100, (100, 100, 0.0)),
        (299, (200, 300, 0.99)),
        (50, None),
        (350, None),
        (99, None),
        (301, None),
    ],
)
def test_find_interpolation_pair_100_200_300(series, target, expected):
    got = pair_of(series(100, 200, 300).find_interpolation_pair(target))
    if expected is None:
        assert got is None
    else:
        assert got[:2] == expected[:2]
        assert got[2] == pytest.approx(expected[2])


def test_get_latest_if_fresh_100_200_300(series):
    ts = series(100, 200, 300)
    assert ts_of(ts.get_latest_if_fresh(300)) == 300
    assert ts_of(ts.get_latest_if_fresh(0)) == 300
    assert ts.get_latest_if_fresh(301) is None
    assert ts_of(ts.get_latest()) == 300


def test_equal_timestamps(series):
    ts = series(100, 200, 200, 300)
    assert ts_of(ts.find_closest(200)) == 200
    assert pair_of(ts.find_interpolation_pair(200))[0] == 200
    assert pair_of(series(300).find_interpolation_pair(300)) == (300, 300, 0.0)


def brute_closest(window, target):
    # Newest first, ties keep the newer one; the test targets below have no ties.
    return min(reversed(window), key=lambda t: abs(t - target))


def brute_pair(window, target):
    """The bracketing pair; an exact interior match pairs with the next newer sample."""
    if not window[0] <= target <= window[-1]:
        return None
    if target in (window[0], window[-1]):
        return target, target, 0.0
    before = max(t for t in window if t <= target)
    after = min(t for t in window if t > target)
    return before, after, (target - before) / (after - before)


def test_only_the_newest_64_are_searched(series):
    stamps = [10 * k for k in range(1, 101)]
    ts = series(*stamps)
    window = stamps[-64:]
    assert ts.available() == 64 and ts.total_writes() == 100
    assert ts_of(ts.find_closest(0)) == window[0]
    assert ts.find_closest(0, window[0] - 1) is None
    assert ts.find_interpolation_pair(window[0] - 1) is None
    assert pair_of(ts.find_interpolation_pair(window[0])) == (window[0], window[0], 0.0)

    for target in range(window[0] - 50, window[-1] + 50, 7):
        if target % 10 != 5:
            assert ts_of(ts.find_closest(target)) == brute_closest(window, target), target
        got = pair_of(ts.find_interpolation_pair(target))
        want = brute_pair(window, target)
        if want is None:
            assert got is None, target
        else:
            assert got[:2] == want[:2], target
            assert got[2] == pytest.approx(want[2]), target


def test_pair_members_refer_to_the_pair(series):
    pair = series(100, 200, 300).find_interpolation_pair(250)
    before = pair.before
    before.data = -1.0
    assert pair.before.data == -1.0
    del pair
    gc.collect()
    assert before.timestamp_ns == 200 and before.data == -1.0

    pair = series.series.find_interpolation_pair(250)
    with pytest.raises(AttributeError):
        pair.alpha = 0.25
    with pytest.raises(AttributeError):
        pair.before = v.StampedF64()
    with pytest.raises(TypeError):
        v.InterpPairStampedF64()


@pytest.mark.parametrize(
    "call",
    [
        lambda ts: ts.find_closest(-1),
        lambda ts: ts.find_closest(0, -1),
        lambda ts: ts.find_closest(2**64),
        lambda ts: ts.find_closest(1.5),
        lambda ts: ts.find_interpolation_pair(-1),
        lambda ts: ts.get_latest_if_fresh(-1),
    ],
)
def test_refused_arguments(series, call):
    with pytest.raises(TypeError):
        call(series(100))


def test_lookups_over_a_stuck_slot_finish(series, shm_name):
    """A slot left odd by a dead writer fails its probes; the lookups fall back to a
    scan of the other samples or report nothing, and never wait."""
    series(100, 200, 300)
    with open(f"/dev/shm/{shm_name}", "r+b") as f, mmap.mmap(f.fileno(), 2056) as m:
        (word,) = struct.unpack_from("<I", m, 8 + 32 * 1)  # the sample 200
        struct.pack_into("<I", m, 8 + 32 * 1, word + 1)
    out = run(
        """
        import sys, velmora_py as v
        ts = v.TimeSeriesStampedF64(sys.argv[1])
        def t(s): return None if s is None else s.timestamp_ns
        p = ts.find_interpolation_pair(250)
        print(t(ts.find_closest(210)), t(ts.find_closest(190, 5)),
              t(ts.find_closest(300)), t(ts.get_latest_if_fresh(300)),
              None if p is None else (t(p.before), t(p.after), p.alpha))
        """,
        shm_name,
        timeout=30,
    )
    assert out.split(" ", 4) == ["300", "None", "300", "300", "(100, 300, 0.75)\n"]


# A writer in another process inserting back to back: sample k has key BASE + STEP * k.
FULL_SPEED_WRITER = """
import sys, velmora_py as v
w = v.CyclicBufferWriterStampedF64(sys.argv[1])
r = v.StampedF64()
k = 0
print("ready", flush=True)
while not (k & 0xFFF == 0 and v.shm_exists(sys.argv[1] + "_stop")):
    r.timestamp_ns = 1_000_000_000 + 1000 * k
    r.sequence = k
    r.data = k * 0.5
    w.insert(r)
    k += 1
"""
BASE, STEP = 1_000_000_000, 1000


def whole(s) -> bool:
    return s.timestamp_ns == BASE + STEP * s.sequence and s.data == s.sequence * 0.5


@pytest.mark.parametrize(
    "lookups", [pytest.param(150_000, id="short"), pytest.param(2_000_000, id="soak", marks=pytest.mark.soak)]
)
def test_lookups_against_a_full_speed_writer_are_never_wrong(shm_name, lookups):
    """Every target whose bracketing samples stay held during the call gets exactly
    them from both lookups; answers for targets that slid out are still right."""
    from childproc import read_line, spawn

    writer = spawn(FULL_SPEED_WRITER, shm_name)
    series = v.TimeSeriesStampedF64(shm_name)
    try:
        assert read_line(writer) == "ready"
        while series.total_writes() < 200:
            pass
        required = wrong = inside_missed = 0
        for i in range(lookups):
            w0 = series.total_writes()
            k = w0 - 3 - (i * 7) % 59  # 2 to 60 samples behind the newest
            offset = (i * 331) % STEP  # exact keys, near either neighbour, midway
            target = BASE + STEP * k + offset
            pair = series.find_interpolation_pair(target)
            closest = series.find_closest(target)
            w1 = series.total_writes()
            if pair is not None:
                b, a = pair.before, pair.after
                if not (
                    whole(b)
                    and whole(a)
                    and b.timestamp_ns <= target <= a.timestamp_ns
                    and a.sequence - b.sequence <= 1
                    and 0.0 <= pair.alpha <= 1.0
                ):
                    wrong += 1
            # Samples k and k + 1 were held throughout unless k became the oldest slot
            # (which the writer may be overwriting) before the calls ended.
            held = k >= w1 - 63
            if closest is not None:
                if not whole(closest):
                    wrong += 1
                elif held and abs(closest.timestamp_ns - target) != min(offset, STEP - offset):
                    wrong += 1
                elif not held and not k <= closest.sequence < w1:
                    wrong += 1  # slid out: the oldest held sample is the closest
            if held:
                required += 1
                inside_missed += (pair is None) + (closest is None)
        assert wrong == 0
        assert inside_missed == 0, f"{inside_missed} lookups of {required} found nothing"
        assert required > lookups // 2
    finally:
        open(f"/dev/shm/{shm_name}_stop", "w").close()
        writer.wait(timeout=30)
