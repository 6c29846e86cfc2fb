"""Carries velmora channels between hosts over Zenoh.

Run ``velmora-bridge --help`` (or ``python -m velmora_bridge``); the configuration is
described in ``velmora_bridge.config``.
"""

from .bridge import Bridge
from .config import BridgeConfig, ChannelConfig, ConfigError
from .kinds import KINDS
from .remote import RemoteInterpPair, RemoteRecordStream, RemoteTimeSeries

__all__ = [
    "Bridge",
    "BridgeConfig",
    "ChannelConfig",
    "ConfigError",
    "KINDS",
    "RemoteInterpPair",
    "RemoteRecordStream",
    "RemoteTimeSeries",
]
