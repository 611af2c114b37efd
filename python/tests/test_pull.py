"""Pulling the newest frame (latest(), frames()) and the stream counters
(stats()), against kestro-host on both transports."""

import os
import threading
import time

import pytest

import kestrolib
from conftest import HANG, wait_until

TRANSPORTS = pytest.mark.parametrize("unicast", [False, True], ids=["multicast", "unicast"])


def resident_bytes():
    with open("/proc/self/statm") as f:
        return int(f.read().split()[1]) * os.sysconf("SC_PAGE_SIZE")


@TRANSPORTS
def test_a_slow_loop_gets_the_newest_frame_each_time_and_nothing_piles_up(start_host, unicast):
    host = start_host(unicast=unicast)  # 500 frames a second
    with kestrolib.Client(**host.client_args()) as c:
        # The callback sees every frame as it arrives: the newest one when a
        # step begins is the least the step may return.
        newest = [0]
        c.on_frame(lambda f: newest.__setitem__(0, f.frame_number))
        numbers, floors = [], []
        resident = None
        for frame in c.frames(timeout=HANG):
            numbers.append(frame.frame_number)
            assert [rb.id for rb in frame.rigid_bodies] == [1, 2, 3, 4, 5]
            if len(numbers) == 5:
                resident = resident_bytes()
            if len(numbers) == 60:
                break
            time.sleep(0.02)  # ten frames arrive meanwhile
            floors.append(newest[0])
        grown = resident_bytes() - resident
        stats = c.stats()
    assert numbers == sorted(set(numbers)), numbers
    # Each step returned a frame at least as new as the newest one that had
    # arrived when it began...
    assert all(n >= floor for n, floor in zip(numbers[1:], floors)), list(zip(numbers[1:], floors))
    # ...and skipped the rest, which the counters call superseded: reception
    # kept up, and nothing waited in a queue (55 steps skip some 500 frames,
    # several MB had they been kept).
    assert stats.frames_pulled == len(numbers)
    assert stats.frames_superseded >= 5 * len(numbers)
    assert stats.frames_lost == 0 and stats.kernel_drops == 0
    assert grown < 1 << 20, f"{grown} bytes more resident after 55 slow steps"


def test_frames_go_to_one_puller_each_and_never_twice(host):
    with kestrolib.Client(**host.client_args()) as c:
        got = [[] for _ in range(3)]

        def pull(into):
            while len(into) < 20:
                frame = c.latest(timeout=HANG)
                assert frame is not None
                into.append(frame.frame_number)

        threads = [threading.Thread(target=pull, args=(g,)) for g in got]
        for t in threads:
            t.start()
        for t in threads:
            t.join()
        # The callback on the same client still sees every frame.
        seen = []
        c.on_frame(lambda f: seen.append(f.frame_number))
        assert wait_until(lambda: len(seen) >= 5)
        after = c.latest(timeout=HANG)

    everything = [n for g in got for n in g]
    assert len(everything) == len(set(everything)) == 60
    for g in got:
        assert g == sorted(g)
    assert after.frame_number > max(everything)
    assert seen == list(range(seen[0], seen[0] + len(seen)))


def test_latest_without_waiting_and_the_errors_of_a_pull(start_host):
    silent = start_host(rate=0)
    c = kestrolib.Client(**silent.client_args())
    with pytest.raises(kestrolib.BadStateError):
        c.latest()
    with pytest.raises(kestrolib.BadStateError):
        c.stats()
    with c:
        assert c.latest() is None
        assert c.latest(timeout=0.05) is None
        for bad in (-1, "1", None, True):
            with pytest.raises(ValueError):
                c.latest(timeout=bad)
        with pytest.raises(kestrolib.StreamTimeoutError) as e:
            next(c.frames(timeout=0.2))
        assert e.value.code == kestrolib.Result.TIMEOUT
        assert isinstance(e.value, kestrolib.KestroError) and not isinstance(e.value, TimeoutError)
        assert e.value.stats.frames_received == 0
        assert e.value.stats.seconds_since_last_heard is not None
        assert "streams no frames" in str(e.value)
    # The counters stay readable after close, as it left them.
    assert c.stats().requests_sent >= 1
    assert list(c.frames()) == []


@TRANSPORTS
def test_close_wakes_the_pulls_that_wait(start_host, unicast):
    silent = start_host(rate=0, unicast=unicast)
    c = kestrolib.Client(**silent.client_args())
    c.connect()
    outcome = {}

    def wait_long():
        # Far longer than any wait of this test: only close() can end it in time.
        try:
            c.latest(timeout=4 * HANG)
            outcome["latest"] = "returned"
        except kestrolib.BadStateError as e:
            outcome["latest"] = str(e)

    def iterate():
        outcome["frames"] = list(c.frames(timeout=None))

    pullers = [threading.Thread(target=wait_long), threading.Thread(target=iterate)]
    for t in pullers:
        t.start()
    assert wait_until(lambda: c._pullers == 2), "the pulls never waited"
    closer = threading.Thread(target=c.close)
    closer.start()
    closer.join(HANG)
    assert not closer.is_alive(), "close() waited for the pulls instead of waking them"
    for t in pullers:
        t.join(HANG)
        assert not t.is_alive()
    assert outcome == {"latest": "the client was closed while waiting for a frame", "frames": []}


@TRANSPORTS
def test_stats_count_what_the_host_does(start_host, unicast):
    host = start_host("--drop", "0.2", "--duplicate", unicast=unicast)
    frames = []
    with kestrolib.Client(**host.client_args()) as c:
        c.on_frame(lambda f: frames.append(f.frame_number))
        assert wait_until(lambda: c.stats().frames_duplicate >= 20)
        s = c.stats()
    assert s.frames_delivered >= len(set(frames)) > 0
    assert s.frames_lost > 0 and s.frames_received >= s.frames_delivered
    assert s.requests_sent >= 1 and s.requests_timed_out == 0
    assert s.datagrams_foreign == 0 and s.last_foreign is None and s.frames_refused == 0
    assert s.kernel_drop_source in ("socket_option", "proc_net_udp")
    assert s.seconds_since_last_frame is not None and s.callback_max_seconds >= s.callback_mean_seconds > 0
    assert "frames received" in s.diagnosis()
