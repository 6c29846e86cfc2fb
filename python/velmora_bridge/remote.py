"""Time lookups answered by the host that exports a time series."""

from __future__ import annotations

import json
from dataclasses import dataclass

import zenoh

from .bridge import session_config
from .config import BridgeConfig


def _stamped(fields):
    import velmora_py

    if fields is None:
        return None
    record = velmora_py.StampedF64()
    record.timestamp_ns, record.sequence, record.data = fields
    return record


@dataclass(frozen=True)
class RemoteInterpPair:
    """The two records around a time and the weight of the later one, as the exporting host found them."""

    before: object
    after: object
    alpha: float


class RemoteTimeSeries:
    """``find_closest`` and ``find_interpolation_pair`` of a time series on another host.

    The exporting bridge answers from its own buffer (the export needs ``queries``, on
    by default). Timestamps are that host's CLOCK_MONOTONIC nanoseconds, as in the
    records it exports; a time taken on this host means nothing there.

        series = RemoteTimeSeries("imu_z", connect=["tcp/10.0.0.2:7447"])
        record = series.find_closest(target_ns)

    A whole key expression goes in ``key``; ``prefix`` is put in front of it as the
    bridge does. Pass ``session`` to share an open Zenoh session.
    """

    def __init__(
        self,
        key: str,
        *,
        connect: list[str] = (),
        prefix: str = "velmora",
        timeout: float = 2.0,
        session: zenoh.Session | None = None,
    ):
        self.selector = f"{prefix}/{key}/query" if prefix else f"{key}/query"
        self.timeout = timeout
        self._own = session is None
        if session is None:
            session = zenoh.open(session_config(BridgeConfig(prefix=prefix, connect=list(connect))))
        self.session = session

    def close(self) -> None:
        if self._own:
            self.session.close()

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()

    def _ask(self, request: dict) -> dict:
        replies = self.session.get(self.selector, payload=json.dumps(request), timeout=self.timeout)
        for reply in replies:
            if reply.ok is not None:
                return json.loads(bytes(reply.ok.payload.to_bytes()))
            raise RuntimeError(f"{self.selector}: {reply.err.payload.to_string()}")
        raise TimeoutError(
            f"{self.selector}: no answer within {self.timeout} s "
            "(is the exporting bridge running and reachable?)"
        )

    def find_closest(self, target_timestamp_ns: int, max_distance_ns: int | None = None):
        answer = self._ask(
            {"op": "find_closest", "target_ns": int(target_timestamp_ns), "max_distance_ns": max_distance_ns}
        )
        return _stamped(answer["record"])

    def find_interpolation_pair(self, target_timestamp_ns: int) -> RemoteInterpPair | None:
        answer = self._ask({"op": "find_interpolation_pair", "target_ns": int(target_timestamp_ns)})
        pair = answer["pair"]
        if pair is None:
            return None
        return RemoteInterpPair(_stamped(pair["before"]), _stamped(pair["after"]), pair["alpha"])
