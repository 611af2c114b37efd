"""The client: a connection to one host, over the library's C functions."""

import asyncio
import ctypes
import math
import operator
import socket
import threading
import time
import weakref
from ctypes import byref, c_double, c_int, c_uint, c_void_p

from . import _library, _log
from . import _records as r
from .descriptions import Server, descriptions_from_record
from .errors import BadStateError, HostCheckError, KestroError, NoHostError, Result, StreamTimeoutError, error_for
from .frame import Frame, ModelNames, frame_from_address
from .framequeue import AsyncWaiters, FrameQueue
from .stats import StreamStats

_open_clients = weakref.WeakSet()
# The host check key is process-wide in the library and is read while a
# connection is made, so setting it and connecting happen under one lock.
_connect_lock = threading.Lock()


def _close_all():
    for client in list(_open_clients):
        try:
            client.close()
        except KestroError:
            pass


_library.add_shutdown_hook(_close_all)


def _release(handle, trampoline):
    """Disconnects and destroys a client handle. `trampoline` is the frame
    callback the library may still hold; it stays alive until this returns."""
    lib = _library.load()
    # Disconnect joins the library's threads; the GIL is released meanwhile,
    # so a callback in progress can finish.
    lib.Kestro_Client_Disconnect(handle)
    lib.Kestro_Client_Destroy(handle)
    del trampoline


def parse_key(key):
    """The host check key as four 32-bit words: from 32 hex digits (first word
    first, the form kestro-host --key takes) or from four integers."""
    if isinstance(key, str):
        digits = key.strip()
        if len(digits) != 32 or any(c not in "0123456789abcdefABCDEF" for c in digits):
            raise ValueError("a host check key is 32 hex digits: four 32-bit words, first word first")
        return tuple(int(digits[i : i + 8], 16) for i in range(0, 32, 8))
    words = tuple(key)
    if len(words) != 4 or not all(isinstance(w, int) and 0 <= w <= 0xFFFFFFFF for w in words):
        raise ValueError("a host check key is four 32-bit unsigned integers, or 32 hex digits")
    return words


# The library's own key, which serves until something sets another (the
# library has no call that reads it back). kestro-host uses it by default.
BUILT_IN_KEY = (0x4B455354, 0x524F4C49, 0x42484F53, 0x54434B31)
# The key of clients made without `key`; set_host_check_key replaces it.
_default_key = BUILT_IN_KEY


def set_host_check_key(key):
    """Sets the host check key of the clients made without `key` (and the
    library's key, for the whole process). None goes back to the built-in key."""
    global _default_key
    lib = _library.load()
    words = BUILT_IN_KEY if key is None else parse_key(key)
    with _connect_lock:
        _call(lib.Kestro_SetHostCheckKey, (c_uint * 4)(*words), what="setting the host check key")
        _default_key = words


def _call(function, *args, what):
    """Calls a C function and raises the KestroError of its result."""
    _log.begin_call()
    rc = function(*args)
    if rc != Result.OK:
        raise error_for(rc, f"{what} failed ({_result_name(rc)})", _log.error_lines())


def _result_name(rc):
    try:
        return f"result {Result(rc).name}"
    except ValueError:
        return f"result {rc}"


def _address(value, name, optional=False):
    """An IPv4 address in dotted form: the library takes no host names."""
    if value is None and optional:
        return None
    text = str(value)
    try:
        socket.inet_pton(socket.AF_INET, text)
    except OSError:
        raise ValueError(f"{name} must be an IPv4 address such as 127.0.0.1, not {value!r}") from None
    return text


def _host_address(value, name):
    """(dotted IPv4 address, how to name it in messages) of an address or a
    host name; a name is resolved here, to the first IPv4 address it has."""
    if not isinstance(value, str):
        return _address(value, name), str(value)
    try:
        socket.inet_pton(socket.AF_INET, value)
        return value, value
    except OSError:
        pass
    try:
        found = socket.getaddrinfo(value, None, socket.AF_INET, socket.SOCK_DGRAM)
    except (OSError, UnicodeError) as e:
        raise ValueError(
            f"{name} must be an IPv4 address such as 127.0.0.1 or a host name that has one; "
            f"{value!r} does not resolve ({getattr(e, 'strerror', None) or e})"
        ) from None
    addresses = list(dict.fromkeys(info[4][0] for info in found))
    others = f" (the first of {len(addresses)}: {', '.join(addresses)})" if len(addresses) > 1 else ""
    _log.logger.info("%s %s is %s%s", name, value, addresses[0], others)
    return addresses[0], f"{value} ({addresses[0]})"


def _port(value, name):
    """A port number from any integral value (numpy's too); never a bool."""
    number = None
    if not isinstance(value, bool):
        try:
            number = operator.index(value)
        except TypeError:
            pass
    if number is None or not 0 < number < 65536:
        raise ValueError(f"{name} must be a port number from 1 to 65535, not {value!r}")
    return number


class Client:
    """A connection to one host.

    Use it as a context manager, which connects on entry and disconnects on
    exit::

        with kestrolib.Client("127.0.0.1") as c:
            print(c.server.app)
            c.on_frame(lambda frame: print(frame.frame_number))

    `server` is an IPv4 address or a host name, resolved to its first IPv4
    address when the client is made (server_address holds it). `key` is the
    host check key of this client's connections; None is the built-in key (or
    the one set_host_check_key gave). Methods may be called from any thread;
    close() waits for calls in progress on other threads.
    """

    def __init__(
        self,
        server="127.0.0.1",
        local=None,
        unicast=False,
        command_port=1510,
        data_port=1511,
        group=None,
        key=None,
    ):
        self.server_address, self._server_text = _host_address(server, "server")
        self.local = _address(local, "local", optional=True)
        self.unicast = bool(unicast)
        self.command_port = _port(command_port, "command_port")
        self.data_port = _port(data_port, "data_port")
        self.group = _address(group, "group", optional=True)
        self._key = parse_key(key) if key is not None else None
        self._handle = None
        self._on_frame = None
        self._callback_thread = None  # ident of the library thread while it runs the callback
        self._callback_errors = 0
        self._last_callback_report = -math.inf
        # Held by every call from a thread other than the callback's, and by
        # close(), so that the handle is never destroyed under a call.
        self._lock = threading.Lock()
        # One request at a time per client, whichever thread makes it.
        self._request_lock = threading.Lock()
        # Calls waiting in WaitForFrame hold no lock (close() must not wait out
        # their time-out); they count themselves here instead, and close()
        # destroys the handle only once the count is back at zero.
        self._pulls = threading.Condition(threading.Lock())
        self._pullers = 0
        # Frame records (283 KB each) kept for reuse by pulls; each is
        # released (Kestro_FreeFrame) before it goes back.
        self._spare_records = []
        self._final_stats = None  # the counters as close() left them
        # Frame queues of frames(every=True) and aframes(every=True), weakly:
        # a queue its loop dropped stops being filled. Replaced whole, never
        # changed in place, so the callback reads them without a lock.
        self._queues = ()
        self._async_pullers = 0  # aframes() iterations of the newest frame
        self._async_waiters = AsyncWaiters()  # their tasks, while they wait
        # Guards _queues, _async_pullers and which callback is installed.
        self._sinks_lock = threading.Lock()
        self._names = ModelNames()  # of the current connection, from descriptions()
        me = weakref.ref(self)
        # The library calls this for as long as the handle lives; it is kept
        # with the client, so the address the library holds stays valid.
        self._trampoline = r.KestroFrameCallback(lambda frame, _context: Client._deliver(me, frame))

    # -- lifecycle ------------------------------------------------------------

    def __enter__(self):
        self.connect()
        return self

    def __exit__(self, *exc):
        self.close()

    def __repr__(self):
        state = "connected" if self._handle is not None else "not connected"
        how = "unicast" if self.unicast else "multicast"
        return f"<kestrolib.Client {self._server_text}:{self.command_port} {how}, {state}>"

    @property
    def connected(self):
        return self._handle is not None

    def connect(self):
        """Connects to the host: handshake, host check, then frames start to arrive.

        Raises NoHostError when no host answered (after about 1.5 s), and
        HostCheckError when a host answered but failed the host check.
        """
        lib = _library.load()
        with self._lock:
            if self._handle is not None:
                raise BadStateError("the client is already connected; close() it first", Result.BAD_STATE)
            handle = c_void_p()
            _call(lib.Kestro_Client_Create, byref(handle), what="creating a client")
            self._names = ModelNames()
            try:
                if self._on_frame is not None:
                    lib.Kestro_Client_SetFrameReceivedCallback(handle, self._trampoline)
                self._connect(lib, handle)
            except BaseException:
                lib.Kestro_Client_Destroy(handle)
                raise
            self._handle = handle
            _open_clients.add(self)

    def _connect(self, lib, handle):
        params = r.sKestroClientConnectParams()
        params.connectionType = r.ConnectionType_Unicast if self.unicast else r.ConnectionType_Multicast
        params.serverCommandPort = self.command_port
        params.serverDataPort = self.data_port
        params.serverAddress = self.server_address.encode()
        params.localAddress = self.local.encode() if self.local else None
        params.multicastAddress = self.group.encode() if self.group else None
        where = f"{self._server_text}:{self.command_port}"
        key = self._key if self._key is not None else _default_key
        with _connect_lock:
            # Set for every connection: the key is the process's, and another
            # client may have set its own since.
            _call(lib.Kestro_SetHostCheckKey, (c_uint * 4)(*key), what="setting the host check key")
            _log.begin_call()
            rc = lib.Kestro_Client_Connect(handle, byref(params))
            line = _log.error_lines()
        if rc == Result.OK:
            return
        description = r.sServerDescription()
        answered = lib.Kestro_Client_GetServerDescription(handle, byref(description)) == Result.OK
        if answered and description.hostPresent:
            raise error_for(
                rc,
                f"the host at {where} answered but failed the host check; does the key match the host's key?",
                line,
                HostCheckError,
            )
        if rc == Result.NETWORK_ERROR and _requests_sent(lib, handle) == 0:
            # Nothing was sent: the client's sockets could not be made, or (unicast
            # without local) this machine's name has no address to make them on.
            if self.local:
                message = (
                    f"the local address {self.local} cannot be used: the client's sockets could not be opened "
                    f"on it, so nothing was sent to {where}; is it an address of this machine (ip -4 addr "
                    f"lists them)? local=None lets the library choose"
                )
            elif self.unicast and any("Unable to find local" in text for text in line or ()):
                message = (
                    "unicast found no address of this machine: its name does not resolve to one; give local= "
                    "the address of the interface on the host's network"
                )
            else:
                message = f"the client's sockets could not be opened, so nothing was sent to {where}"
            raise error_for(rc, message, line)
        if rc == Result.NETWORK_ERROR:
            raise error_for(
                rc,
                f"no host answered at {where}; is the host running, and are the address and command port "
                f"right? (kestro-discover lists the hosts that answer)",
                line,
                NoHostError,
            )
        raise error_for(rc, f"connecting to {where} failed ({_result_name(rc)})", line)

    def close(self):
        """Disconnects and releases the client; does nothing when not connected.

        Not from inside the frame callback: that would wait for itself.
        """
        if self._callback_thread == threading.get_ident():
            raise BadStateError(
                "close() was called from inside the frame callback, which it would wait for; "
                "return from the callback and close from another thread",
                Result.BAD_STATE,
            )
        with self._lock:
            handle = self._handle
            if handle is None:
                return
            self._handle = None
            _open_clients.discard(self)
            lib = _library.load()
            # Disconnect wakes the calls waiting for a frame; a call about to
            # wait finds the client disconnected and returns at once.
            lib.Kestro_Client_Disconnect(handle)
            with self._sinks_lock:
                queues, self._queues = self._queues, ()
            for ref in queues:
                queue = ref()
                if queue is not None:
                    queue._end()
            self._async_waiters.wake()
            with self._pulls:
                self._pulls.wait_for(lambda: self._pullers == 0)
            self._final_stats = _read_stats(lib, handle)
            _release(handle, self._trampoline)

    disconnect = close

    def __del__(self):
        handle = getattr(self, "_handle", None)
        if handle is None:
            return
        self._handle = None
        try:
            if _log.on_library_thread():
                # Dropped on one of the library's own threads (the last
                # reference went in a callback): that thread cannot join
                # itself, so another one releases the handle.
                threading.Thread(
                    target=_release, args=(handle, self._trampoline), name="kestrolib release", daemon=True
                ).start()
            else:
                _release(handle, self._trampoline)
        except Exception:  # noqa: BLE001 - nothing may escape a finaliser
            pass

    # -- calls ----------------------------------------------------------------

    def _calling(self):
        """The lock a call must hold: none on the callback's own thread (close()
        waits for that thread anyway), the client's lock on any other."""
        if self._callback_thread == threading.get_ident():
            return _NoLock
        return self._lock

    def _require(self):
        if self._handle is None:
            raise BadStateError("the client is not connected; use connect() or a with block", Result.BAD_STATE)
        return self._handle

    @property
    def server(self):
        """The host's description (a Server)."""
        lib = _library.load()
        with self._calling():
            handle = self._require()
            d = r.sServerDescription()
            _call(lib.Kestro_Client_GetServerDescription, handle, byref(d), what="reading the host's description")
        return Server.from_record(d)

    def descriptions(self):
        """Fetches the host's model definitions (a Descriptions).

        Their names are what frame.rigid_body(name) and frame.skeleton(name)
        look up, for every frame of this connection."""
        lib = _library.load()
        out = ctypes.POINTER(r.sDataDescriptions)()
        with self._calling(), self._request_lock:
            handle = self._require()
            _call(lib.Kestro_Client_GetDataDescriptionList, handle, byref(out), what="fetching the data descriptions")
        try:
            descriptions = descriptions_from_record(out.contents)
        finally:
            lib.Kestro_FreeDescriptions(out)
        self._names.update(descriptions)
        return descriptions

    def command(self, text, timeout=0.2, attempts=10):
        """Sends a text command and returns the host's reply as text.

        The command is sent up to `attempts` times within `timeout` seconds
        until a reply arrives. Raises UnrecognizedError when the host does not
        know the command and NetworkError when no reply came.
        """
        data = text.encode("utf-8")
        if b"\0" in data:
            raise ValueError("a command cannot contain a NUL character")
        if not isinstance(attempts, int) or attempts < 1:
            raise ValueError("attempts must be 1 or more")
        if not timeout > 0:
            raise ValueError("timeout must be a positive number of seconds")
        per_attempt = max(1, round(timeout * 1000 / attempts))
        lib = _library.load()
        reply = c_void_p()
        length = c_int()
        with self._calling(), self._request_lock:
            handle = self._require()
            _call(
                lib.Kestro_Client_SendMessageAndWait,
                handle,
                data,
                attempts,
                per_attempt,
                byref(reply),
                byref(length),
                what=f"the command {text!r}",
            )
            # The reply lives in the client only until its next request.
            raw = ctypes.string_at(reply.value, length.value) if reply.value and length.value > 0 else b""
        return raw.split(b"\0", 1)[0].decode("utf-8", "replace")

    def latency(self, frame):
        """Seconds since the frame left the host's camera stage, by the host clock estimate.

        Takes a Frame (its first host clock timestamp) or a host clock value.
        None until the library has its first estimate, for hosts that send no
        host clock (before protocol 3.0), and for hosts that give no clock rate.
        """
        ticks = frame.host_clock_timestamps[0] if isinstance(frame, Frame) else int(frame)
        if ticks <= 0:
            return None
        lib = _library.load()
        seconds = c_double()
        with self._calling():
            handle = self._require()
            _call(
                lib.Kestro_Client_SecondsSinceHostTimestamp,
                handle,
                ticks,
                byref(seconds),
                what="converting a host timestamp",
            )
        value = seconds.value
        # The library answers the lowest double while it has no estimate.
        return value if math.isfinite(value) and value > -1e300 else None

    def stats(self):
        """The stream's health counters since the connection started (a StreamStats).

        Cheap, and safe from any thread, the frame callback's included: the
        library reads its counters without stopping reception. Still readable
        after close(), until the client connects again.
        """
        lib = _library.load()
        with self._calling():
            handle = self._handle
            if handle is None:
                if self._final_stats is not None:
                    return self._final_stats
                raise BadStateError("the client has not connected yet; there are no counters", Result.BAD_STATE)
            return _read_stats(lib, handle)

    # -- pulling the newest frame -----------------------------------------------

    def latest(self, timeout=0):
        """The newest frame not yet returned by latest() or frames() of this client.

        Waits up to `timeout` seconds for one (0: do not wait) and returns None
        when none came. "Not yet returned" holds for the client as a whole:
        when several threads pull, each frame goes to one of them only, and
        frames that arrived while nobody pulled are skipped (counted as
        superseded in stats(), not as lost). Reception never waits for a
        puller, however slow. A frame callback may be installed at the same
        time; both see every frame they ask for.
        """
        return self._wait_newest(_seconds(timeout, "timeout"))

    def frames(self, timeout=1.0, every=False, maxsize=1000):
        """Iterates over the frames on the caller's thread.

        By default each step returns the newest frame that this client has not
        returned yet (see latest()), waiting for the next one when the loop is
        quicker than the stream; a slow loop skips frames instead of falling
        behind. With `every`, it returns every frame in order from a FrameQueue
        of up to `maxsize` frames that the frame callback fills (see
        FrameQueue). When no frame arrives for `timeout` seconds (None: wait
        for ever), StreamTimeoutError is raised; its `stats` (and its message)
        say what the client saw meanwhile. The iteration ends when the client
        is closed, from another thread for instance. BadStateError when the
        client is not connected.
        """
        return self._iteration(timeout, every, maxsize, self._newest_frames)

    def aframes(self, timeout=1.0, every=False, maxsize=1000):
        """frames() for asyncio: `async for frame in client.aframes()`.

        The same pull as frames() (or the same FrameQueue, with `every`),
        without a thread: the frame callback wakes the waiting task on its
        event loop. Arguments and errors as for frames().
        """
        return self._iteration(timeout, every, maxsize, self._newest_frames_async)

    def _iteration(self, timeout, every, maxsize, newest):
        # Checked now, not at the first step of the iteration.
        timeout = _seconds(timeout, "timeout", none_waits_for_ever=True)
        if every:
            return self._frame_queue(timeout, maxsize)
        with self._calling():
            self._require()
        return newest(timeout)

    def _newest_frames(self, timeout):
        while True:
            frame = self._wait_newest(timeout, ending=True)
            if frame is _CLOSED:
                return
            if frame is None:
                raise self._timeout_error(timeout)
            yield frame

    async def _newest_frames_async(self, timeout):
        loop = asyncio.get_running_loop()
        self._change_sinks(async_pullers=1)
        try:
            while True:
                deadline = None if timeout is None else loop.time() + timeout
                while True:
                    # Waiting before looking: a frame that comes in between
                    # still wakes the task.
                    waiter = self._async_waiters.add(loop)
                    try:
                        frame = self._pull(0, ending=True)
                        if frame is _CLOSED:
                            return
                        if frame is not None:
                            break
                        remaining = None if deadline is None else deadline - loop.time()
                        if remaining is not None and remaining <= 0:
                            raise self._timeout_error(timeout)
                        await asyncio.wait((waiter,), timeout=remaining)
                    finally:
                        self._async_waiters.discard(waiter)
                yield frame
        finally:
            self._change_sinks(async_pullers=-1)

    def _wait_newest(self, timeout, ending=False):
        """Pulls the newest frame, waiting up to `timeout` seconds (None: for
        ever) in slices short enough that a signal handler (Ctrl-C) runs
        promptly: the library's wait holds the thread until it returns."""
        if timeout == 0:
            return self._pull(0, ending)
        deadline = None if timeout is None else time.monotonic() + timeout
        while True:
            slice_ms = _WAIT_SLICE_MS
            if deadline is not None:
                slice_ms = min(slice_ms, math.ceil(max(0.0, deadline - time.monotonic()) * 1000))
            frame = self._pull(slice_ms, ending)
            if frame is not None or (deadline is not None and time.monotonic() >= deadline):
                return frame

    def _pull(self, timeout_ms, ending=False):
        lib = _library.load()
        on_callback = self._callback_thread == threading.get_ident()
        if on_callback and timeout_ms > 0:
            raise BadStateError(
                "waiting for a frame inside the frame callback would hold up the very frame it waits for; "
                "use latest() without a timeout there, or pull from another thread",
                Result.BAD_STATE,
            )
        with self._calling():
            if self._handle is None and ending:
                return _CLOSED
            handle = self._require()
            with self._pulls:
                self._pullers += 1
        record = self._spare_records.pop() if self._spare_records else r.sFrameOfMocapData()
        try:
            _log.begin_call()
            rc = lib.Kestro_Client_WaitForFrame(handle, byref(record), timeout_ms)
            if rc == Result.OK:
                received = _arrival_of_newest(lib, handle)
                try:
                    return frame_from_address(ctypes.addressof(record), received, self._names)
                finally:
                    lib.Kestro_FreeFrame(byref(record))
            line = _log.error_lines()
        finally:
            self._spare_records.append(record)
            with self._pulls:
                self._pullers -= 1
                self._pulls.notify_all()
        if rc == Result.TIMEOUT:
            return None
        if rc == Result.BAD_STATE and self._handle is not handle:
            # close() ended the wait.
            if ending:
                return _CLOSED
            raise BadStateError("the client was closed while waiting for a frame", rc, line)
        raise error_for(rc, f"waiting for a frame failed ({_result_name(rc)})", line)

    def _timeout_error(self, timeout):
        stats = self._stats_or_none()
        hint = stats.diagnosis() if stats is not None else "the client was closed"
        return StreamTimeoutError(f"no frame arrived in {timeout:g} s: {hint}", stats=stats)

    def _stats_or_none(self):
        try:
            return self.stats()
        except KestroError:
            return None

    # -- every frame: the queues ------------------------------------------------

    def _frame_queue(self, timeout, maxsize):
        if isinstance(maxsize, bool) or not isinstance(maxsize, int) or maxsize < 1:
            raise ValueError(f"maxsize must be a number of frames, 1 or more, not {maxsize!r}")
        queue = FrameQueue(self, timeout, maxsize)
        with self._calling():
            self._require()
            self._change_sinks(queue=queue)
        return queue

    def _remove_queue(self, queue):
        self._change_sinks(drop=lambda ref: ref() is queue)

    def _change_sinks(self, queue=None, drop=None, async_pullers=0):
        """Adds or drops a frame queue or an async puller, and installs the
        frame callback while anything needs it (removes it when nothing does)."""
        with self._sinks_lock:
            # Queues their loops dropped go too (the callback notices them).
            queues = tuple(ref for ref in self._queues if ref() is not None and not (drop and drop(ref)))
            if queue is not None:
                queues += (weakref.ref(queue),)
            self._queues = queues
            self._async_pullers += async_pullers
            self._install_callback()

    def _install_callback(self):
        # Under _sinks_lock. The handle stays valid: close() takes that lock
        # after it took the handle away, and destroys it only later.
        handle = self._handle
        if handle is None:
            return
        wanted = self._on_frame is not None or self._queues or self._async_pullers > 0
        installed = self._trampoline if wanted else r.KestroFrameCallback()
        _call(
            _library.load().Kestro_Client_SetFrameReceivedCallback,
            handle,
            installed,
            what="installing the frame callback",
        )

    # -- the frame callback -----------------------------------------------------

    def on_frame(self, fn):
        """Calls fn(frame) for every frame, on the library's receiving thread.

        Rules: fn runs on the library's thread, one frame at a time and in
        order, holding the GIL; while it runs no frame is received, so keep it
        short and hand heavy work to a thread of your own (or read
        frames(every=True) there). The Frame is a copy and stays valid. An
        exception from fn is logged to the "kestrolib" logger and the frame is
        skipped. Do not call close() from fn, and do not send commands from it
        on a unicast client (their replies arrive on the very thread that runs
        fn). None removes the callback. Returns fn, so it also serves as a
        decorator.
        """
        if fn is not None and not callable(fn):
            raise TypeError("on_frame takes a callable, or None")
        with self._calling():
            self._on_frame = fn
            self._change_sinks()
        return fn

    @staticmethod
    def _deliver(ref, address):
        # On the library's receiving thread; nothing may raise into C.
        received = (time.monotonic(), time.time())
        ident = threading.get_ident()
        known = _log.is_registered(ident)
        _log.enter_library_thread()
        client = ref()
        fn = None
        try:
            if client is not None and address:
                # The puller's copy is in place before the callback runs.
                client._async_waiters.wake()
                fn = client._on_frame
                refs = client._queues
                queues = [q for q in (ref_() for ref_ in refs) if q is not None]
                if len(queues) < len(refs):
                    client._change_sinks()  # a loop dropped its queue: stop filling it
                if fn is not None or queues:
                    frame = frame_from_address(address, received, client._names)
                    for queue in queues:
                        queue._put(frame)
                    del queues
                    if fn is not None:
                        client._callback_thread = ident
                        fn(frame)
        except BaseException:  # noqa: BLE001 - reported, never raised into the library
            client._report_callback_error()
        finally:
            if client is not None:
                client._callback_thread = None
            # The last reference to the client (or to a queue) may go here;
            # its finaliser must still know that it runs on a library thread.
            del client, fn
            _log.leave_library_thread()
            _log.forget_foreign_thread(ident, known)

    def _report_callback_error(self):
        # At most one traceback a second: a callback that fails on every frame
        # must not flood the log at the frame rate.
        self._callback_errors += 1
        now = time.monotonic()
        if now - self._last_callback_report >= 1.0:
            self._last_callback_report = now
            _log.logger.exception(
                "the frame callback raised (%d time(s) so far); the frame was skipped", self._callback_errors
            )


class _NoLockType:
    def __enter__(self):
        return self

    def __exit__(self, *exc):
        return False


_NoLock = _NoLockType()

# Returned by _pull when close() ended the wait, to end frames() quietly.
_CLOSED = object()

# The library's wait holds the calling thread until it returns, and Python
# runs signal handlers (KeyboardInterrupt) only between calls: a pull waits in
# slices of this many milliseconds, so Ctrl-C ends it within one. close() wakes
# it at any point.
_WAIT_SLICE_MS = 50


def _stats_record(lib, handle, quiet=False):
    """The raw counters record; None when it cannot be read and `quiet`."""
    record = r.sKestroStreamStats()
    record.size = ctypes.sizeof(record)
    if quiet:
        return record if lib.Kestro_Client_GetStreamStats(handle, byref(record)) == Result.OK else None
    _call(lib.Kestro_Client_GetStreamStats, handle, byref(record), what="reading the stream counters")
    return record


def _read_stats(lib, handle):
    return StreamStats.from_record(_stats_record(lib, handle))


def _requests_sent(lib, handle):
    record = _stats_record(lib, handle, quiet=True)
    return None if record is None else record.requestsSent


def _arrival_of_newest(lib, handle):
    """(monotonic, system clock) arrival of the frame a pull just returned.

    A pull returns the newest frame, and the library knows how long ago the
    newest frame arrived; a frame that came in the microseconds since makes
    this its arrival instead, one frame interval late at most."""
    record = _stats_record(lib, handle, quiet=True)
    age = record.secondsSinceLastFrame if record is not None else -1.0
    age = age if age > 0 else 0.0
    return time.monotonic() - age, time.time() - age


def _seconds(seconds, name, none_waits_for_ever=False):
    """A time-out in seconds, checked (None only where it means no end)."""
    if seconds is None and none_waits_for_ever:
        return None
    if isinstance(seconds, bool) or not isinstance(seconds, (int, float)) or not seconds >= 0:
        raise ValueError(f"{name} must be a number of seconds, 0 or more, not {seconds!r}")
    if seconds > 2_000_000:
        raise ValueError(f"{name} is limited to 2,000,000 seconds; use None to wait without end")
    return float(seconds)
