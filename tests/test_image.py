import functools
import gc

import numpy as np
import pytest
from arrays import assert_same

import pixelswap
from pixelswap import Image4K_RGB

SHAPE = (2160, 3840, 3)


@functools.cache
def _pattern(seed: int) -> np.ndarray:
    y = np.arange(SHAPE[0], dtype=np.uint32)[:, None, None]
    x = np.arange(SHAPE[1], dtype=np.uint32)[None, :, None]
    c = np.arange(SHAPE[2], dtype=np.uint32)[None, None, :]
    pixels = ((y * 7 + x * 13 + c * 101 + seed) % 251).astype(np.uint8)
    pixels.flags.writeable = False
    return pixels


def pattern(seed: int = 0) -> np.ndarray:
    """Pixels that differ along every axis, so any mix-up of rows, columns or channels
    shows; a fresh writable array each call. The arithmetic behind it (arrays four times
    a frame's size, slow under the sanitizers) is done once per seed."""
    return _pattern(seed).copy()


@pytest.fixture(scope="module", autouse=True)
def _forget_patterns():
    yield
    _pattern.cache_clear()


def test_new_image_is_all_zero():
    image = Image4K_RGB()
    assert image.timestamp == 0 and image.frame_number == 0
    assert tuple(image.shape()) == SHAPE
    assert not image.get_data().any()


@pytest.mark.parametrize("field", ["timestamp", "frame_number"])
def test_header_fields_take_the_full_unsigned_range_and_refuse_the_rest(field):
    image = Image4K_RGB()
    setattr(image, field, 2**64 - 1)
    assert getattr(image, field) == 18446744073709551615
    setattr(image, field, 7)
    for bad in (-1, 2**64, 1.5, None, [1]):
        with pytest.raises(TypeError):
            setattr(image, field, bad)
        assert getattr(image, field) == 7
    other = "frame_number" if field == "timestamp" else "timestamp"
    assert getattr(image, other) == 0


def test_view_is_a_read_only_c_order_window_on_the_pixels():
    image = Image4K_RGB()
    view = image.get_data()
    assert view.dtype == np.uint8
    assert view.shape == SHAPE
    assert view.strides == (11520, 3, 1)
    assert view.flags.c_contiguous and not view.flags.owndata
    assert not view.flags.writeable
    with pytest.raises(ValueError):
        view[0, 0, 0] = 1
    assert not image.get_data().any()


def test_view_shows_later_set_data_and_set_data_leaves_the_header():
    image = Image4K_RGB()
    image.timestamp, image.frame_number = 11, 12
    view = image.get_data()
    pixels = pattern(3)
    image.set_data(pixels)
    assert_same(view, pixels)
    assert (image.timestamp, image.frame_number) == (11, 12)


def test_view_keeps_its_image_alive():
    image = Image4K_RGB()
    pixels = pattern(5)
    image.set_data(pixels)
    view = image.get_data()
    del image
    gc.collect()
    # Fresh allocations of the same size would reuse freed memory.
    filler = [np.zeros(SHAPE, np.uint8) for _ in range(2)]
    assert_same(view, pixels)
    del filler


def test_read_only_input_is_accepted():
    pixels = pattern(1)
    pixels.flags.writeable = False
    image = Image4K_RGB()
    image.set_data(pixels)
    assert_same(image.get_data(), pixels)


def _reversed(p):
    return np.ascontiguousarray(p[::-1, ::-1, ::-1])[::-1, ::-1, ::-1]


def _transposed(p):
    return np.ascontiguousarray(p.transpose(1, 0, 2)).transpose(1, 0, 2)


def _channel_last_transposed(p):
    return np.ascontiguousarray(p.transpose(2, 0, 1)).transpose(1, 2, 0)


def _slice_of_bigger(p):
    big = np.full((SHAPE[0] * 2 + 1, SHAPE[1] + 2, 5), 0xEE, np.uint8)
    view = big[1::2, 1:-1, 1:4]
    view[...] = p
    return view


@pytest.mark.parametrize(
    "make",
    [_reversed, _transposed, _channel_last_transposed, _slice_of_bigger],
    ids=["reversed", "transposed", "channel-planes", "slice-of-bigger"],
)
def test_non_contiguous_input_is_copied_in_height_width_channel_order(make):
    pixels = pattern(9)
    source = make(pixels)
    assert not source.flags.c_contiguous
    assert_same(source, pixels)
    image = Image4K_RGB()
    image.set_data(source)
    assert_same(image.get_data(), pixels)


def test_other_integer_element_types_are_converted():
    pixels = pattern(2)
    image = Image4K_RGB()
    image.set_data(pixels.astype(np.int64))
    assert_same(image.get_data(), pixels)


@pytest.mark.parametrize(
    "bad",
    [
        np.zeros((2160, 3840, 4), np.uint8),
        np.zeros((3840, 2160, 3), np.uint8),
        np.zeros((2160, 3840), np.uint8),
        np.zeros((1, 2160, 3840, 3), np.uint8),
        np.zeros(SHAPE, np.complex128),
        np.full(SHAPE, "a"),
        None,
        b"\0" * (2160 * 3840 * 3),
    ],
    ids=["4-channels", "swapped", "2-d", "4-d", "complex", "str", "None", "bytes"],
)
def test_refused_input_leaves_the_image_unchanged(bad):
    pixels = pattern(4)
    image = Image4K_RGB()
    image.set_data(pixels)
    with pytest.raises(TypeError):
        image.set_data(bad)
    assert_same(image.get_data(), pixels)


def test_arguments_are_positional_only_and_the_constructor_takes_none():
    image = Image4K_RGB()
    with pytest.raises(TypeError):
        Image4K_RGB(1)
    with pytest.raises(TypeError):
        Image4K_RGB(data=1)
    with pytest.raises(TypeError):
        image.set_data(arg=pattern())
    with pytest.raises(TypeError):
        image.set_data()


def test_signatures_and_module_surface():
    assert pixelswap.__doc__ is None
    assert Image4K_RGB.__init__.__doc__ == "__init__(self) -> None"
    assert Image4K_RGB.timestamp.fget.__doc__ == "(self) -> int"
    assert Image4K_RGB.timestamp.fset.__doc__ == "(self, arg: int, /) -> None"
    assert Image4K_RGB.frame_number.fget.__doc__ == "(self) -> int"
    assert Image4K_RGB.frame_number.fset.__doc__ == "(self, arg: int, /) -> None"
    assert Image4K_RGB.get_data.__doc__ == (
        "get_data(self) -> numpy.ndarray[dtype=uint8, shape=(2160, 3840, 3), writable=False]"
    )
    assert Image4K_RGB.set_data.__doc__ == (
        "set_data(self, arg: ndarray[dtype=uint8, shape=(2160, 3840, 3), writable=False], /) -> None"
    )
    assert Image4K_RGB.__doc__ is None
    assert "__repr__" not in vars(Image4K_RGB)
