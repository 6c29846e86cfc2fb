"""Bad input across every class and function: names, numbers, records and arrays.

A refused call raises the documented exception and changes nothing: no entry appears
under /dev/shm, no planted file is touched, segment and image bytes stay as they were.
"""

import ctypes
import functools
import os
import pathlib
import warnings

import numpy as np
import pytest
from arrays import assert_same

import pixelswap as p
import velmora_py as v

SHM_DIR = "/dev/shm"
SHAPE = (2160, 3840, 3)

# Every class that takes a segment name, with the longest name (in UTF-8 bytes) it can
# open: a directory entry holds at most 255 bytes, and the lock file and the semaphore
# entries ("sem." + N + "_write_sem") are longer than N itself.
SEGMENT_CLASSES = {
    v.SeqlockWriterF64: 255,
    v.SeqlockReaderF64: 255,
    v.SeqlockWriterStampedF64: 255,
    v.SeqlockReaderStampedF64: 255,
    v.CyclicBufferWriterStampedF64: 255,
    v.CyclicBufferReaderStampedF64: 255,
    v.TimeSeriesStampedF64: 255,
    p.DoubleBufferShm: 255 - len("_lock"),
    p.ProducerConsumer: 255 - len("sem.") - len("_write_sem"),
}
CLASS_IDS = [cls.__name__ for cls in SEGMENT_CLASSES]


def entries(token):
    """The /dev/shm entries a name starting with `token` can have made."""
    return sorted(e for e in os.listdir(SHM_DIR) if e.startswith((token, "sem." + token)))


def entries_made_by(cls, name):
    bare = name.lstrip("/")
    if cls is p.DoubleBufferShm:
        return sorted([bare, bare + "_lock"])
    if cls is p.ProducerConsumer:
        return sorted([bare, f"sem.{bare}_read_sem", f"sem.{bare}_write_sem"])
    return [bare]


def named(token, nbytes, pad):
    """`token` padded with `pad` to exactly `nbytes` bytes of UTF-8."""
    room = nbytes - len(token.encode())
    name = token + pad * (room // len(pad.encode()))
    name += "x" * (nbytes - len(name.encode()))
    assert len(name.encode()) == nbytes
    return name


@pytest.fixture
def planted(shm_name):
    """A file under the bare token: a name cut short at a NUL would designate it."""
    path = os.path.join(SHM_DIR, shm_name)
    with open(path, "wb") as f:
        f.write(b"abc")
    yield path
    with open(path, "rb") as f:
        assert f.read() == b"abc"


# --- names the naming rule refuses -------------------------------------------------

REFUSED_NAMES = [
    "",
    "/",
    "///",
    ".",
    "..",
    "/.",
    "//..",
    "{t}/x",
    "/{t}/x",
    "{t}/",
    "{t}/..",
    "../{t}",
    "{t}\0",
    "{t}\0tail",
    "\0{t}",
    "/{t}\0/..",
    "{t}\0_lock",
]


@pytest.mark.parametrize("template", REFUSED_NAMES, ids=repr)
@pytest.mark.parametrize("cls", SEGMENT_CLASSES, ids=CLASS_IDS)
def test_refused_names_raise_value_error_and_touch_nothing(cls, template, shm_name, planted):
    with pytest.raises(ValueError, match="invalid shared memory name"):
        cls(template.format(t=shm_name))
    assert entries(shm_name) == [shm_name]


@pytest.mark.parametrize("template", REFUSED_NAMES, ids=repr)
def test_refused_names_designate_nothing_in_the_directory(template, shm_name, planted):
    name = template.format(t=shm_name)
    assert v.shm_exists(name) is False
    assert v.shm_remove(name) is False
    assert entries(shm_name) == [shm_name]


# --- names of every length ---------------------------------------------------------


@pytest.mark.parametrize("pad", ["x", "é", "漢", "🎉"])
@pytest.mark.parametrize("cls, longest", SEGMENT_CLASSES.items(), ids=CLASS_IDS)
def test_longest_name_opens_and_anything_longer_fails_cleanly(cls, longest, pad, shm_name):
    name = named(shm_name, longest, pad)
    obj = cls(name)
    assert entries(shm_name) == entries_made_by(cls, name)
    assert v.shm_exists(name)
    del obj
    assert entries(shm_name) == []

    # One byte more fails at whichever file or semaphore is first too long, after the
    # ones already made have been removed again.
    for nbytes in (longest + 1, 256, 257, 4096, 100_000):
        name = named(shm_name, nbytes, pad)
        with pytest.raises(RuntimeError) as info:
            cls(name)
        assert str(info.value).startswith(("Shared memory open failed: ", "sem_open failed: "))
        assert name[: longest - 20] in str(info.value)
        assert entries(shm_name) == []


def test_producer_consumer_failing_at_its_second_semaphore_removes_the_first(shm_name):
    # "sem." + N + "_read_sem" just fits, "sem." + N + "_write_sem" does not.
    name = named(shm_name, 255 - len("sem.") - len("_read_sem"), "x")
    with pytest.raises(RuntimeError, match=f"^sem_open failed: .* for semaphore: {name}_write_sem$"):
        p.ProducerConsumer(name)
    assert entries(shm_name) == []


# --- names beyond ASCII ------------------------------------------------------------

UTF8_SUFFIXES = ["_é", "_漢字", "_🎉", "_e\u0301", "_\u200b", "_ß_Ω", " space", "_\n", "-\t"]


@pytest.mark.parametrize("suffix", UTF8_SUFFIXES, ids=repr)
@pytest.mark.parametrize("cls", SEGMENT_CLASSES, ids=CLASS_IDS)
def test_utf8_names_work_and_round_trip_through_the_listing(cls, suffix, shm_name):
    name = shm_name + suffix
    obj = cls(name)
    assert sorted(v.shm_list(shm_name) + v.shm_list("sem." + shm_name)) == entries_made_by(cls, name)
    assert v.shm_exists(name)
    assert os.path.getsize(os.path.join(SHM_DIR, name)) > 0
    del obj
    assert v.shm_list(shm_name) == []


def test_utf8_names_are_not_normalised(shm_name):
    # Two spellings of "é" are two names, as the file system sees them.
    composed = v.SeqlockWriterF64(shm_name + "_\u00e9")
    decomposed = v.SeqlockReaderF64(shm_name + "_e\u0301")
    composed.store(1.5)
    assert decomposed.load() == 0.0
    assert len(v.shm_list(shm_name)) == 2


# --- names that are not str --------------------------------------------------------

NOT_STR = {
    "bytes": lambda t: t.encode(),
    "bytearray": lambda t: bytearray(t.encode()),
    "path": lambda t: pathlib.Path(t),
    "list": lambda t: [t],
    "None": lambda t: None,
    "int": lambda t: 5,
    "float": lambda t: 1.5,
    # Strings with no UTF-8 form.
    "lone-low-surrogate": lambda t: t + "\udc80",
    "lone-high-surrogate": lambda t: t + "\ud800",
}


@pytest.mark.parametrize("make_bad", NOT_STR.values(), ids=NOT_STR.keys())
@pytest.mark.parametrize(
    "call",
    [*SEGMENT_CLASSES, v.shm_exists, v.shm_remove, v.shm_list],
    ids=[*CLASS_IDS, "shm_exists", "shm_remove", "shm_list"],
)
def test_names_that_are_not_str_raise_type_error(call, make_bad, shm_name):
    with pytest.raises(TypeError, match="incompatible function arguments"):
        call(make_bad(shm_name))
    assert entries(shm_name) == []


# --- numbers -----------------------------------------------------------------------


class IndexRaises:
    def __index__(self):
        raise ZeroDivisionError("refused by the object itself")


class FloatRaises:
    def __float__(self):
        raise ZeroDivisionError("refused by the object itself")


class FloatNotFloat:
    def __float__(self):
        return "1.5"


@pytest.fixture
def world(shm_name):
    """One object of each kind, each holding known values, and a view of their state."""

    class World:
        pass

    w = World()
    w.names = [shm_name + "_s", shm_name + "_ss", shm_name + "_c"]
    w.seqlock = v.SeqlockWriterF64(w.names[0])
    w.seqlock.store(2.5)
    w.stamped_seqlock = v.SeqlockWriterStampedF64(w.names[1])
    w.stamped_seqlock.store(v.stamp_f64(3.5, 3))
    w.ring = v.CyclicBufferWriterStampedF64(w.names[2])
    for k in range(1, 4):
        w.ring.insert(v.stamp_f64(k, k))
    w.ring_reader = v.CyclicBufferReaderStampedF64(w.names[2])
    w.series = v.TimeSeriesStampedF64(w.names[2])
    w.record = v.stamp_f64(4.5, 4)
    w.image = p.Image4K_RGB()
    w.image.timestamp = 5
    w.image.frame_number = 7

    def state():
        files = []
        for name in w.names:
            with open(os.path.join(SHM_DIR, name), "rb") as f:
                files.append(f.read())
        r = w.record
        return (files, r.timestamp_ns, r.sequence, r.data, w.image.timestamp, w.image.frame_number)

    w.state = state
    return w


U64_CALLS = {
    "StampedF64.timestamp_ns": lambda w, x: setattr(w.record, "timestamp_ns", x),
    "StampedF64.sequence": lambda w, x: setattr(w.record, "sequence", x),
    "Image4K_RGB.timestamp": lambda w, x: setattr(w.image, "timestamp", x),
    "Image4K_RGB.frame_number": lambda w, x: setattr(w.image, "frame_number", x),
    "stamp_f64.seq": lambda w, x: v.stamp_f64(1.0, x),
    "get.reverse_index": lambda w, x: w.ring_reader.get(x),
    "try_get.reverse_index": lambda w, x: w.ring_reader.try_get(x),
    "try_get.max_retries": lambda w, x: w.ring_reader.try_get(0, x),
    "find_closest.target": lambda w, x: w.series.find_closest(x),
    "find_closest.max_distance": lambda w, x: w.series.find_closest(0, x),
    "find_interpolation_pair": lambda w, x: w.series.find_interpolation_pair(x),
    "get_latest_if_fresh": lambda w, x: w.series.get_latest_if_fresh(x),
    "validate_monotonic_ns": lambda w, x: v.validate_monotonic_ns(x),
    "validate_range.value": lambda w, x: v.validate_range(x, 0, 1),
    "validate_range.min": lambda w, x: v.validate_range(0, x, 1),
    "validate_range.max": lambda w, x: v.validate_range(0, 0, x),
    "validate_proximity.value": lambda w, x: v.validate_proximity(x, 0, 1),
    "validate_proximity.reference": lambda w, x: v.validate_proximity(0, x, 1),
    "validate_proximity.tolerance": lambda w, x: v.validate_proximity(0, 0, x),
}
UNFIT_INTEGERS = {
    "negative": -1,
    "2**64": 2**64,
    "huge": 10**400,
    "numpy-negative": np.int64(-1),
    "float": 1.5,
    "numpy-float": np.float64(3.0),
    "nan": float("nan"),
    "None": None,
    "text": "x",
    "complex": 1j,
    "index-raises": IndexRaises(),
}


@pytest.mark.parametrize("bad", UNFIT_INTEGERS.values(), ids=UNFIT_INTEGERS.keys())
@pytest.mark.parametrize("call", U64_CALLS, ids=U64_CALLS)
def test_unfit_integers_raise_type_error_and_change_nothing(world, call, bad):
    before = world.state()
    if bad is None and call == "find_closest.max_distance":
        # None is the documented "no limit": target 0 finds the oldest sample.
        assert U64_CALLS[call](world, bad).sequence == 1
    else:
        with pytest.raises(TypeError):
            U64_CALLS[call](world, bad)
    assert world.state() == before


def test_max_retries_is_32_bits_wide(world):
    before = world.state()
    with pytest.raises(TypeError):
        world.ring_reader.try_get(0, 2**32)
    assert world.state() == before


FLOAT_CALLS = {
    "SeqlockWriterF64.store": lambda w, x: w.seqlock.store(x),
    "StampedF64.data": lambda w, x: setattr(w.record, "data", x),
    "stamp_f64.data": lambda w, x: v.stamp_f64(x, 0),
}


def _one_element_arrays_refuse_float():
    try:
        float(np.array([1.0]))
    except TypeError:
        return True
    return False


UNFIT_FLOATS = {
    "too-big-for-a-double": 10**400,
    "None": None,
    "text": "1.5",
    "complex": 1j,
    "array": pytest.param(
        np.array([1.0]),
        marks=pytest.mark.skipif(
            not _one_element_arrays_refuse_float(),
            reason=f"NumPy {np.__version__} still converts a one-element array to a float "
            "(deprecated; later versions refuse it)",
        ),
    ),
    "float-raises": FloatRaises(),
    "float-not-float": FloatNotFloat(),
}


@pytest.mark.parametrize("bad", UNFIT_FLOATS.values(), ids=UNFIT_FLOATS.keys())
@pytest.mark.parametrize("call", FLOAT_CALLS.values(), ids=FLOAT_CALLS.keys())
def test_unfit_floats_raise_type_error_and_change_nothing(world, call, bad):
    before = world.state()
    with pytest.raises(TypeError):
        call(world, bad)
    assert world.state() == before


# --- records passed where another type is expected ---------------------------------


def uninitialised(cls):
    return cls.__new__(cls)


RECORD_CALLS = {
    "SeqlockWriterStampedF64.store": lambda w, x: w.stamped_seqlock.store(x),
    "CyclicBufferWriterStampedF64.insert": lambda w, x: w.ring.insert(x),
}
NOT_A_STAMPED = {
    "None": lambda: None,
    "int": lambda: 0,
    "float": lambda: 1.5,
    "image": p.Image4K_RGB,
    "tuple": lambda: (1, 2, 3.0),
    "uninitialised": lambda: uninitialised(v.StampedF64),
}


@pytest.mark.parametrize("make_bad", NOT_A_STAMPED.values(), ids=NOT_A_STAMPED.keys())
@pytest.mark.parametrize("call", RECORD_CALLS.values(), ids=RECORD_CALLS.keys())
def test_stamped_arguments_of_the_wrong_type_change_nothing(world, call, make_bad):
    bad = make_bad()
    before = world.state()
    with warnings.catch_warnings():
        # nanobind warns before refusing an uninitialised instance.
        warnings.simplefilter("ignore", RuntimeWarning)
        with pytest.raises(TypeError):
            call(world, bad)
    assert world.state() == before


def sem_count(name):
    """The count of a named semaphore, read through a handle of its own."""
    libc = ctypes.CDLL(None, use_errno=True)
    libc.sem_open.restype = ctypes.c_void_p
    libc.sem_open.argtypes = [ctypes.c_char_p, ctypes.c_int]
    libc.sem_getvalue.argtypes = [ctypes.c_void_p, ctypes.POINTER(ctypes.c_int)]
    libc.sem_close.argtypes = [ctypes.c_void_p]
    handle = libc.sem_open(name.encode(), 0)
    assert handle, f"no semaphore {name}: {os.strerror(ctypes.get_errno())}"
    count = ctypes.c_int(-1)
    assert libc.sem_getvalue(handle, ctypes.byref(count)) == 0
    libc.sem_close(handle)
    return count.value


NOT_AN_IMAGE = {
    "None": lambda: None,
    "int": lambda: 0,
    "stamped": v.StampedF64,
    "pixels": lambda: np.zeros(SHAPE, np.uint8),
    "record-bytes": lambda: bytes(24883216),
    "uninitialised": lambda: uninitialised(p.Image4K_RGB),
}


@pytest.mark.parametrize("make_bad", NOT_AN_IMAGE.values(), ids=NOT_AN_IMAGE.keys())
@pytest.mark.parametrize(
    "cls", [p.DoubleBufferShm, p.ProducerConsumer], ids=["DoubleBufferShm", "ProducerConsumer"]
)
def test_image_arguments_of_the_wrong_type_change_nothing(cls, make_bad, shm_name):
    frame = p.Image4K_RGB()
    frame.timestamp, frame.frame_number = 11, 12
    frame.set_data(np.full(SHAPE, 9, np.uint8))
    obj = cls(shm_name)
    obj.store(frame)
    segment = os.path.join(SHM_DIR, shm_name)
    before = pathlib.Path(segment).read_bytes()
    counts = (
        (sem_count(shm_name + "_read_sem"), sem_count(shm_name + "_write_sem"))
        if cls is p.ProducerConsumer
        else None
    )

    bad = make_bad()
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", RuntimeWarning)
        with pytest.raises(TypeError):
            obj.store(bad)
        with pytest.raises(TypeError):
            obj.store(image=frame)
    assert pathlib.Path(segment).read_bytes() == before
    if cls is p.ProducerConsumer:
        # The refused call took no turn: the stored frame is still pending.
        assert (sem_count(shm_name + "_read_sem"), sem_count(shm_name + "_write_sem")) == counts
        loaded = obj.load()
        assert (loaded.timestamp, loaded.frame_number) == (11, 12)


# --- pixel arrays ------------------------------------------------------------------


@functools.cache
def _random_pixels(seed: int) -> np.ndarray:
    pixels = np.random.default_rng(seed).integers(0, 256, SHAPE, np.uint8)
    pixels.flags.writeable = False
    return pixels


def random_pixels(seed: int) -> np.ndarray:
    """A fresh writable frame of random pixels; the random numbers behind it (slow
    under the sanitizers) are drawn once per seed."""
    return _random_pixels(seed).copy()


@pytest.fixture(scope="module", autouse=True)
def _forget_random_pixels():
    yield
    _random_pixels.cache_clear()


REFUSED_ARRAYS = {
    "object": lambda: np.zeros(SHAPE, object),
    "big-endian-u16": lambda: np.zeros(SHAPE, ">u2"),
    "void": lambda: np.zeros(SHAPE, "V1"),
    "datetime": lambda: np.zeros(SHAPE, "datetime64[s]"),
    "one-row-short": lambda: np.zeros((2159, 3840, 3), np.uint8),
    "one-channel-more": lambda: np.zeros((2160, 3840, 4), np.uint8),
    "empty": lambda: np.zeros((0, 3840, 3), np.uint8),
    "0-d": lambda: np.uint8(0),
    "flat": lambda: np.zeros(2160 * 3840 * 3, np.uint8),
    "flat-bytes": lambda: bytearray(2160 * 3840 * 3),
    "str": lambda: "pixels",
    "nested-list": lambda: [[[0, 0, 0]]],
    "stamped": v.StampedF64,
}


@pytest.mark.parametrize("make_bad", REFUSED_ARRAYS.values(), ids=REFUSED_ARRAYS.keys())
def test_refused_pixel_arrays_raise_type_error_and_leave_the_image(make_bad):
    pixels = random_pixels(1)
    image = p.Image4K_RGB()
    image.timestamp, image.frame_number = 5, 7
    image.set_data(pixels)
    with pytest.raises(TypeError):
        image.set_data(make_bad())
    assert_same(image.get_data(), pixels)
    assert (image.timestamp, image.frame_number) == (5, 7)


def _read_only(a):
    a.flags.writeable = False
    return a


ACCEPTED_ARRAYS = {
    # Every element the same byte: strides of 0 on every axis.
    "broadcast-scalar": lambda px: np.broadcast_to(px[:1, :1, :1], SHAPE),
    "broadcast-row": lambda px: np.broadcast_to(px[:1], SHAPE),
    "read-only-reversed": lambda px: _read_only(px.copy()[::-1, ::-1, ::-1])[::-1, ::-1, ::-1],
    "read-only-fortran": lambda px: _read_only(np.asfortranarray(px)),
    "memoryview": lambda px: memoryview(px.copy()).toreadonly(),
}


@pytest.mark.parametrize("make", ACCEPTED_ARRAYS.values(), ids=ACCEPTED_ARRAYS.keys())
def test_unusual_arrays_are_read_through_their_strides(make):
    pixels = random_pixels(2)
    source = make(pixels)
    expected = np.asarray(source).copy()
    image = p.Image4K_RGB()
    image.set_data(source)
    assert_same(image.get_data(), expected)
    assert_same(np.asarray(source), expected)
