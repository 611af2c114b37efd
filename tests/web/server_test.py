"""The web view's server, spoken to directly as a browser would and as broken
or hostile clients would, with kestro-client --web watching kestro-host on
loopback.

usage: server_test.py CASE KESTRO_HOST KESTRO_CLIENT
"""

import json
import os
import socket
import struct
import sys
import threading
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from webfixture import (PROTOCOL, Session, WebSocketClient, http_get, http_raw,  # noqa: E402
                        wait_for)

HERE = os.path.dirname(os.path.abspath(__file__))
PAGE = os.path.join(HERE, "..", "..", "tools", "web", "page")
THREE = "/usr/share/javascript/three"


def read(path):
    with open(path, "rb") as f:
        return f.read()


def body(reply):
    return reply.partition(b"\r\n\r\n")[2]


def json_messages(ws, seconds=5.0):
    """Text messages, parsed, until one of type description arrives; that one."""
    _, payload = ws.receive_until(lambda op, p: op == 1 and json.loads(p)["type"] == "description", seconds)
    return json.loads(payload)


def case_files(s):
    """Its own files, byte for byte; nothing else, however it is spelled."""
    own = {"/": read(os.path.join(PAGE, "index.html")), "/view.js": read(os.path.join(PAGE, "view.js")),
           "/view.css": read(os.path.join(PAGE, "view.css")),
           "/three/three.min.js": read(os.path.join(THREE, "build", "three.min.js")),
           "/three/OrbitControls.js": read(os.path.join(THREE, "examples", "js", "controls", "OrbitControls.js"))}
    for path, content in own.items():
        status, reply = http_get(s.port, path)
        assert status == 200 and body(reply) == content, (path, status)
        assert b"X-Content-Type-Options: nosniff" in reply, path
    refused = ["/../etc/passwd", "/../../../../etc/passwd", "/%2e%2e/etc/passwd", "/%2E%2E/%2e%2E/etc/passwd",
               "/..%2fetc%2fpasswd", "/..%252fetc/passwd", "/three/../../../../etc/passwd", "/three/../view.js",
               "/./view.js", "//etc/passwd", "/etc/passwd", "/%2fetc/passwd", "/..\\..\\etc\\passwd",
               "/three/", "/three", "/three/build/three.min.js", "/web/", "/view.js/", "/view.js%00.html",
               "/index.html/..", "/" + "a" * 3000, "http://127.0.0.1/../etc/passwd", "/proc/self/environ"]
    for path in refused:
        status, reply = http_get(s.port, path)
        # Not found, a bad request, or closed unanswered; never a file.
        assert status is None or 400 <= status < 500, (path, status)
        assert b"root:" not in reply and b"PATH=" not in reply and b"<li>" not in reply, path
    for method in ["POST", "PUT", "DELETE", "OPTIONS"]:
        status, _ = http_raw(s.port, method.encode() + b" / HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 0\r\n"
                             b"Connection: close\r\n\r\n")
        assert status == 405, (method, status)
    return len(own) + len(refused) + 4


def case_upgrades(s):
    """Only a WebSocket of its own protocol, on /ws, from its own page or no page."""
    checks = 0
    for upgrade in ["h2c", "foo", "websocketx"]:
        status, _ = http_raw(s.port, b"GET /ws HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: Upgrade\r\nUpgrade: " +
                             upgrade.encode() + b"\r\nConnection: close\r\n\r\n")
        assert status != 101, (upgrade, status)  # refused, or closed without a reply
        checks += 1
    refused = [dict(protocol=None), dict(protocol="chat"), dict(protocol="kestro-view.2"),
               dict(protocol="chat, kestro-view"), dict(path="/"), dict(path="/ws/x"), dict(path="/view.js"),
               dict(origin="http://evil.example"), dict(origin="http://127.0.0.1:1")]
    for kw in refused:
        ws = WebSocketClient(s.port, **kw)
        assert not ws.accepted, (kw, ws.head)
        ws.close()
        checks += 1
    for kw in [dict(), dict(protocol="chat, " + PROTOCOL), dict(origin="http://127.0.0.1:%d" % s.port)]:
        ws = WebSocketClient(s.port, **kw)
        assert ws.accepted, (kw, ws.head)
        assert json_messages(ws)["rigidBodies"], kw
        assert ws.next_frame() >= 0
        ws.close()
        checks += 1
    return checks


def case_messages(s):
    """Garbage closes that one connection; the server goes on serving."""
    garbage = [dict(payload=b"\x00\xff" * 40, opcode=2), dict(payload="hello"), dict(payload="ready please"),
               dict(payload="rea", fin=False), dict(payload=os.urandom(70000), opcode=2),
               dict(payload="\u00e9\u00e8", opcode=1), dict(payload=b"x", opcode=3)]
    for g in garbage:
        ws = WebSocketClient(s.port)
        assert ws.accepted
        ws.send(**g)
        assert ws.closed_by_server(), g
        ws.close()
    # Bytes that are no WebSocket framing at all: a second HTTP request, and
    # bytes with every reserved bit set. (Fixed bytes, not random ones: a
    # random start can read as the head of a long frame, which the server
    # rightly waits for.)
    for raw in [b"GET / HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n" * 12, b"\xff" * 512]:
        ws = WebSocketClient(s.port)
        ws.sock.sendall(raw)
        assert ws.closed_by_server(10), raw[:16]
        ws.close()
    ws = WebSocketClient(s.port)
    first = ws.next_frame()
    assert ws.next_frame() > first
    ws.close()
    return len(garbage) + 3


def case_commands(s):
    """Without --web-commands a command is refused and never reaches the host."""
    ws = WebSocketClient(s.port)
    description = json_messages(ws)
    assert description["commands"] is False
    ws.send("command ping")
    _, payload = ws.receive_until(lambda op, p: op == 1 and json.loads(p)["type"] == "reply")
    reply = json.loads(payload)
    assert not reply["ok"] and "--web-commands" in reply["text"], reply
    ws.close()
    assert "command from the page" not in s.read("client", "err")
    return 2


def case_commands_allowed(host_exe, client_exe):
    with Session(host_exe, client_exe, host_args=["--reply", "ping=pong"], client_args=["--web-commands"]) as s:
        ws = WebSocketClient(s.port)
        assert json_messages(ws)["commands"] is True
        ws.send("command ping")
        _, payload = ws.receive_until(lambda op, p: op == 1 and json.loads(p)["type"] == "reply")
        reply = json.loads(payload)
        assert reply["ok"] and reply["text"] == "pong", reply
        wait_for("the command on the terminal", lambda: "command from the page at 127.0.0.1: ping" in
                 s.read("client", "err") and "reply: pong" in s.read("client", "err"))
        ws.send("command \x01bad")
        _, payload = ws.receive_until(lambda op, p: op == 1 and json.loads(p)["type"] == "reply")
        assert not json.loads(payload)["ok"]
        ws.close()
    return 3


def case_host_restart(s):
    """A host that restarts with other models: every page gets the new description."""
    ws = WebSocketClient(s.port)
    first = json_messages(ws)
    assert len(first["rigidBodies"]) == 5, first
    # Far enough on that the new host's first frame numbers count as a restart.
    wait_for("frame 200", lambda: ws.next_frame() > 200)
    s.restart_host(["--rigid-bodies", "3"])
    try:
        _, payload = ws.receive_until(lambda op, p: op == 1 and json.loads(p)["type"] == "description", 15)
    except AssertionError:
        raise AssertionError("no new description; the new host said: " + s.read("host2", "err") +
                             "\nkestro-client said: " + s.read("client", "err"))
    second = json.loads(payload)
    assert second["sequence"] > first["sequence"], second
    assert [b["name"] for b in second["rigidBodies"]] == ["RigidBody1", "RigidBody2", "RigidBody3"], second
    ws.close()
    return 2


def case_stuck_reader(s):
    """A client that asks for frames but never reads: the others keep their
    pace, and the server's memory stays bounded while it is there."""
    stuck = WebSocketClient(s.port, receive_buffer=4096)
    assert stuck.accepted
    stop = threading.Event()

    def keep_asking():
        while not stop.is_set():
            try:
                stuck.send("ready")
            except OSError:
                return
            time.sleep(0.002)

    asker = threading.Thread(target=keep_asking)
    asker.start()
    try:
        reader = WebSocketClient(s.port)
        reader.next_frame()
        time.sleep(0.5)  # the stuck client's buffers fill
        base = s.rss_kib()
        counts = []
        for _ in range(3):
            start, n = time.monotonic(), 0
            while time.monotonic() - start < 1.0:
                reader.next_frame()
                n += 1
            counts.append(n)
        grown = s.rss_kib() - base
        # At 1000 frames/s of ~40 kB each, a queue for the stuck client would
        # grow by ~40 MB a second.
        print("memory grew by %d KiB in 3 s beside a stuck client; frames read per second: %s" % (grown, counts))
        assert grown < 16 * 1024, "memory grew by %d KiB" % grown
        # The reader keeps getting frames at its own pace the whole time (a
        # write that waited on the stuck client would hold it to none).
        assert min(counts) >= 50, counts
        reader.close()
    finally:
        stop.set()
        asker.join()
        stuck.close()
    return 2


def case_many_viewers(s):
    """Twenty pages at once, each at its own pace; more than the limit are refused."""
    viewers = [WebSocketClient(s.port) for _ in range(20)]
    assert all(v.accepted for v in viewers)
    results, errors, watched = {}, [], threading.Semaphore(0)
    stop = threading.Event()

    # Each page watches at its own pace, then stays open and answers the
    # server's pings, as a browser does; the server closes a page that
    # does not, which would make room for the one over the limit.
    def watch(i, v):
        try:
            assert json_messages(v)["rigidBodies"]
            numbers = [v.next_frame() for _ in range(10 + i)]
            assert numbers == sorted(numbers) and numbers[-1] > numbers[0], numbers
            results[i] = numbers
        except Exception as e:  # reported below
            errors.append((i, repr(e)))
        watched.release()
        v.keep_open(stop)

    threads = [threading.Thread(target=watch, args=(i, v)) for i, v in enumerate(viewers)]
    try:
        for t in threads:
            t.start()
        deadline = time.monotonic() + 30
        for _ in threads:
            assert watched.acquire(timeout=max(0, deadline - time.monotonic())), "a page saw no frames in 30 s"
        assert not errors and len(results) == 20, errors
        # Up to the limit of 32 pages; the next is refused until one leaves.
        extra = []
        for _ in range(12):
            v = WebSocketClient(s.port)
            assert v.accepted
            extra.append(v)
            threads.append(threading.Thread(target=v.keep_open, args=(stop,)))
            threads[-1].start()
        # Refused at the handshake, or (when it raced other handshakes) closed right after it.
        over = WebSocketClient(s.port)
        assert not over.accepted or over.closed_by_server(), over.head
        over.close()
    finally:
        stop.set()
        for t in threads:
            t.join(10)
    for v in viewers + extra:
        v.close()
    again = wait_for("a page accepted after the others left",
                     lambda: (lambda w: w if w.accepted else w.close())(WebSocketClient(s.port)))
    assert again.next_frame() >= 0
    again.close()
    return 3


def main():
    case, host_exe, client_exe = sys.argv[1:4]
    if case == "commands":
        with Session(host_exe, client_exe) as s:
            checks = case_commands(s)
        checks += case_commands_allowed(host_exe, client_exe)
    else:
        scene = []
        rate = 120
        if case == "stuck_reader":
            rate = 1000
            scene = ["--rigid-bodies", "200", "--labeled", "1000", "--unlabeled", "500"]
        # The big scene's JSON lines would only measure the terminal output.
        with Session(host_exe, client_exe, host_args=scene, rate=rate, json=case != "stuck_reader") as s:
            checks = globals()["case_" + case](s)
            assert s.client.poll() is None, "kestro-client ended: " + s.read("client", "err")
            # The client's status is 0 only once a frame arrived; a quick case
            # can end before the first one, so see one through the view first.
            ws = WebSocketClient(s.port)
            assert ws.next_frame() >= 0
            ws.close()
            assert s.stop_client() == 0, s.read("client", "err")
    print("%d passed, 0 failed" % checks)


if __name__ == "__main__":
    main()
