"""Failures and their exceptions: a wrong key, no host, bad arguments, and a
library that is missing, of another major version, or too old."""

import json
import logging
import shutil
import socket
import subprocess
import time

import pytest

import kestrolib
from conftest import HANG, LIBRARY, PACKAGE_DIR, free_udp_port, run_python

KEY = "0123456789abcdef0f1e2d3c4b5a6978"


def test_each_client_connects_with_its_own_key_or_the_built_in_one(start_host):
    # The library's key is process-wide, so the clients run in an interpreter of their own.
    keyed = start_host("--key", KEY).client_args()
    plain = start_host().client_args()
    code = f"""
import json, kestrolib
out = {{}}
def connect(args, **key):
    try:
        with kestrolib.Client(**args, **key) as c:
            return c.server.app
    except kestrolib.KestroError as e:
        return [type(e).__name__, isinstance(e, kestrolib.NetworkError), int(e.code), e.line, str(e)]
out["wrong"] = connect({keyed!r}, key="00000000000000000000000000000001")
out["plain after wrong"] = connect({plain!r})
out["right"] = connect({keyed!r}, key="{KEY.upper()}")
out["plain after right"] = connect({plain!r})
kestrolib.set_host_check_key("{KEY}")
out["keyed by default"] = connect({keyed!r})
kestrolib.set_host_check_key(None)
out["plain again"] = connect({plain!r})
print(json.dumps(out))
"""
    run = run_python(code)
    assert run.returncode == 0, run.stderr
    out = json.loads(run.stdout)
    name, is_network, rc, line, text = out.pop("wrong")
    assert (name, is_network, rc) == ("HostCheckError", True, kestrolib.Result.NETWORK_ERROR)
    # The library's line stays on the exception; the message says what happened instead.
    assert line == "[Client] Timed out while connecting to server."
    assert "failed the host check" in text and "key" in text and "Timed out" not in text
    assert out == dict.fromkeys(
        ["plain after wrong", "right", "plain after right", "keyed by default", "plain again"], "KestroHost"
    )


def test_no_host_raises_within_the_handshake_time():
    # Three connect attempts of 500 ms each: not sooner (load only adds time),
    # and long before a hang.
    port = free_udp_port()
    started = time.monotonic()
    with pytest.raises(kestrolib.NoHostError) as e:
        kestrolib.Client(command_port=port).connect()
    elapsed = time.monotonic() - started
    assert 1.5 <= elapsed < HANG, f"took {elapsed:.2f} s"
    assert e.value.code == kestrolib.Result.NETWORK_ERROR
    assert e.value.line == "[Client] Timed out while connecting to server."
    assert f"127.0.0.1:{port}" in str(e.value) and "is the host running" in str(e.value)


@pytest.mark.parametrize(
    "kwargs, message",
    [
        (dict(server=1234), "server must be an IPv4 address"),
        (dict(local="10.0.0"), "local must be an IPv4 address"),
        (dict(group="not-a-group"), "group must be an IPv4 address"),
        (dict(command_port=0), "command_port must be a port number"),
        (dict(data_port=70000), "data_port must be a port number"),
        (dict(command_port=True), "command_port must be a port number"),
        (dict(command_port=1510.0), "command_port must be a port number"),
        (dict(command_port="1510"), "command_port must be a port number"),
        (dict(key="abc"), "32 hex digits"),
        (dict(key=(1, 2, 3)), "four 32-bit"),
    ],
)
def test_bad_client_arguments_are_refused_before_any_call(kwargs, message):
    with pytest.raises(ValueError, match=message):
        kestrolib.Client(**kwargs)


def test_a_host_name_and_numpy_ports_are_taken(host, caplog):
    np = pytest.importorskip("numpy")
    with pytest.raises(ValueError, match="data_port must be a port number"):
        kestrolib.Client(data_port=np.int64(70000))
    args = host.client_args()
    args.update(server="localhost", command_port=np.int64(args["command_port"]), data_port=np.uint16(args["data_port"]))
    with caplog.at_level(logging.INFO, logger="kestrolib"):
        c = kestrolib.Client(**args)
    assert (c.server_address, c.command_port, type(c.command_port)) == ("127.0.0.1", host.command_port, int)
    assert "server localhost is 127.0.0.1" in caplog.text
    assert repr(c).startswith(f"<kestrolib.Client localhost (127.0.0.1):{host.command_port} ")
    with c:
        assert c.server.app == "KestroHost"


def test_a_name_that_does_not_resolve_is_refused(monkeypatch):
    def no_such_name(*args, **kwargs):
        raise socket.gaierror(socket.EAI_NONAME, "Name or service not known")

    monkeypatch.setattr(socket, "getaddrinfo", no_such_name)
    with pytest.raises(ValueError, match=r"'mocap-host' does not resolve \(Name or service not known\)"):
        kestrolib.Client("mocap-host")


@pytest.mark.parametrize("unicast", [False, True], ids=["multicast", "unicast"])
def test_an_unusable_local_address_is_named_with_the_library_s_reason(start_host, unicast):
    local = "192.0.2.1"  # a documentation address, on no interface of a test machine
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
        try:
            s.bind((local, 0))
            pytest.skip(f"this machine has the address {local}")
        except OSError:
            pass
    host = start_host(unicast=unicast)
    args = dict(host.client_args(), server="localhost", local=local)
    with pytest.raises(kestrolib.NetworkError) as e:
        kestrolib.Client(**args).connect()
    assert not isinstance(e.value, kestrolib.NoHostError), str(e.value)
    assert f"the local address {local} cannot be used" in str(e.value)
    # Messages name the host as given and the address used.
    assert f"nothing was sent to localhost (127.0.0.1):{host.command_port}" in str(e.value)
    # Every error line of the call, the cause first, not only the last one.
    assert e.value.lines[0] == "Socket error 99: Cannot assign requested address", e.value.lines
    assert len(e.value.lines) >= 2 and "Cannot assign requested address" in str(e.value)


def test_bad_command_arguments(host):
    with kestrolib.Client(**host.client_args()) as c:
        for call, message in [
            (lambda: c.command("a\0b"), "NUL"),
            (lambda: c.command("FrameRate", attempts=0), "attempts"),
            (lambda: c.command("FrameRate", timeout=0), "timeout"),
        ]:
            with pytest.raises(ValueError, match=message):
                call()
        with pytest.raises(kestrolib.BadArgumentError) as e:
            c.command("x" * 100_000)  # longer than one request holds
        assert e.value.code == kestrolib.Result.BAD_ARGUMENT and "too long" in e.value.line


def fake_library(tmp_path, body):
    """A shared library of the given C source, standing in for a KestroLib that is not this one."""
    cc = shutil.which("cc") or shutil.which("gcc")
    source = tmp_path / "fake.c"
    source.write_text(body)
    out = tmp_path / "libKestroLib.so.3"
    subprocess.run([cc, "-shared", "-fPIC", str(source), "-o", str(out)], check=True)
    return out


LOAD = """
import kestrolib
try:
    kestrolib.library_version()
    print("loaded", kestrolib.library_path())
except kestrolib.LibraryError as e:
    print("error", e.code, e)
"""


@pytest.mark.parametrize(
    "source, expected",
    [
        (
            "void Kestro_GetVersion(unsigned char v[4]) { v[0] = 4; v[1] = v[2] = v[3] = 0; }",
            ["is KestroLib 4.0.0.0", "written for version 3.x"],
        ),
        (
            "int Kestro_GetVersion(unsigned char v[4]) { v[0] = 3; v[1] = v[2] = v[3] = 0; return 0; }",
            ["has no function Kestro_SetLogCallback", "older than this package"],
        ),
    ],
    ids=["other major version", "too old"],
)
def test_a_library_of_another_version_is_refused(tmp_path, source, expected):
    run = run_python(LOAD, KESTROLIB_LIBRARY=str(fake_library(tmp_path, source)))
    assert run.returncode == 0, run.stderr
    assert run.stdout.startswith("error None "), run.stdout
    for text in expected:
        assert text in run.stdout


def test_library_search_order_and_what_a_failure_says(tmp_path):
    # Named by KESTROLIB_LIBRARY but missing: reported as such, nothing else is tried.
    run = run_python(LOAD, KESTROLIB_LIBRARY=str(tmp_path / "missing.so"))
    assert "KESTROLIB_LIBRARY=" in run.stdout and "no such file" in run.stdout
    assert "the system's library search" not in run.stdout

    # A copy of the package with the library beside it finds that one first.
    copy = tmp_path / "site"
    skip = shutil.ignore_patterns("*.so*", "__pycache__")
    shutil.copytree(PACKAGE_DIR / "kestrolib", copy / "kestrolib", ignore=skip)
    shutil.copy(LIBRARY, copy / "kestrolib" / "libKestroLib.so.3")
    run = run_python(LOAD, KESTROLIB_LIBRARY=None, PYTHONPATH=str(copy), LD_LIBRARY_PATH=None)
    assert run.stdout.strip() == f"loaded {copy / 'kestrolib' / 'libKestroLib.so.3'}", run.stdout + run.stderr

    # Without it, and without the library installed, the error names all three places.
    (copy / "kestrolib" / "libKestroLib.so.3").unlink()
    run = run_python(LOAD, KESTROLIB_LIBRARY=None, PYTHONPATH=str(copy), LD_LIBRARY_PATH=None)
    if run.stdout.startswith("loaded"):
        pytest.skip("libKestroLib.so.3 is installed on this machine, so the system search finds it")
    for text in ["KESTROLIB_LIBRARY: not set", "(next to the package): no such file", "the system's library search"]:
        assert text in run.stdout
    assert "To fix:" in run.stdout and "set KESTROLIB_LIBRARY" in run.stdout
