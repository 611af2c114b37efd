"""Finding hosts by broadcast."""

import math
from ctypes import byref, c_int
from dataclasses import dataclass

from . import _library, _log
from . import _records as r
from .descriptions import Server, _text
from .errors import Result, error_for

# Hosts kept from one discovery; more are counted and reported, not kept.
_CAPACITY = 256


@dataclass(frozen=True)
class DiscoveredHost:
    """A host that answered a discovery broadcast, and through which interface."""

    local_address: str  # this machine's address on the interface it answered through
    address: str
    command_port: int
    server: Server


def discover(seconds=2.0):
    """Broadcasts a discovery request on every running IPv4 interface and
    returns the hosts that answered within `seconds` (a list of DiscoveredHost).

    A host on two networks of this machine is listed once per interface. The
    broadcasts reach every network the machine is on.
    """
    if not isinstance(seconds, (int, float)) or not math.isfinite(seconds) or not 0 <= seconds <= 86400:
        raise ValueError("seconds must be a number from 0 to 86400")
    lib = _library.load()
    found = (r.sKestroDiscoveredServer * _CAPACITY)()
    count = c_int(_CAPACITY)
    _log.begin_call()
    rc = lib.Kestro_BroadcastServerDiscovery(found, byref(count), int(round(seconds * 1000)))
    if rc != Result.OK:
        raise error_for(rc, "discovery failed", _log.last_error())
    if count.value > _CAPACITY:
        _log.logger.warning("%d hosts answered; the first %d are returned", count.value, _CAPACITY)
    return [
        DiscoveredHost(
            local_address=_text(found[i].localAddress),
            address=_text(found[i].serverAddress),
            command_port=found[i].serverCommandPort,
            server=Server.from_record(found[i].serverDescription),
        )
        for i in range(min(count.value, _CAPACITY))
    ]
