"""Pulling the newest frame (latest(), frames()) and the stream counters
(stats()), against kestro-host on both transports."""

import asyncio
import os
import signal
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


NOT_CONNECTED = [
    ("latest", lambda c: c.latest()),
    ("frames", lambda c: c.frames()),
    ("frames every", lambda c: c.frames(every=True)),
    ("aframes", lambda c: c.aframes()),
    ("aframes every", lambda c: c.aframes(every=True)),
]


def test_latest_without_waiting_and_the_errors_of_a_pull(start_host):
    silent = start_host(rate=0)
    c = kestrolib.Client(**silent.client_args())
    for name, pull in NOT_CONNECTED:
        with pytest.raises(kestrolib.BadStateError, match="not connected"):
            pull(c)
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
        assert isinstance(e.value, kestrolib.KestroError) and isinstance(e.value, TimeoutError)
        assert e.value.stats.frames_received == 0
        assert e.value.stats.seconds_since_last_heard is not None
        assert "streams no frames" in str(e.value)
    # The counters stay readable after close, as it left them.
    assert c.stats().requests_sent >= 1
    for name, pull in NOT_CONNECTED:
        with pytest.raises(kestrolib.BadStateError, match="not connected"):
            pull(c)


# Pulls that wait far longer than the test: only the signal can end them in time.
WAITS = [
    ("latest", lambda c: c.latest(timeout=HANG)),
    ("frames", lambda c: next(c.frames(timeout=HANG))),
    ("frames forever", lambda c: next(c.frames(timeout=None))),
    ("frames every", lambda c: next(c.frames(every=True, timeout=HANG))),
]


@pytest.mark.parametrize("pull", [w[1] for w in WAITS], ids=[w[0] for w in WAITS])
def test_ctrl_c_interrupts_a_pull_that_waits(start_host, pull):
    silent = start_host(rate=0)
    with kestrolib.Client(**silent.client_args()) as c:
        # Sent from another thread while the main thread waits in the pull;
        # Python runs the handler (KeyboardInterrupt) on the main thread.
        timer = threading.Timer(0.2, os.kill, (os.getpid(), signal.SIGINT))
        previous = signal.signal(signal.SIGINT, signal.default_int_handler)
        started = time.monotonic()
        try:
            timer.start()
            with pytest.raises(KeyboardInterrupt):
                pull(c)
            elapsed = time.monotonic() - started
        finally:
            timer.cancel()
            timer.join()
            signal.signal(signal.SIGINT, previous)
        assert elapsed < HANG / 3, f"KeyboardInterrupt came after {elapsed:.1f} s"
        # The interrupted pull left nothing behind: the client pulls and closes as before.
        assert c._pullers == 0 and c.latest() is None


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

    queue = c.frames(every=True, timeout=None)

    def read_queue():
        outcome["every"] = list(queue)

    pullers = [threading.Thread(target=f) for f in (wait_long, iterate, read_queue)]
    for t in pullers:
        t.start()
    assert wait_until(lambda: c._pullers == 2 and queue._ready._waiters), "the pulls never waited"
    closer = threading.Thread(target=c.close)
    closer.start()
    closer.join(HANG)
    assert not closer.is_alive(), "close() waited for the pulls instead of waking them"
    for t in pullers:
        t.join(HANG)
        assert not t.is_alive()
    assert outcome == {"latest": "the client was closed while waiting for a frame", "frames": [], "every": []}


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


def paused(host, client):
    """Stops the host's process once it streams, and waits until its last frame has come in."""
    assert wait_until(lambda: client.stats().seconds_since_last_frame is not None), "no frame came"
    host.process.send_signal(signal.SIGSTOP)

    def quiet():
        age = client.stats().seconds_since_last_frame
        return age is not None and age > 0.1

    assert wait_until(quiet), "frames kept coming from a stopped host"


def test_every_frame_in_order_and_what_a_full_queue_drops(start_host):
    host = start_host()  # 500 frames a second
    with kestrolib.Client(**host.client_args()) as c:
        try:
            # Both queues are made while nothing arrives, so they are offered the same frames.
            paused(host, c)
            every = c.frames(every=True, timeout=HANG)
            small = c.frames(every=True, timeout=HANG, maxsize=5)
            host.process.send_signal(signal.SIGCONT)
            read = []
            for frame in every:
                read.append(frame)
                if len(read) % 10 == 0:
                    time.sleep(0.05)  # 25 frames arrive meanwhile: slower than the stream for a while
                if len(read) == 100:
                    break
            paused(host, c)
            stats = c.stats()
            read += [next(every) for _ in range(len(every))]
            waiting = len(small)
            tail = [next(small) for _ in range(waiting)]
            c.close()  # before the host goes on: nothing more comes
        finally:
            host.process.send_signal(signal.SIGCONT)
    numbers = [f.frame_number for f in read]
    assert stats.frames_lost == 0 and stats.kernel_drops == 0
    # Nothing skipped, nothing twice, in order, however slow the loop was.
    assert numbers == list(range(numbers[0], numbers[0] + len(numbers)))
    assert every.dropped == 0 and len(read) > 100
    # The small queue kept the newest 5 and counted the rest as dropped.
    assert waiting == 5 and [f.frame_number for f in tail] == numbers[-5:]
    assert small.dropped == len(numbers) - 5
    # A closed client ends the loops once what was queued has been read.
    assert list(every) == [] and list(small) == []


def leave_the_loop(c):
    for _ in c.frames(every=True, timeout=HANG):
        break  # the loop drops the queue


def close_the_queue(c):
    with c.frames(every=True, timeout=HANG) as queue:
        next(queue)


@pytest.mark.parametrize("leave", [leave_the_loop, close_the_queue], ids=["dropped", "closed"])
def test_a_queue_left_behind_is_no_longer_filled(host, leave):
    with kestrolib.Client(**host.client_args()) as c:
        leave(c)
        assert wait_until(lambda: c._queues == ()), "the client still fills a queue nobody reads"
        c.latest(timeout=HANG)  # the frame that noticed it has been handled
        delivered = c.stats().frames_delivered
        assert delivered > 0
        for _ in range(3):
            assert c.latest(timeout=HANG) is not None
        # Nothing needs the frame callback any more, so it is no longer called.
        assert c.stats().frames_delivered == delivered


def test_frames_carry_their_local_arrival_time(start_host):
    host = start_host()
    with kestrolib.Client(**host.client_args()) as c:
        try:
            copies = []
            c.on_frame(copies.append)  # stamped by the callback as they arrive
            first = c.latest(timeout=HANG)  # pulls are served from here on
            assert wait_until(lambda: copies and copies[-1].frame_number > first.frame_number)
            paused(host, c)
            pulled_at = time.monotonic()
            pulled = c.latest()
        finally:
            host.process.send_signal(signal.SIGCONT)
    # The pulled frame came in before the host stopped, not when it was pulled...
    assert pulled.received_monotonic < pulled_at - 0.05
    # ...at the time the callback stamped on its copy as it arrived.
    (copy,) = [f for f in copies if f.frame_number == pulled.frame_number]
    assert abs(pulled.received_monotonic - copy.received_monotonic) < 0.1
    offset = time.time() - time.monotonic()
    for frame in (pulled, copy):
        assert abs(frame.received_time - frame.received_monotonic - offset) < 0.1


def test_aframes_pulls_on_the_event_loop_without_threads(start_host):
    host = start_host()
    threads = len(os.listdir("/proc/self/task"))

    async def main(c):
        ticks = 0

        async def ticker():  # runs whenever the pulls wait: the loop is never blocked
            nonlocal ticks
            while True:
                ticks += 1
                await asyncio.sleep(0.001)

        other = asyncio.create_task(ticker())
        newest, every, threads_meanwhile = [], [], None
        async for frame in c.aframes(timeout=HANG):
            newest.append(frame.frame_number)
            threads_meanwhile = len(os.listdir("/proc/self/task"))
            if len(newest) == 20:
                break
        async for frame in c.aframes(every=True, timeout=HANG):
            every.append(frame.frame_number)
            if len(every) == 50:
                break
        other.cancel()
        return newest, every, ticks, threads_meanwhile

    with kestrolib.Client(**host.client_args()) as c:
        connected_threads = len(os.listdir("/proc/self/task"))
        newest, every, ticks, threads_meanwhile = asyncio.run(main(c))
    # No thread of its own (the library's may end meanwhile, the reverse lookup's for one).
    assert connected_threads > threads and threads_meanwhile <= connected_threads
    assert newest == sorted(set(newest)) and ticks > 0
    assert every == list(range(every[0], every[0] + 50))


def test_aframes_time_out_and_end_at_close(start_host):
    silent = start_host(rate=0)

    async def main(c):
        with pytest.raises(kestrolib.StreamTimeoutError):
            async for _ in c.aframes(timeout=0.2):
                pass
        loop = asyncio.get_running_loop()
        # Closed from another thread while both kinds wait: both loops end.
        loop.call_later(0.2, lambda: threading.Thread(target=c.close).start())
        newest = [f async for f in c.aframes(timeout=None)]
        return newest

    with kestrolib.Client(**silent.client_args()) as c:
        queue = c.aframes(every=True, timeout=None)

        async def both():
            return await asyncio.gather(main(c), collect(queue))

        assert asyncio.run(both()) == [[], []]


async def collect(frames):
    return [f async for f in frames]


def test_two_hosts_on_one_group_and_port_are_named_in_the_diagnosis(start_host):
    first = start_host()
    with kestrolib.Client(**first.client_args()) as c:
        # The second host starts well behind the first, so their numbers lie apart.
        assert wait_until(lambda: c.stats().frames_received >= 300)
        start_host("--data-port", str(first.data_port))
        assert wait_until(lambda: c.stats().frames_other_stream >= 50)
        s = c.stats()
    assert s.host_restarts == 0 and s.frames_stray >= s.frames_other_stream
    assert "two streams seem to share this group and port; give each host its own" in s.diagnosis()
