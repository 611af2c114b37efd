"""discover() between two network namespaces made here.

Discovery broadcasts on every interface, so it never runs in the machine's own
namespace: the host runs in one namespace, discover() in another, joined by a
veth pair created inside them. Root only; skipped otherwise.
"""

import json
import os
import shutil
import subprocess
import sys
import time

import pytest

from conftest import HANG, Host, child_env, wait_until

pytestmark = pytest.mark.skipif(
    os.geteuid() != 0 or shutil.which("ip") is None, reason="needs root and ip for network namespaces"
)


def ip(*args):
    subprocess.run(["ip", *args], check=True, capture_output=True)


@pytest.fixture
def namespaces():
    tag = os.getpid() % 100000
    host_ns, client_ns = f"kph{tag}", f"kpc{tag}"
    net = f"10.252.{tag % 250}"
    made = []
    try:
        for ns in (host_ns, client_ns):
            # Name lookups inside the namespace stay inside it.
            os.makedirs(f"/etc/netns/{ns}", exist_ok=True)
            with open(f"/etc/netns/{ns}/hosts", "w") as f:
                f.write("127.0.0.1 localhost\n")
            open(f"/etc/netns/{ns}/resolv.conf", "w").close()
            ip("netns", "add", ns)
            made.append(ns)
            ip("-n", ns, "link", "set", "lo", "up")
        # Both ends are made inside the namespaces, never in the machine's own.
        ip("link", "add", f"vph{tag}", "netns", host_ns, "type", "veth",
           "peer", "name", f"vpc{tag}", "netns", client_ns)
        ip("-n", host_ns, "addr", "add", f"{net}.1/24", "dev", f"vph{tag}")
        ip("-n", client_ns, "addr", "add", f"{net}.2/24", "dev", f"vpc{tag}")
        ip("-n", host_ns, "link", "set", f"vph{tag}", "up")
        ip("-n", client_ns, "link", "set", f"vpc{tag}", "up")
        # Discovery takes only running interfaces; a fresh veth runs a moment
        # after both ends are up (later on a busy machine).
        def running():
            states = [
                subprocess.run(["ip", "-n", ns, "link", "show", dev], capture_output=True, text=True).stdout
                for ns, dev in ((host_ns, f"vph{tag}"), (client_ns, f"vpc{tag}"))
            ]
            return all("state UP" in s for s in states)

        assert wait_until(running), "the veth pair never came up"
        yield host_ns, client_ns, net
    finally:
        for ns in made:
            subprocess.run(["ip", "netns", "del", ns], capture_output=True)
        for ns in (host_ns, client_ns):
            shutil.rmtree(f"/etc/netns/{ns}", ignore_errors=True)


DISCOVER = """
import json, kestrolib
hosts = kestrolib.discover({seconds})
print(json.dumps([[h.local_address, h.address, h.command_port, h.server.app, h.server.protocol_version,
                   h.server.multicast_group, h.server.data_port] for h in hosts]))
"""


def discover_in(ns, seconds):
    run = subprocess.run(
        ["ip", "netns", "exec", ns, sys.executable, "-c", DISCOVER.format(seconds=seconds)],
        capture_output=True,
        text=True,
        timeout=60,
        env=child_env(),
    )
    assert run.returncode == 0, run.stderr
    return json.loads(run.stdout)


def test_discover_finds_the_host_in_the_other_namespace(namespaces):
    host_ns, client_ns, net = namespaces
    # The wildcard address, so that the host hears broadcasts; the default command port.
    host = Host("--interface", f"{net}.1", rate=0, ns=host_ns, address="0.0.0.0", command_port=1510)
    try:
        # One listening time can miss the answer on a busy machine: repeated
        # until something was found, for as long as only a hang takes.
        deadline = time.monotonic() + HANG
        found = discover_in(client_ns, 1.0)
        while not found and time.monotonic() < deadline:
            found = discover_in(client_ns, 1.0)
    finally:
        host.stop()
    assert found == [[f"{net}.2", f"{net}.1", 1510, "KestroHost", [3, 1, 0, 0], "239.255.71.17", host.data_port]]
    # With the host gone, nothing answers.
    assert discover_in(client_ns, 0.5) == []
