"""Finding, loading and checking the KestroLib shared library.

The library is loaded on first use, not on import, so that `import kestrolib`
always works and a missing library is reported where it is needed, with what
was tried and how to fix it.
"""

import atexit
import ctypes
import os
import threading
from ctypes import POINTER, byref, c_char_p, c_double, c_int, c_uint, c_uint64, c_ubyte, c_void_p

from . import _log
from . import _records as r
from .errors import LibraryError

SONAME = "libKestroLib.so.3"
MAJOR_VERSION = 3  # the library major version this package was written for
ENV_VARIABLE = "KESTROLIB_LIBRARY"

# (name, result type, argument types) of every C function the package calls.
_PROTOTYPES = (
    ("Kestro_GetVersion", c_int, (POINTER(c_ubyte),)),
    ("Kestro_SetLogCallback", c_int, (r.KestroLogCallback,)),
    ("Kestro_SetHostCheckKey", c_int, (POINTER(c_uint),)),
    ("Kestro_DecodeTimecode", c_int, (c_uint, c_uint) + (POINTER(c_int),) * 5),
    ("Kestro_TimecodeStringify", c_int, (c_uint, c_uint, c_char_p, c_int)),
    ("Kestro_FreeDescriptions", c_int, (POINTER(r.sDataDescriptions),)),
    ("Kestro_Client_Create", c_int, (POINTER(c_void_p),)),
    ("Kestro_Client_Destroy", c_int, (c_void_p,)),
    ("Kestro_Client_Connect", c_int, (c_void_p, POINTER(r.sKestroClientConnectParams))),
    ("Kestro_Client_Disconnect", c_int, (c_void_p,)),
    ("Kestro_Client_SetFrameReceivedCallback", c_int, (c_void_p, r.KestroFrameCallback)),
    ("Kestro_Client_GetDataDescriptionList", c_int, (c_void_p, POINTER(POINTER(r.sDataDescriptions)))),
    ("Kestro_Client_GetServerDescription", c_int, (c_void_p, POINTER(r.sServerDescription))),
    (
        "Kestro_Client_SendMessageAndWait",
        c_int,
        (c_void_p, c_char_p, c_int, c_int, POINTER(c_void_p), POINTER(c_int)),
    ),
    ("Kestro_Client_SecondsSinceHostTimestamp", c_int, (c_void_p, c_uint64, POINTER(c_double))),
    ("Kestro_Client_GetStreamStats", c_int, (c_void_p, POINTER(r.sKestroStreamStats))),
    ("Kestro_Client_WaitForFrame", c_int, (c_void_p, POINTER(r.sFrameOfMocapData), c_int)),
    ("Kestro_FreeFrame", c_int, (POINTER(r.sFrameOfMocapData),)),
    ("Kestro_BroadcastServerDiscovery", c_int, (POINTER(r.sKestroDiscoveredServer), POINTER(c_int), c_uint)),
    ("Eul_FromQuat", r.Quat, (r.Quat, c_int)),
)

_lock = threading.Lock()
_lib = None
_path = None
_shutdown_hooks = []


def _candidates():
    """(how it was found, what to pass to dlopen) in the order they are tried."""
    configured = os.environ.get(ENV_VARIABLE)
    if configured:
        # Set on purpose: a wrong path is reported, never replaced by another library.
        return [(f"{ENV_VARIABLE}={configured}", configured)], True
    beside = os.path.join(os.path.dirname(os.path.abspath(__file__)), SONAME)
    return [(f"{beside} (next to the package)", beside), (f"{SONAME} (the system's library search)", SONAME)], False


def _open():
    candidates, configured = _candidates()
    tried = []
    if not configured:
        tried.append(f"{ENV_VARIABLE}: not set")
    for label, target in candidates:
        if os.sep in target and not os.path.exists(target):
            tried.append(f"{label}: no such file")
            continue
        try:
            return ctypes.CDLL(target), target
        except OSError as e:
            tried.append(f"{label}: {e}")
    fix = (
        f"point {ENV_VARIABLE} at a libKestroLib.so.3 that exists"
        if configured
        else f"install the library (cmake --install BUILD, then ldconfig), copy {SONAME} into the "
        f"package folder, or set {ENV_VARIABLE} to its path (for example build/default/{SONAME})"
    )
    raise LibraryError(f"cannot load the KestroLib C library. Tried: {'; '.join(tried)}. To fix: {fix}.")


def _bind(lib, path):
    for name, restype, argtypes in _PROTOTYPES:
        try:
            function = getattr(lib, name)
        except AttributeError:
            raise LibraryError(
                f"{path} has no function {name}: the library is older than this package; "
                f"build or install a newer KestroLib {MAJOR_VERSION}.x"
            ) from None
        function.restype = restype
        function.argtypes = argtypes


def _check_version(lib, path):
    version = (c_ubyte * 4)()
    lib.Kestro_GetVersion(version)
    if version[0] != MAJOR_VERSION:
        text = ".".join(str(v) for v in version)
        raise LibraryError(
            f"{path} is KestroLib {text}, but this package was written for version {MAJOR_VERSION}.x; "
            f"install the kestrolib package that matches the library, or point {ENV_VARIABLE} at a "
            f"{MAJOR_VERSION}.x build"
        )
    return tuple(version)


def load():
    """The loaded library, loading and checking it on first use."""
    global _lib, _path
    lib = _lib
    if lib is not None:
        return lib
    with _lock:
        if _lib is None:
            lib, path = _open()
            # The version function alone first: a library of another major
            # version may not have the rest of the functions at all.
            lib.Kestro_GetVersion.restype = c_int
            lib.Kestro_GetVersion.argtypes = (POINTER(c_ubyte),)
            _check_version(lib, path)
            _bind(lib, path)
            lib.Kestro_SetLogCallback(_log.callback)
            atexit.register(_shutdown)
            _path = path
            _lib = lib
        return _lib


def loaded_path():
    """What the library was loaded from, or None before it was."""
    return _path


def version():
    """The library's version as four integers, major first."""
    lib = load()
    v = (c_ubyte * 4)()
    lib.Kestro_GetVersion(v)
    return tuple(v)


def add_shutdown_hook(hook):
    """Runs `hook` at interpreter exit, before the log bridge is removed."""
    _shutdown_hooks.append(hook)


def _shutdown():
    # Library threads must be gone before Python finalises: a callback into a
    # finalising interpreter would crash the process.
    for hook in reversed(_shutdown_hooks):
        try:
            hook()
        except Exception:  # noqa: BLE001 - exit goes on regardless
            pass
    if _lib is not None:
        _lib.Kestro_SetLogCallback(r.KestroLogCallback())


def decode_timecode(timecode, subframe):
    lib = load()
    out = [c_int() for _ in range(5)]
    lib.Kestro_DecodeTimecode(timecode, subframe, *(byref(v) for v in out))
    return tuple(v.value for v in out)
