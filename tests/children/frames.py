"""The frames every process of the dying-peer and stress tests agrees on.

Frame k carries timestamp 10 * k and pixels that all equal value(k), so a frame mixed
from two stores shows two values.
"""

import os

os.environ.setdefault("OPENBLAS_NUM_THREADS", "1")  # no helper threads: victims are forked

import numpy as np  # noqa: E402

import pixelswap  # noqa: E402

SHAPE = (2160, 3840, 3)
_IMAGES = {}


def value(k):
    return 0 if k == 0 else k % 4 + 1


def frame(k):
    # Frames of one value share one image; only its header changes per store.
    j = value(k)
    image = _IMAGES.get(j)
    if image is None:
        image = _IMAGES[j] = pixelswap.Image4K_RGB()
        image.set_data(np.full(SHAPE, j, np.uint8))
    image.frame_number = k
    image.timestamp = 10 * k
    return image


def whole(frame_number, timestamp, data, full=True):
    k = frame_number
    if timestamp != 10 * k:
        return False
    if full:
        return bool(np.all(data == value(k)))
    # A strided sample across the whole frame, with its first and last rows.
    flat = data.reshape(-1)
    v = value(k)
    return bool(np.all(flat[::997] == v) and np.all(data[0] == v) and np.all(data[-1] == v))


# Built before any fork, so forked victims store at once instead of filling images.
for _k in range(1, 5):
    frame(_k)
