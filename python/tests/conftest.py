"""Fixtures of the kestrolib tests: the built programs and library, and
kestro-host as a child process on free loopback ports.

The build is found through KESTRO_BUILD (default: build/default of this
repository); the library through KESTROLIB_LIBRARY (default: the build's
libKestroLib.so.3). Everything the tests send stays on loopback, or inside
network namespaces a test makes for itself.
"""

import os
import select
import signal
import socket
import subprocess
import sys
import time
from pathlib import Path

import pytest

ROOT = Path(__file__).resolve().parents[2]
PACKAGE_DIR = ROOT / "python"
BUILD = Path(os.environ.get("KESTRO_BUILD", ROOT / "build" / "default")).resolve()
os.environ.setdefault("KESTROLIB_LIBRARY", str(BUILD / "libKestroLib.so.3"))
LIBRARY = Path(os.environ["KESTROLIB_LIBRARY"])
HOST_EXE = BUILD / "tools" / "host" / "kestro-host"
CLIENT_EXE = BUILD / "tools" / "client" / "kestro-client"

# The package under test is the one in this tree, unless PYTHONPATH already
# names another (an installed copy, for instance).
if str(PACKAGE_DIR) not in sys.path and not os.environ.get("PYTHONPATH"):
    sys.path.insert(0, str(PACKAGE_DIR))

# A group of the tests' own, so that no other test's host reaches ours.
TEST_GROUP = "239.255.71.17"


def pytest_configure(config):
    missing = [p for p in (LIBRARY, HOST_EXE, CLIENT_EXE) if not p.exists()]
    if missing:
        raise pytest.UsageError(
            "the kestrolib tests need a build: "
            + ", ".join(str(p) for p in missing)
            + " missing. Build with `cmake --preset default && cmake --build --preset default`, "
            "or set KESTRO_BUILD to a build folder."
        )


def free_udp_port():
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


# A wait for something that must happen gives up only after this long, which
# no load or instrumentation stretches a working wait to: reaching it means a
# hang. A passing wait returns as soon as its condition holds.
HANG = 30.0

# A request's attempts long enough that no reply comes after its request ended
# (replies carry no request id, so a late one would answer the next request);
# a reply that comes returns at once.
COMMAND_TIMEOUT = 20.0


def wait_until(condition, timeout=HANG, interval=0.005):
    """Polls `condition` until it is true or `timeout` seconds pass; returns its last value."""
    deadline = time.monotonic() + timeout
    while True:
        value = condition()
        if value or time.monotonic() >= deadline:
            return value
        time.sleep(interval)


class Host:
    """kestro-host as a child process; stop() is safe to call more than once."""

    def __init__(self, *args, unicast=False, rate=500, ns=None, address="127.0.0.1", command_port=0):
        self.unicast = unicast
        self.data_port = free_udp_port()
        command = [str(HOST_EXE), "--address", address, "--command-port", str(command_port), "--quiet"]
        command += ["--rate", str(rate)]
        if unicast:
            command.append("--unicast")
        else:
            command += ["--group", TEST_GROUP, "--data-port", str(self.data_port)]
        command += list(args)
        if ns:
            command = ["ip", "netns", "exec", ns] + command
        self.process = subprocess.Popen(command, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        self.command_port = self._read_port()

    def _read_port(self):
        deadline = time.monotonic() + HANG
        line = b""
        while time.monotonic() < deadline and not line.endswith(b"\n"):
            ready, _, _ = select.select([self.process.stdout], [], [], 0.1)
            if ready:
                chunk = os.read(self.process.stdout.fileno(), 256)
                if not chunk:
                    break
                line += chunk
        if not line.startswith(b"command-port "):
            self.stop()
            raise RuntimeError(f"kestro-host did not report its port: {line!r} {self.process.stderr.read()!r}")
        return int(line.split()[1])

    def client_args(self):
        """What a kestrolib.Client needs to reach this host."""
        args = dict(server="127.0.0.1", command_port=self.command_port, unicast=self.unicast)
        if not self.unicast:
            args.update(data_port=self.data_port, group=TEST_GROUP)
        return args

    def cli_args(self):
        """The same for kestro-client."""
        args = ["--server", "127.0.0.1", "--command-port", str(self.command_port)]
        if self.unicast:
            return args + ["--unicast"]
        return args + ["--group", TEST_GROUP, "--data-port", str(self.data_port)]

    def stop(self):
        if self.process.poll() is None:
            self.process.send_signal(signal.SIGTERM)
            try:
                self.process.wait(timeout=5)
            except subprocess.TimeoutExpired:
                self.process.kill()
                self.process.wait()
        for stream in (self.process.stdout, self.process.stderr):
            stream.close()


@pytest.fixture
def start_host():
    """Starts kestro-host children with the given options; all stop at the end of the test, pass or fail."""
    hosts = []

    def start(*args, **kwargs):
        host = Host(*args, **kwargs)
        hosts.append(host)
        return host

    yield start
    for host in hosts:
        host.stop()


@pytest.fixture
def host(start_host):
    """One multicast host with the default scene and a reply to "FrameRate"."""
    return start_host("--reply", "FrameRate=500")


def child_env(**extra):
    """Environment for a child Python that imports this tree's package."""
    env = dict(os.environ)
    env["PYTHONPATH"] = str(PACKAGE_DIR) + (os.pathsep + env["PYTHONPATH"] if env.get("PYTHONPATH") else "")
    env.update({k: v for k, v in extra.items() if v is not None})
    for k, v in extra.items():
        if v is None:
            env.pop(k, None)
    return env


def run_python(code, timeout=60, **env):
    """Runs `code` in a fresh interpreter (for process-wide state such as the host check key)."""
    return subprocess.run(
        [sys.executable, "-c", code], capture_output=True, text=True, timeout=timeout, env=child_env(**env)
    )
