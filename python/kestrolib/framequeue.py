"""Every frame, in order, on the caller's thread: a bounded queue that the
frame callback fills, read by a for loop or an async for loop."""

import asyncio
import collections
import threading
import time

from . import _log
from .errors import BadStateError, Result


def _resolve(future):
    if not future.done():
        future.set_result(None)


class AsyncWaiters:
    """asyncio futures waiting for a frame, resolved from the library's thread.

    A waiter is added before the caller looks for a frame, so a frame that
    arrives between the look and the await still wakes it.
    """

    def __init__(self):
        self._lock = threading.Lock()  # guards _waiting
        self._waiting = []  # (loop, future)

    def add(self, loop):
        future = loop.create_future()
        with self._lock:
            self._waiting.append((loop, future))
        return future

    def discard(self, future):
        with self._lock:
            self._waiting = [(loop, f) for loop, f in self._waiting if f is not future]

    def wake(self):
        """Resolves every waiting future, each on its own event loop."""
        if not self._waiting:
            return
        with self._lock:
            waiting, self._waiting = self._waiting, []
        for loop, future in waiting:
            try:
                loop.call_soon_threadsafe(_resolve, future)
            except RuntimeError:
                pass  # that loop is closed; nobody waits on it any more


class FrameQueue:
    """Every frame a client receives, in the order of arrival, for a loop on
    the caller's thread (Client.frames(every=True)) or an asyncio task
    (Client.aframes(every=True)).

    The client's frame callback puts each frame in the queue, from the moment
    the queue is made; the loop takes them out. When the loop falls more than
    `maxsize` frames behind, the oldest frame waiting is dropped for each new
    one and counted in `dropped`; len() is the number waiting. When no frame
    comes for `timeout` seconds (None: wait for ever), StreamTimeoutError is
    raised. The iteration ends once the client is closed and the frames queued
    before have been read. close() (or leaving a with block, or dropping the
    queue) stops the queueing.
    """

    def __init__(self, client, timeout, maxsize):
        self._client = client
        self._timeout = timeout
        self.maxsize = maxsize
        self.dropped = 0
        self._frames = collections.deque()
        self._ready = threading.Condition(threading.Lock())  # guards _frames, dropped, _ended
        self._ended = False
        self._async = AsyncWaiters()

    def __repr__(self):
        return f"<kestrolib.FrameQueue {len(self)} waiting of {self.maxsize}, {self.dropped} dropped>"

    def __len__(self):
        return len(self._frames)

    # -- filled on the library's receiving thread ---------------------------------

    def _put(self, frame):
        first_drop = False
        with self._ready:
            if self._ended:
                return
            if len(self._frames) >= self.maxsize:
                self._frames.popleft()
                self.dropped += 1
                first_drop = self.dropped == 1
            self._frames.append(frame)
            self._ready.notify()
        self._async.wake()
        if first_drop:
            _log.logger.warning(
                "a frame queue is full (%d frames): the loop reading it is slower than the stream, so the "
                "oldest frames are dropped; its `dropped` counts them",
                self.maxsize,
            )

    def _end(self):
        """No frame comes any more; the loop reads what is queued, then stops."""
        with self._ready:
            self._ended = True
            self._ready.notify_all()
        self._async.wake()

    def close(self):
        """Stops queueing; frames already queued can still be read."""
        self._client._remove_queue(self)
        self._end()

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()

    # -- read on the caller's thread ------------------------------------------------

    def __iter__(self):
        return self

    def __next__(self):
        if self._client._callback_thread == threading.get_ident():
            raise BadStateError(
                "reading a frame queue inside the frame callback would hold up the very frames it waits for; "
                "read it from another thread",
                Result.BAD_STATE,
            )
        deadline = None if self._timeout is None else time.monotonic() + self._timeout
        with self._ready:
            while not self._frames:
                if self._ended:
                    raise StopIteration
                remaining = None if deadline is None else deadline - time.monotonic()
                if remaining is not None and remaining <= 0:
                    break
                self._ready.wait(remaining)
            else:
                return self._frames.popleft()
        raise self._client._timeout_error(self._timeout)

    # -- read by an asyncio task ----------------------------------------------------

    def __aiter__(self):
        return self

    async def __anext__(self):
        loop = asyncio.get_running_loop()
        deadline = None if self._timeout is None else loop.time() + self._timeout
        while True:
            waiter = self._async.add(loop)
            try:
                with self._ready:
                    if self._frames:
                        return self._frames.popleft()
                    ended = self._ended
                if ended:
                    raise StopAsyncIteration
                remaining = None if deadline is None else deadline - loop.time()
                if remaining is not None and remaining <= 0:
                    raise self._client._timeout_error(self._timeout)
                await asyncio.wait((waiter,), timeout=remaining)
            finally:
                self._async.discard(waiter)
