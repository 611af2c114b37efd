"""Unicast without a local address on a machine whose name does not resolve.

The unicast engine takes the first address this machine's name resolves to;
where the name resolves to none, connecting fails before anything is sent,
and kestro-client and the package say which address to give. The name is made
unresolvable in namespaces of the test's own: a network namespace with its own
hosts file and an empty resolv.conf (loopback only), and a UTS namespace with
a name that file does not know. Root only; skipped otherwise.
"""

import os
import shutil
import subprocess
import sys

import pytest

from conftest import CLIENT_EXE, HANG, child_env

pytestmark = pytest.mark.skipif(
    os.geteuid() != 0 or shutil.which("ip") is None or shutil.which("unshare") is None,
    reason="needs root, ip and unshare for network and UTS namespaces",
)

CONNECT = """
import kestrolib
try:
    kestrolib.Client(server="127.0.0.1", command_port=1, unicast=True).connect()
except kestrolib.NetworkError as e:
    print(e)
"""


@pytest.fixture
def unresolvable():
    """A command prefix that runs a program where this machine's name resolves to nothing."""
    ns = f"kpu{os.getpid() % 100000}"
    os.makedirs(f"/etc/netns/{ns}", exist_ok=True)
    with open(f"/etc/netns/{ns}/hosts", "w") as f:
        f.write("127.0.0.1 localhost\n")
    open(f"/etc/netns/{ns}/resolv.conf", "w").close()
    try:
        subprocess.run(["ip", "netns", "add", ns], check=True, capture_output=True)
        subprocess.run(["ip", "-n", ns, "link", "set", "lo", "up"], check=True, capture_output=True)
        yield ["ip", "netns", "exec", ns, "unshare", "--uts", "sh", "-c",
               'hostname kestro-nameless && exec "$@"', "sh"]
    finally:
        subprocess.run(["ip", "netns", "del", ns], capture_output=True)
        shutil.rmtree(f"/etc/netns/{ns}", ignore_errors=True)


def test_unicast_without_local_says_to_give_it(unresolvable):
    advice = "the address of the interface on the host's network"
    tool = subprocess.run(
        unresolvable + [str(CLIENT_EXE), "--unicast", "--server", "127.0.0.1", "--command-port", "1"],
        capture_output=True, text=True, timeout=HANG,
    )
    assert tool.returncode == 1, tool.stderr
    assert "[Client] Unable to find local system." in tool.stderr
    assert "give --local " + advice in tool.stderr
    package = subprocess.run(
        unresolvable + [sys.executable, "-c", CONNECT], capture_output=True, text=True, timeout=HANG, env=child_env()
    )
    assert "give local= " + advice in package.stdout, package.stdout + package.stderr
