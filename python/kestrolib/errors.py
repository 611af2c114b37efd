"""Exceptions of the kestrolib package.

Every failure the library reports becomes a KestroError subclass chosen by its
result code. The exception carries that code and the library's error lines for
the call (what the library logged at error level on the calling thread), so a
handler never has to decode a bare integer.
"""

import enum


class Result(enum.IntEnum):
    """The library's result codes (ResultCode in KestroLib.h)."""

    OK = 0
    FAILED = 1
    NETWORK_ERROR = 3
    UNRECOGNIZED = 4
    BAD_ARGUMENT = 5
    BAD_STATE = 6
    TIMEOUT = 7


class KestroError(Exception):
    """A KestroLib operation failed.

    Attributes:
        code: the library's result code (a Result, or a plain int for a code
            this package does not know), or None for failures of the package
            itself, such as a library that cannot be loaded.
        lines: the library's error lines for the call, oldest first (a
            tuple, empty when it logged none).
        line: the last of them, or None.
    """

    # Whether str() quotes the library's lines after the message.
    _quotes_lines = True

    def __init__(self, message, code=None, line=None):
        """`line` is one line (a str) or the call's lines (a sequence)."""
        super().__init__(message)
        self.message = message
        self.code = code
        if line is None:
            self.lines = ()
        elif isinstance(line, str):
            self.lines = (line,)
        else:
            self.lines = tuple(line)

    @property
    def line(self):
        return self.lines[-1] if self.lines else None

    def __str__(self):
        news = [line for line in self.lines if line not in self.message] if self._quotes_lines else []
        if news:
            return f"{self.message} (library: {'; '.join(news)})"
        return self.message


class LibraryError(KestroError):
    """The C library could not be loaded, or is of another major version."""


class FailedError(KestroError):
    """The operation could not be carried out (Result.FAILED)."""


class NetworkError(KestroError):
    """A socket, address or host-connection failure, or no reply (Result.NETWORK_ERROR)."""


class NoHostError(NetworkError):
    """Connecting failed because no host answered."""


class HostCheckError(NetworkError):
    """A host answered but failed the host check: its key differs from ours.

    The library reports this as a connection that timed out; that line stays
    in `lines` but not in the message, which says what happened.
    """

    _quotes_lines = False


class UnrecognizedError(KestroError):
    """The host does not know the request (Result.UNRECOGNIZED)."""


class BadArgumentError(KestroError):
    """The library refused an argument (Result.BAD_ARGUMENT)."""


class BadStateError(KestroError):
    """The operation is not valid in the current state (Result.BAD_STATE)."""


class StreamTimeoutError(KestroError, TimeoutError):
    """Nothing arrived in the time allowed (Result.TIMEOUT): Client.frames()
    raises it when the stream stays silent for its whole time-out. Also a
    built-in TimeoutError, so `except TimeoutError` catches it.

    Attributes (beyond KestroError's):
        stats: the client's StreamStats when the time-out struck, or None;
            they usually say why no frame came.
    """

    def __init__(self, message, code=Result.TIMEOUT, line=None, stats=None):
        super().__init__(message, code, line)
        self.stats = stats


_BY_CODE = {
    Result.FAILED: FailedError,
    Result.NETWORK_ERROR: NetworkError,
    Result.UNRECOGNIZED: UnrecognizedError,
    Result.BAD_ARGUMENT: BadArgumentError,
    Result.BAD_STATE: BadStateError,
    Result.TIMEOUT: StreamTimeoutError,
}


def error_for(code, message, line=None, cls=None):
    """The exception for a failed call: `cls`, or the subclass of its code."""
    try:
        code = Result(code)
    except ValueError:
        pass  # a code newer than this package: kept as the int it is
    if cls is None:
        cls = _BY_CODE.get(code, KestroError)
    return cls(message, code, line)
