"""The bridge from the library's log callback to Python's logging.

The library has one process-wide log callback and may call it from any of its
threads. This module's callback hands each message to the logger "kestrolib"
with the level mapped, and keeps the error lines a call logs on its thread, so
that a failed call can carry what the library said about it.
"""

import collections
import logging
import threading

from . import _records as r

logger = logging.getLogger("kestrolib")
# A library stays silent until the application configures logging.
logger.addHandler(logging.NullHandler())

LEVELS = {
    r.Verbosity_Debug: logging.DEBUG,
    r.Verbosity_Info: logging.INFO,
    r.Verbosity_Warning: logging.WARNING,
    r.Verbosity_Error: logging.ERROR,
}

# Lines the library logs at error or warning level on every healthy
# connection: the kernel granted another receive buffer size than asked for
# (Linux reports twice the size set), or the host's address has no reverse DNS
# name. They reach the logger at debug level and are no call's error lines.
HARMLESS_PREFIXES = (
    "[Client] Receive Buffer Size: ",
    "[HELPER] ReceiveBuffer size = ",
    "[Client] Unable to get host information for ",
)

# A call logs a few error lines; a thread that makes many calls without
# begin_call keeps only the latest of them.
_MAX_LINES = 32

_calls = threading.local()


def begin_call():
    """Starts collecting the calling thread's error lines for a library call."""
    _calls.lines = collections.deque(maxlen=_MAX_LINES)


def error_lines():
    """The lines the library logged at error level on this thread since begin_call, oldest first."""
    return tuple(getattr(_calls, "lines", ()))


def last_error():
    """The last line the library logged at error level on this thread since begin_call."""
    lines = getattr(_calls, "lines", None)
    return lines[-1] if lines else None


def forget_foreign_thread(ident, known_before):
    """Drops the placeholder Python made for a library thread during a callback.

    Python registers a dummy Thread object the first time code on a thread it
    did not start asks for the current thread (logging does). Before 3.13 it
    never removes it, so every library thread that ever ran a callback would
    stay listed in threading.enumerate(). `known_before` says whether the
    thread was registered when the callback began.
    """
    if known_before:
        return
    active = getattr(threading, "_active", None)
    lock = getattr(threading, "_active_limbo_lock", None)
    dummy = getattr(threading, "_DummyThread", None)
    if active is None or lock is None or dummy is None:
        return
    with lock:
        if isinstance(active.get(ident), dummy):
            del active[ident]


_library_thread = threading.local()


def enter_library_thread():
    # A depth, not a flag: a log message can arrive inside a frame callback.
    _library_thread.depth = getattr(_library_thread, "depth", 0) + 1


def leave_library_thread():
    _library_thread.depth -= 1


def on_library_thread():
    """True inside a callback the library makes (on one of its threads, or
    on the caller's thread inside a library call)."""
    return getattr(_library_thread, "depth", 0) > 0


def is_registered(ident):
    active = getattr(threading, "_active", None)
    return active is None or ident in active


def _on_message(level, message):
    # Runs on any library thread; it must never raise into C.
    enter_library_thread()
    try:
        text = (message or b"").decode("utf-8", "replace").rstrip("\r\n")
        if text.startswith(HARMLESS_PREFIXES):
            py_level = logging.DEBUG
        else:
            py_level = LEVELS.get(level, logging.WARNING)
            lines = getattr(_calls, "lines", None)
            if level == r.Verbosity_Error and lines is not None:
                lines.append(text)
        if logger.isEnabledFor(py_level):
            ident = threading.get_ident()
            known = is_registered(ident)
            try:
                logger.log(py_level, "%s", text)
            finally:
                forget_foreign_thread(ident, known)
    except Exception:  # noqa: BLE001 - nothing may cross into the library's thread
        pass
    finally:
        leave_library_thread()


# Kept here for as long as the process runs: the library holds its address.
callback = r.KestroLogCallback(_on_message)
