"""The client: a connection to one host, over the library's C functions."""

import ctypes
import math
import socket
import threading
import time
import weakref
from ctypes import byref, c_double, c_int, c_uint, c_void_p

from . import _library, _log
from . import _records as r
from .descriptions import Server, descriptions_from_record
from .errors import BadStateError, HostCheckError, KestroError, NoHostError, Result, StreamTimeoutError, error_for
from .frame import Frame, frame_from_address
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


def set_host_check_key(key):
    """Sets the library's host check key for the whole process (see Client's `key`)."""
    lib = _library.load()
    words = (c_uint * 4)(*parse_key(key))
    with _connect_lock:
        _call(lib.Kestro_SetHostCheckKey, words, what="setting the host check key")


def _call(function, *args, what):
    """Calls a C function and raises the KestroError of its result."""
    _log.begin_call()
    rc = function(*args)
    if rc != Result.OK:
        raise error_for(rc, f"{what} failed ({_result_name(rc)})", _log.last_error())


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


def _port(value, name):
    if not isinstance(value, int) or not 0 < value < 65536:
        raise ValueError(f"{name} must be a port number from 1 to 65535, not {value!r}")
    return value


class Client:
    """A connection to one host.

    Use it as a context manager, which connects on entry and disconnects on
    exit::

        with kestrolib.Client("127.0.0.1") as c:
            print(c.server.app)
            c.on_frame(lambda frame: print(frame.frame_number))

    `key` sets the host check key for the whole process before connecting (the
    library keeps one key per process); None leaves the key as it is, which is
    the built-in key unless something set another. Methods may be called from
    any thread; close() waits for calls in progress on other threads.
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
        self.server_address = _address(server, "server")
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
        return f"<kestrolib.Client {self.server_address}:{self.command_port} {how}, {state}>"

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
        where = f"{self.server_address}:{self.command_port}"
        with _connect_lock:
            if self._key is not None:
                _call(lib.Kestro_SetHostCheckKey, (c_uint * 4)(*self._key), what="setting the host check key")
            _log.begin_call()
            rc = lib.Kestro_Client_Connect(handle, byref(params))
            line = _log.last_error()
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
        """Fetches the host's model definitions (a Descriptions)."""
        lib = _library.load()
        out = ctypes.POINTER(r.sDataDescriptions)()
        with self._calling(), self._request_lock:
            handle = self._require()
            _call(lib.Kestro_Client_GetDataDescriptionList, handle, byref(out), what="fetching the data descriptions")
        try:
            return descriptions_from_record(out.contents)
        finally:
            lib.Kestro_FreeDescriptions(out)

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
        return self._pull(_milliseconds(timeout, "timeout"))

    def frames(self, timeout=1.0):
        """Iterates over the newest frames as fast as the loop takes them.

        Each step returns the newest frame that this client has not returned
        yet (see latest()), waiting for the next one when the loop is quicker
        than the stream; a slow loop skips frames instead of falling behind.
        When no frame arrives for `timeout` seconds (None: wait for ever),
        StreamTimeoutError is raised; its `stats` (and its message) say what
        the client saw meanwhile. The iteration ends when the client is closed,
        from another thread for instance.
        """
        wait_ms = None if timeout is None else _milliseconds(timeout, "timeout")
        while True:
            frame = self._pull(_WAIT_FOREVER_SLICE_MS if wait_ms is None else wait_ms, ending=True)
            if frame is _CLOSED:
                return
            if frame is None:
                if wait_ms is None:
                    continue
                stats = self._stats_or_none()
                hint = stats.diagnosis() if stats is not None else "the client was closed"
                raise StreamTimeoutError(f"no frame arrived in {timeout:g} s: {hint}", stats=stats)
            yield frame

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
                try:
                    return frame_from_address(ctypes.addressof(record))
                finally:
                    lib.Kestro_FreeFrame(byref(record))
            line = _log.last_error()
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

    def _stats_or_none(self):
        try:
            return self.stats()
        except KestroError:
            return None

    # -- the frame callback -----------------------------------------------------

    def on_frame(self, fn):
        """Calls fn(frame) for every frame, on the library's receiving thread.

        Rules: fn runs on the library's thread, one frame at a time and in
        order, holding the GIL; while it runs no frame is received, so keep it
        short and hand heavy work to a thread of your own. The Frame is a copy
        and stays valid. An exception from fn is logged to the "kestrolib"
        logger and the frame is skipped. Do not call close() from fn, and do
        not send commands from it on a unicast client (their replies arrive on
        the very thread that runs fn). None removes the callback. Returns fn,
        so it also serves as a decorator.
        """
        if fn is not None and not callable(fn):
            raise TypeError("on_frame takes a callable, or None")
        with self._calling():
            self._on_frame = fn
            if self._handle is not None:
                lib = _library.load()
                installed = self._trampoline if fn is not None else r.KestroFrameCallback()
                _call(
                    lib.Kestro_Client_SetFrameReceivedCallback,
                    self._handle,
                    installed,
                    what="installing the frame callback",
                )
        return fn

    @staticmethod
    def _deliver(ref, address):
        # On the library's receiving thread; nothing may raise into C.
        ident = threading.get_ident()
        known = _log.is_registered(ident)
        _log.enter_library_thread()
        client = ref()
        fn = client._on_frame if client is not None else None
        try:
            if fn is not None and address:
                client._callback_thread = ident
                fn(frame_from_address(address))
        except BaseException:  # noqa: BLE001 - reported, never raised into the library
            client._report_callback_error()
        finally:
            if client is not None:
                client._callback_thread = None
            # The last reference to the client may go here; its finaliser
            # must still know that it runs on a library thread.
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

# The library's wait is a whole number of milliseconds; frames(timeout=None)
# renews a wait of this length for as long as no frame comes (close() wakes
# it at any point).
_WAIT_FOREVER_SLICE_MS = 1000


def _read_stats(lib, handle):
    record = r.sKestroStreamStats()
    record.size = ctypes.sizeof(record)
    _call(lib.Kestro_Client_GetStreamStats, handle, byref(record), what="reading the stream counters")
    return StreamStats.from_record(record)


def _milliseconds(seconds, name):
    """A time-out in seconds as the library's whole milliseconds (rounded up,
    so that a small positive time-out still waits)."""
    if isinstance(seconds, bool) or not isinstance(seconds, (int, float)) or not seconds >= 0:
        raise ValueError(f"{name} must be a number of seconds, 0 or more, not {seconds!r}")
    if seconds > 2_000_000:
        raise ValueError(f"{name} is limited to 2,000,000 seconds; use None to wait without end")
    return int(math.ceil(seconds * 1000))
