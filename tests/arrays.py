"""Whole frames compared in tests."""

import numpy as np


def assert_same(actual, expected) -> None:
    """numpy.testing.assert_array_equal, quick when the two are equal: its own checks
    take 0.1 s on a 4K frame and 0.6 s under the sanitizers, and of all it does only its
    report of where two arrays differ is needed, which comes whenever they do."""
    if not np.array_equal(actual, expected):
        np.testing.assert_array_equal(actual, expected)
