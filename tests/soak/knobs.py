"""Sizes of the dying-peer, stress and leak runs.

Every such test runs twice over: a short version that `make test` runs and a long one
marked `soak` that only `make soak` selects. VELMORA_SOAK_SECONDS sets how long each
timed soak run lasts (default 120 s); counted soak runs (kills, cycles) are fixed.
"""

import os

import pytest

SOAK_SECONDS = float(os.environ.get("VELMORA_SOAK_SECONDS", "120"))

# Parametrise a test with this and take `mode.pick(short, soak)` for each size.


class Mode:
    def __init__(self, soak: bool):
        self.soak = soak

    def pick(self, short, soak):
        return soak if self.soak else short

    def seconds(self, short: float) -> float:
        return SOAK_SECONDS if self.soak else short

    def __repr__(self):
        return "soak" if self.soak else "short"


MODES = [
    pytest.param(Mode(False), id="short"),
    pytest.param(Mode(True), id="soak", marks=pytest.mark.soak),
]


def child_timeout(seconds: float) -> float:
    """A child's deadline: its planned run time with room for a slow, shared machine."""
    return 60.0 + 3.0 * seconds
