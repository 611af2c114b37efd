"""The bridge from the library's log callback to the logger "kestrolib"."""

import logging
import threading

import pytest

import kestrolib
from conftest import run_python
from kestrolib import _library, _log


@pytest.mark.parametrize(
    "verbosity, level",
    [
        (1, logging.DEBUG),
        (2, logging.INFO),
        (3, logging.WARNING),
        (4, logging.ERROR),
        (0, logging.WARNING),  # levels the library does not use are not lost
        (9, logging.WARNING),
    ],
)
def test_levels_are_mapped(caplog, verbosity, level):
    with caplog.at_level(logging.DEBUG, logger="kestrolib"):
        _library.load()
        _log.callback(verbosity, b"a message\n")
    (record,) = caplog.records
    assert (record.name, record.levelno, record.getMessage()) == ("kestrolib", level, "a message")


def test_library_messages_arrive_from_every_thread(caplog, host):
    lib = _library.load()
    before = threading.enumerate()
    with caplog.at_level(logging.DEBUG, logger="kestrolib"):
        with kestrolib.Client(**host.client_args()) as c:
            c.descriptions()
        lib.Kestro_Client_Destroy(None)
    seen = [(r.levelno, r.getMessage()) for r in caplog.records]
    assert (logging.INFO, "[Client] Connected.") in seen
    # Each worker thread says this once as it starts: these come from library threads.
    started = [r for r in caplog.records if r.getMessage() == "SetCurrentThreadName not implemented for this platform."]
    assert len(started) >= 2 and all(r.levelno == logging.DEBUG for r in started)
    assert len({r.thread for r in started}) >= 2
    assert seen[-1] == (logging.ERROR, "Kestro_Client_Init: Invalid client handle.")
    # Logging from the library's threads leaves no stand-in Thread objects behind.
    assert threading.enumerate() == before


def test_silent_without_logging_configured():
    # The package adds a NullHandler: a library error prints nothing until the
    # application sets logging up (in a fresh interpreter, free of pytest's handlers).
    run = run_python(
        "import kestrolib, kestrolib._library as l\n"
        "assert l.load().Kestro_Client_Destroy(None) == kestrolib.Result.BAD_ARGUMENT\n"
        "import logging; logging.basicConfig()\n"
        "l.load().Kestro_Client_Destroy(None)\n"
    )
    assert run.returncode == 0
    assert run.stderr == "ERROR:kestrolib:Kestro_Client_Init: Invalid client handle.\n"


@pytest.mark.parametrize(
    "verbosity, text",
    [
        (4, b"[Client] Receive Buffer Size: 2097152"),
        (3, b"[HELPER] ReceiveBuffer size = 2097152"),
        (4, b"[Client] Unable to get host information for 10.77.0.1."),
    ],
)
def test_known_harmless_lines_are_debug_and_no_error_of_the_call(caplog, verbosity, text):
    with caplog.at_level(logging.DEBUG, logger="kestrolib"):
        _library.load()
        _log.begin_call()
        _log.callback(verbosity, text + b"\n")
        _log.callback(4, b"a real error\n")
    assert [(r.levelno, r.getMessage()) for r in caplog.records] == [
        (logging.DEBUG, text.decode()),
        (logging.ERROR, "a real error"),
    ]
    assert _log.error_lines() == ("a real error",)


def test_a_healthy_connection_logs_nothing_at_warning_or_above(caplog, host):
    with caplog.at_level(logging.DEBUG, logger="kestrolib"):
        with kestrolib.Client(**host.client_args()) as c:
            c.descriptions()
            assert c.latest(timeout=10) is not None
    loud = [r.getMessage() for r in caplog.records if r.levelno >= logging.WARNING]
    assert loud == []
    # The lines are still there, at debug level.
    quiet = [r.getMessage() for r in caplog.records if r.getMessage().startswith(_log.HARMLESS_PREFIXES)]
    assert quiet and all(r.levelno == logging.DEBUG for r in caplog.records if r.getMessage() in quiet)
