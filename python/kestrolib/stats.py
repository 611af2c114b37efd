"""The health of a client's stream: what arrived, what went missing, and why.

Client.stats() returns a StreamStats: the library's counters since the
connection started (sKestroStreamStats in KestroLib.h, which documents each
one in full). diagnosis() turns them into the first thing to check when frames
stop or go missing.
"""

import re
from dataclasses import asdict, dataclass

from . import _records as r

_REFUSALS = {
    r.FrameRefusal_None: None,
    r.FrameRefusal_HostVersionUnknown: "host_version_unknown",
    r.FrameRefusal_Malformed: "malformed",
}
_DROP_SOURCES = {
    r.KernelDropSource_None: None,
    r.KernelDropSource_SocketOption: "socket_option",
    r.KernelDropSource_ProcNetUdp: "proc_net_udp",
}


@dataclass(frozen=True)
class StreamStats:
    """Counters since the connection started; times in seconds.

    frames_received: streamed frames accepted from the host (refused ones too).
    frames_delivered: frames handed to the frame callback.
    frames_lost: frame numbers skipped and not (yet) seen.
    frames_duplicate, frames_out_of_order: frames whose number was already
        seen, and frames that came after a newer one.
    host_restarts: times the frame numbers started again (a host restart).
    frames_stray, frames_other_stream: frames whose number lay far from the
        stream's that started nothing (a stale datagram, or a second stream),
        and those of them that went on with a second stream of numbers: two
        hosts streaming to the same group and port.
    frames_refused, last_refusal: frames the decoder refused, and why the last
        one was ("host_version_unknown", "malformed", or None).
    datagrams_short: datagrams shorter than their header said.
    datagrams_foreign, last_foreign: datagrams from a sender other than the
        host, and the last such sender as "address:port" (or None).
    kernel_drops, kernel_drop_source: datagrams the kernel dropped because the
        frame socket's buffer was full, and where the count came from
        ("socket_option", "proc_net_udp", or None while neither could be read).
    over_capacity_names, over_capacity_channels, over_capacity_samples: data
        cut to the records' capacities.
    requests_sent, requests_resent, requests_timed_out: command requests.
    frames_pulled, frames_superseded: frames latest()/frames() returned, and
        frames no pull took before a newer one came (skipped, not lost).
    seconds_since_last_frame, seconds_since_last_heard: since the last frame,
        and since anything from the host; None while none came.
    callback_max_seconds, callback_mean_seconds: time in the frame callback.
    """

    frames_received: int
    frames_delivered: int
    frames_lost: int
    frames_duplicate: int
    frames_out_of_order: int
    host_restarts: int
    frames_refused: int
    last_refusal: object
    datagrams_short: int
    datagrams_foreign: int
    last_foreign: object
    kernel_drops: int
    kernel_drop_source: object
    over_capacity_names: int
    over_capacity_channels: int
    over_capacity_samples: int
    requests_sent: int
    requests_resent: int
    requests_timed_out: int
    frames_pulled: int
    frames_superseded: int
    seconds_since_last_frame: object
    seconds_since_last_heard: object
    callback_max_seconds: float
    callback_mean_seconds: float
    frames_stray: int
    frames_other_stream: int

    @classmethod
    def from_record(cls, s):
        values = {}
        for name, _ in s._fields_:
            if name in ("size", "lastForeignPort", "lastForeignAddress"):
                continue
            values[_snake(name)] = getattr(s, name)
        values["last_refusal"] = _REFUSALS.get(s.lastRefusal, s.lastRefusal)
        values["kernel_drop_source"] = _DROP_SOURCES.get(s.kernelDropSource, s.kernelDropSource)
        address = s.lastForeignAddress.decode("ascii", "replace")
        values["last_foreign"] = f"{address}:{s.lastForeignPort}" if address else None
        for name in ("seconds_since_last_frame", "seconds_since_last_heard"):
            if values[name] < 0:
                values[name] = None
        return cls(**values)

    def as_dict(self):
        return asdict(self)

    def diagnosis(self):
        """The likeliest reason frames stopped or went missing, in a sentence
        that names the fix; or a plain summary when nothing looks wrong."""
        if self.seconds_since_last_heard is None and self.datagrams_foreign == 0:
            return (
                "nothing at all arrived from the host; is it streaming, to the group and data port this "
                "client listens on (multicast needs a route: check --local), or is a firewall dropping UDP?"
            )
        if self.frames_other_stream:
            return (
                "two streams seem to share this group and port; give each host its own "
                f"({self.frames_other_stream} frames came from the other stream)"
            )
        if self.datagrams_foreign and (self.frames_received == 0 or self.datagrams_foreign > self.frames_received):
            return (
                f"{self.datagrams_foreign} datagrams came from {self.last_foreign}, not from the host: "
                "a host with two network cards answers from the other one; connect to that address"
            )
        if self.frames_refused:
            why = {"host_version_unknown": "before the host said which protocol it speaks"}.get(
                self.last_refusal, "as malformed (a Debug log line says why)"
            )
            return f"the decoder refused {self.frames_refused} frames, the last {why}"
        if self.kernel_drops:
            return (
                f"the kernel dropped {self.kernel_drops} datagrams because the socket's buffer was full: make "
                "the frame callback faster (longest call "
                f"{self.callback_max_seconds * 1000:.1f} ms) or raise net.core.rmem_max"
            )
        if self.frames_received == 0:
            return "the host answers but streams no frames; is it live (not paused), and to this client's group?"
        summary = f"{self.frames_received} frames received, {self.frames_lost} lost"
        if self.seconds_since_last_frame is not None:
            summary += f", the last {self.seconds_since_last_frame:.1f} s ago"
        return summary

def _snake(name):
    return re.sub(r"(?<!^)(?=[A-Z])", "_", name).lower()
