import pytest

import velmora_py as v

U64_MAX = 2**64 - 1
LOW = 1_000_000_000
HIGH = 3_153_600_000_000_000_000


def _mono_msg(x):
    return f"Value {x} is not a plausible CLOCK_MONOTONIC nanosecond timestamp (expected >= 1s, got {x} ns)"


@pytest.mark.parametrize("value", [LOW, LOW + 1, 5_000_000_000, HIGH - 1, HIGH])
def test_monotonic_accepts_plausible_values(value):
    assert v.validate_monotonic_ns(value) == value


@pytest.mark.parametrize("value", [0, 5, LOW - 1, HIGH + 1, U64_MAX])
def test_monotonic_refuses_with_message(value):
    with pytest.raises(ValueError) as err:
        v.validate_monotonic_ns(value)
    assert str(err.value) == _mono_msg(value)


def test_monotonic_message_for_five():
    with pytest.raises(ValueError) as err:
        v.validate_monotonic_ns(5)
    assert str(err.value) == (
        "Value 5 is not a plausible CLOCK_MONOTONIC nanosecond timestamp (expected >= 1s, got 5 ns)"
    )


def test_monotonic_accepts_the_current_clock():
    now = v.monotonic_now_ns()
    assert v.validate_monotonic_ns(now) == now


@pytest.mark.parametrize(
    "value, lo, hi",
    [
        (5, 5, 5),
        (5, 5, 10),
        (10, 5, 10),
        (7, 5, 10),
        (0, 0, 0),
        (U64_MAX, 0, U64_MAX),
        (0, 0, U64_MAX),
        (U64_MAX, U64_MAX, U64_MAX),
    ],
)
def test_range_accepts_inclusive_bounds(value, lo, hi):
    assert v.validate_range(value, lo, hi) == value


@pytest.mark.parametrize(
    "value, lo, hi",
    [
        (4, 5, 10),
        (11, 5, 10),
        (0, 1, U64_MAX),
        (U64_MAX, 0, U64_MAX - 1),
        # An inverted range admits nothing, not even its own ends.
        (5, 10, 5),
        (7, 10, 5),
        (10, 10, 5),
    ],
)
def test_range_refuses_with_message(value, lo, hi):
    with pytest.raises(ValueError) as err:
        v.validate_range(value, lo, hi)
    assert str(err.value) == f"Value {value} is outside range [{lo}, {hi}]"


def test_range_messages_from_the_examples():
    with pytest.raises(ValueError, match=r"^Value 4 is outside range \[5, 10\]$"):
        v.validate_range(4, 5, 10)
    with pytest.raises(ValueError, match=r"^Value 11 is outside range \[5, 10\]$"):
        v.validate_range(11, 5, 10)


@pytest.mark.parametrize(
    "value, reference, tolerance",
    [
        (100, 90, 10),
        (100, 110, 10),
        (100, 100, 0),
        (0, U64_MAX, U64_MAX),
        (U64_MAX, 0, U64_MAX),
        (U64_MAX, U64_MAX, 0),
    ],
)
def test_proximity_accepts_within_tolerance(value, reference, tolerance):
    assert v.validate_proximity(value, reference, tolerance) == value


@pytest.mark.parametrize(
    "value, reference, tolerance",
    [
        (100, 89, 10),
        (100, 111, 10),
        (100, 101, 0),
        (100, 99, 0),
        (0, U64_MAX, U64_MAX - 1),
        (U64_MAX, 0, U64_MAX - 1),
        # Milliseconds against a nanosecond reference: the unit mistake this catches.
        (1_700_000, 1_700_000_000_000, 1_000_000_000),
    ],
)
def test_proximity_refuses_with_message(value, reference, tolerance):
    with pytest.raises(ValueError) as err:
        v.validate_proximity(value, reference, tolerance)
    assert str(err.value) == (
        f"Value {value} differs from reference {reference} by more than tolerance {tolerance}"
    )


CALLS = [
    (v.validate_monotonic_ns, (LOW,)),
    (v.validate_range, (5, 0, 10)),
    (v.validate_proximity, (5, 5, 0)),
]


@pytest.mark.parametrize("func, good", CALLS, ids=lambda x: getattr(x, "__name__", ""))
@pytest.mark.parametrize("bad", [-1, 2**64, 1.5e9, None, object()])
def test_unconvertible_arguments_raise_type_error(func, good, bad):
    for i in range(len(good)):
        args = list(good)
        args[i] = bad
        with pytest.raises(TypeError):
            func(*args)


DOCS = {
    "validate_monotonic_ns": (
        ["value"],
        "Validate that a value is a plausible CLOCK_MONOTONIC nanosecond timestamp. "
        "Raises ValueError if not.",
    ),
    "validate_range": (
        ["value", "min_val", "max_val"],
        "Validate that a value is within [min_val, max_val]. Raises ValueError if not.",
    ),
    "validate_proximity": (
        ["value", "reference", "tolerance"],
        "Validate that a value is within tolerance of a reference. Catches unit mismatches "
        "(e.g., ns vs ms). Raises ValueError if not.",
    ),
}


@pytest.mark.parametrize("name", DOCS)
def test_docstrings_and_argument_names(name):
    params, doc = DOCS[name]
    func = getattr(v, name)
    ((signature, docstring, defaults),) = func.__nb_signature__
    assert docstring == doc
    assert defaults is None
    assert signature == f"def {name}({', '.join(p + ': int' for p in params)}) -> int"
    assert func.__doc__.endswith("\n\n" + doc)


def test_keywords_are_accepted():
    assert v.validate_monotonic_ns(value=LOW) == LOW
    assert v.validate_range(value=7, min_val=5, max_val=10) == 7
    assert v.validate_range(7, max_val=10, min_val=5) == 7
    assert v.validate_proximity(reference=90, tolerance=10, value=100) == 100
    with pytest.raises(TypeError):
        v.validate_range(7, low=5, high=10)
    with pytest.raises(TypeError):
        v.validate_range(7, 5)
