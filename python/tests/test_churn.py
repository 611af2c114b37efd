"""200 connect/disconnect cycles leave no thread and no descriptor behind."""

import gc
import os
import threading

import kestrolib
from conftest import wait_until


def os_threads():
    return len(os.listdir("/proc/self/task"))


def descriptors():
    return len(os.listdir("/proc/self/fd"))


def test_connect_disconnect_cycles_leak_nothing(start_host):
    multicast, unicast = start_host(), start_host(unicast=True)
    frames = []

    def cycle(host):
        with kestrolib.Client(**host.client_args()) as c:
            c.on_frame(lambda f: frames.append(f.frame_number))

    for _ in range(2):  # the first connects set up what lives for the process
        cycle(multicast)
    gc.collect()
    threads, fds, py_threads = os_threads(), descriptors(), threading.active_count()

    # Interleaved: a unicast host streams on to a client that left until it
    # times out, so the next client's command socket (often the same port)
    # meets stray frames, which must not pass for replies.
    for host in [multicast, unicast] * 100:
        cycle(host)
    gc.collect()

    # Disconnect joins every library thread before it returns.
    assert wait_until(lambda: os_threads() <= threads), f"{os_threads()} threads, {threads} before"
    assert descriptors() <= fds, f"{descriptors()} descriptors, {fds} before"
    assert threading.active_count() <= py_threads
    assert not kestrolib.client._open_clients
    assert frames, "no cycle received a frame"
