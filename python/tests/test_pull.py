"""Pulling the newest frame (latest(), frames()) and the stream counters
(stats()), against kestro-host on both transports."""

import threading
import time

import pytest

import kestrolib
from conftest import HANG, wait_until

TRANSPORTS = pytest.mark.parametrize("unicast", [False, True], ids=["multicast", "unicast"])


@TRANSPORTS
def test_a_slow_loop_gets_the_newest_frames_and_skips_the_rest(start_host, unicast):
    host = start_host(unicast=unicast)  # 500 frames a second
    with kestrolib.Client(**host.client_args()) as c:
        numbers = []
        for frame in c.frames(timeout=HANG):
            numbers.append(frame.frame_number)
            assert [rb.id for rb in frame.rigid_bodies] == [1, 2, 3, 4, 5]
            if len(numbers) == 8:
                break
            time.sleep(0.02)  # ten frames arrive meanwhile
        stats = c.stats()
    assert numbers == sorted(set(numbers)), numbers
    # Each step took the newest frame, so the steps skipped frames...
    assert numbers[-1] - numbers[0] > 2 * (len(numbers) - 1), numbers
    # ...which the counters call superseded: reception kept up.
    assert stats.frames_pulled == len(numbers)
    assert stats.frames_superseded > 0
    assert stats.frames_lost == 0 and stats.kernel_drops == 0
    assert stats.frames_received >= stats.frames_pulled + stats.frames_superseded - 1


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
def test_close_ends_a_waiting_pull_at_once(start_host, unicast):
    silent = start_host(rate=0, unicast=unicast)
    c = kestrolib.Client(**silent.client_args())
    c.connect()
    ended = threading.Event()
    outcome = []

    def loop():
        outcome.append(list(c.frames(timeout=None)))  # no time-out: only close() ends it
        ended.set()

    puller = threading.Thread(target=loop)
    puller.start()
    assert wait_until(lambda: c._pullers == 1), "the loop never waited"
    started = time.monotonic()
    c.close()
    closing = time.monotonic() - started
    assert ended.wait(HANG)
    puller.join()
    assert outcome == [[]]
    # close() did not wait out a slice of the loop's wait (1 s each).
    assert closing < 0.9, f"close() took {closing:.2f} s"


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
