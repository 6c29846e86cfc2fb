"""Properties of the lookups over any sorted history, checked by Hypothesis."""

import itertools
import uuid

from hypothesis import HealthCheck, given, settings
from hypothesis import strategies as st

import velmora_py as v

CAPACITY = v.TimeSeriesStampedF64.capacity

# Non-decreasing timestamps, duplicates included, sometimes more than the ring holds.
sorted_stamps = st.lists(st.integers(min_value=0, max_value=10_000), min_size=1, max_size=CAPACITY + 20).map(
    lambda steps: list(itertools.accumulate(steps))
)

SETTINGS = settings(max_examples=300, deadline=None, suppress_health_check=[HealthCheck.too_slow])


def fill(stamps):
    name = f"vt_prop_{uuid.uuid4().hex}"
    writer = v.CyclicBufferWriterStampedF64(name)
    series = v.TimeSeriesStampedF64(name)
    sample = v.StampedF64()
    for i, ts in enumerate(stamps):
        sample.timestamp_ns, sample.sequence, sample.data = ts, i, float(i)
        writer.insert(sample)
    del writer  # removes the name; the series keeps its mapping
    return series, stamps[-CAPACITY:]


@SETTINGS
@given(
    sorted_stamps,
    st.integers(min_value=0, max_value=2_000_000),
    st.none() | st.integers(min_value=0, max_value=50_000),
)
def test_find_closest_returns_a_sample_at_least_distance(stamps, target, limit):
    series, held = fill(stamps)
    best = min(abs(target - ts) for ts in held)
    found = series.find_closest(target, limit)
    if limit is not None and best > limit:
        assert found is None
        return
    assert found is not None
    assert abs(target - found.timestamp_ns) == best
    assert stamps[found.sequence] == found.timestamp_ns  # a real stored sample
    assert found.sequence >= len(stamps) - CAPACITY


@SETTINGS
@given(sorted_stamps, st.integers(min_value=0, max_value=2_000_000))
def test_find_interpolation_pair_brackets_the_target(stamps, target):
    series, held = fill(stamps)
    pair = series.find_interpolation_pair(target)
    if len(held) < 2 or not held[0] <= target <= held[-1]:
        assert pair is None
        return
    assert pair is not None
    before, after = pair.before.timestamp_ns, pair.after.timestamp_ns
    assert before <= target <= after
    assert 0.0 <= pair.alpha <= 1.0
    assert not any(before < ts < after for ts in held)  # neighbours, not just any bracket
    if after != before:
        assert pair.alpha == (target - before) / (after - before)
    for sample in (pair.before, pair.after):
        assert sample.sequence >= len(stamps) - CAPACITY
        assert stamps[sample.sequence] == sample.timestamp_ns
