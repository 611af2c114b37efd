"""Exceptions of the kestrolib package.

Every failure the library reports becomes a KestroError subclass chosen by its
result code. The exception carries that code and the library's last error line
for the call (the text the library logged at error level on the calling
thread), so a handler never has to decode a bare integer.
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
        line: the library's last error line for the call, or None when it
            logged none.
    """

    def __init__(self, message, code=None, line=None):
        super().__init__(message)
        self.message = message
        self.code = code
        self.line = line

    def __str__(self):
        if self.line and self.line not in self.message:
            return f"{self.message} (library: {self.line})"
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
    """A host answered but failed the host check: its key differs from ours."""


class UnrecognizedError(KestroError):
    """The host does not know the request (Result.UNRECOGNIZED)."""


class BadArgumentError(KestroError):
    """The library refused an argument (Result.BAD_ARGUMENT)."""


class BadStateError(KestroError):
    """The operation is not valid in the current state (Result.BAD_STATE)."""


class StreamTimeoutError(KestroError):
    """Nothing arrived in the time allowed (Result.TIMEOUT): Client.frames()
    raises it when the stream stays silent for its whole time-out.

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
