"""The Python surface of velmora_py: names, order, signatures, conventions."""

import inspect

import pytest

import velmora_py as v

REGISTRATION_ORDER = [
    "StampedF64",
    "stamp_f64",
    "monotonic_now_ns",
    "SeqlockWriterF64",
    "SeqlockReaderF64",
    "SeqlockWriterStampedF64",
    "SeqlockReaderStampedF64",
    "CyclicBufferWriterStampedF64",
    "CyclicBufferReaderStampedF64",
    "InterpPairStampedF64",
    "TimeSeriesStampedF64",
    "validate_monotonic_ns",
    "validate_range",
    "validate_proximity",
    "shm_exists",
    "shm_remove",
    "shm_list",
    "ShmHeader",
    "is_writer_alive",
    "RecordWriter",
    "RecordReader",
    "RecordStreamWriter",
    "RecordStreamReader",
    "channel_header",
    "WaitSet",
]


def public_names():
    return [n for n in vars(v) if not n.startswith("_")]


def test_docstring():
    assert v.__doc__ == "velmora Python bindings: lock-free shared memory primitives"


def test_names_are_registered_in_order():
    assert public_names() == REGISTRATION_ORDER


SIGNATURES = {
    v.StampedF64.__init__: "__init__(self) -> None",
    v.StampedF64.__repr__: "__repr__(self) -> str",
    v.stamp_f64: "stamp_f64(data: float, seq: int) -> velmora_py.StampedF64",
    v.monotonic_now_ns: "monotonic_now_ns() -> int",
    v.SeqlockWriterF64.__init__: "__init__(self, shm_name: str) -> None",
    v.SeqlockWriterF64.store: "store(self, data: float) -> None",
    v.SeqlockReaderF64.load: "load(self) -> float",
    v.SeqlockReaderF64.sequence: "sequence(self) -> int",
    v.SeqlockWriterStampedF64.store: "store(self, data: velmora_py.StampedF64) -> None",
    v.SeqlockReaderStampedF64.load: "load(self) -> velmora_py.StampedF64",
}


@pytest.mark.parametrize("fn", list(SIGNATURES), ids=lambda f: f.__qualname__)
def test_signatures(fn):
    assert fn.__doc__.split("\n")[0] == SIGNATURES[fn]


DOCSTRINGS = {
    "stamp_f64": "Create a Stamped<double> with current monotonic timestamp",
    "monotonic_now_ns": "Get current CLOCK_MONOTONIC time in nanoseconds",
}


@pytest.mark.parametrize("name", sorted(DOCSTRINGS))
def test_function_docstrings(name):
    assert getattr(v, name).__doc__.split("\n", 2)[2] == DOCSTRINGS[name]


@pytest.mark.parametrize("name", [n for n in REGISTRATION_ORDER if inspect.isclass(getattr(v, n, None))])
def test_classes_have_no_docstring_and_no_instance_dict(name):
    cls = getattr(v, name)
    # the original classes carry no docstring at run time; the typed ones that came later do
    if name.startswith("Record"):
        assert cls.__doc__ and "record" in cls.__doc__
    elif name == "WaitSet":
        assert cls.__doc__ and "channels" in cls.__doc__
    else:
        assert cls.__doc__ is None
    assert not hasattr(cls, "__dict__") or "__dict__" not in cls.__dict__


def test_unknown_attributes_are_refused(shm_name):
    for obj in (v.StampedF64(), v.SeqlockReaderF64(shm_name)):
        with pytest.raises(AttributeError):
            obj.extra = 1


def test_classes_can_be_subclassed(shm_name):
    class Reader(v.SeqlockReaderF64):
        pass

    assert Reader(shm_name).load() == 0.0
