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
    hosts = [start_host(), start_host(unicast=True)]
    frames = []

    def cycle(i):
        with kestrolib.Client(**hosts[i % 2].client_args()) as c:
            c.on_frame(lambda f: frames.append(f.frame_number))

    for i in range(4):  # the first connects set up what lives for the process
        cycle(i)
    gc.collect()
    threads, fds, py_threads = os_threads(), descriptors(), threading.active_count()

    for i in range(200):
        cycle(i)
    gc.collect()

    # Disconnect joins every library thread before it returns.
    assert wait_until(lambda: os_threads() <= threads, 5), f"{os_threads()} threads, {threads} before"
    assert descriptors() <= fds, f"{descriptors()} descriptors, {fds} before"
    assert threading.active_count() <= py_threads
    assert not kestrolib.client._open_clients
    assert frames, "no cycle received a frame"
