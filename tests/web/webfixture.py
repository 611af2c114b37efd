"""What the web view's tests share: kestro-host and kestro-client --web on
loopback, a minimal WebSocket client for talking to the server as a browser
would (or as a broken one would), and headless Chromium kept off the network.

Everything binds and connects to 127.0.0.1 only.
"""

import base64
import contextlib
import hashlib
import json
import os
import re
import shutil
import signal
import socket
import struct
import subprocess
import tempfile
import time

PROTOCOL = "kestro-view.1"


def wait_for(what, condition, seconds=10.0, step=0.02):
    """Polls `condition` until it returns a true value; fails after `seconds`."""
    deadline = time.monotonic() + seconds
    while True:
        value = condition()
        if value:
            return value
        if time.monotonic() > deadline:
            raise AssertionError("timed out waiting for " + what)
        time.sleep(step)


class Session:
    """kestro-host streaming by unicast on loopback and kestro-client --web
    watching it (with --json, or --plain); the page's port in .port, the
    client's pid in .pid."""

    def __init__(self, host_exe, client_exe, host_args=(), client_args=(), rate=120, json=True, web=True):
        self.json, self.web = json, web
        self.dir = tempfile.TemporaryDirectory(prefix="kestro-web-")
        self.procs = []
        try:
            self._start(host_exe, client_exe, list(host_args), list(client_args), rate)
        except BaseException:
            self.close()
            raise

    def _spawn(self, argv, name):
        out = open(os.path.join(self.dir.name, name + ".out"), "wb")
        err = open(os.path.join(self.dir.name, name + ".err"), "wb")
        # Under AddressSanitizer freed memory waits in a quarantine (256 MB by
        # default), which would hide the programs' own memory use; a small one
        # keeps the memory checks meaningful. Other builds ignore the variable.
        env = dict(os.environ)
        env["ASAN_OPTIONS"] = env.get("ASAN_OPTIONS", "") + ":quarantine_size_mb=4"
        p = subprocess.Popen(argv, stdin=subprocess.DEVNULL, stdout=out, stderr=err, env=env)
        out.close()
        err.close()
        self.procs.append(p)
        return p

    def read(self, name, stream):
        with open(os.path.join(self.dir.name, name + "." + stream), "rb") as f:
            return f.read().decode("utf-8", "replace")

    def _start(self, host_exe, client_exe, host_args, client_args, rate):
        self.host_exe, self.rate = host_exe, rate
        self.host = self._spawn([host_exe, "--address", "127.0.0.1", "--command-port", "0", "--unicast",
                                 "--rate", str(rate)] + host_args, "host")

        def command_port():
            if self.host.poll() is not None:
                raise AssertionError("kestro-host ended: " + self.read("host", "err"))
            m = re.search(r"^command-port (\d+)$", self.read("host", "out"), re.M)
            return m and int(m.group(1))

        self.command_port = wait_for("kestro-host's command port", command_port)
        self.client = self._spawn([client_exe, "--server", "127.0.0.1", "--local", "127.0.0.1", "--unicast",
                                   "--command-port", str(self.command_port), "--json" if self.json else "--plain",
                                   "--log-level", "error"] + (["--web", "127.0.0.1:0"] if self.web else []) +
                                  client_args, "client")
        self.pid = self.client.pid
        if not self.web:
            return

        def web_port():
            if self.client.poll() is not None:
                raise AssertionError("kestro-client ended: " + self.read("client", "err"))
            info = self.read("client", "err" if self.json else "out")
            m = re.search(r"^Web view: http://127\.0\.0\.1:(\d+)/", info, re.M)
            return m and int(m.group(1))

        self.port = wait_for("the web view's port", web_port)
        self.url = "http://127.0.0.1:%d/" % self.port

    def restart_host(self, host_args=()):
        """A new kestro-host on the same command port (the old one ends first)."""
        self.host.send_signal(signal.SIGINT)
        self.host.wait(10)
        self.host = self._spawn([self.host_exe, "--address", "127.0.0.1", "--command-port", str(self.command_port),
                                 "--unicast", "--rate", str(self.rate)] + list(host_args), "host2")

    def frames(self):
        """The frames kestro-client printed so far, by frame number."""
        out = {}
        for line in self.read("client", "out").splitlines():
            try:
                f = json.loads(line)
            except ValueError:
                continue  # a line being written
            out[f["frame"]] = f
        return out

    def cpu_seconds(self):
        """User and system CPU time of kestro-client so far, all its threads."""
        with open("/proc/%d/stat" % self.pid) as f:
            fields = f.read().rpartition(")")[2].split()
        return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")

    def rss_kib(self):
        with open("/proc/%d/status" % self.pid) as f:
            return int(re.search(r"VmRSS:\s+(\d+)", f.read()).group(1))

    def stop_client(self):
        """Ctrl-C to the client; its exit status."""
        self.client.send_signal(signal.SIGINT)
        return self.client.wait(10)

    def close(self):
        for p in reversed(self.procs):
            if p.poll() is None:
                p.send_signal(signal.SIGINT)
                try:
                    p.wait(5)
                except subprocess.TimeoutExpired:
                    p.kill()
                    p.wait()
        self.dir.cleanup()

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()


def http_raw(port, request, timeout=5.0):
    """Sends `request` (bytes) as is; returns (status code or None, whole reply)."""
    with socket.create_connection(("127.0.0.1", port), timeout=timeout) as s:
        s.sendall(request)
        reply = b""
        try:
            while True:
                chunk = s.recv(65536)
                if not chunk:
                    break
                reply += chunk
        except socket.timeout:
            pass
    m = re.match(rb"HTTP/1\.[01] (\d{3})", reply)
    return (int(m.group(1)) if m else None), reply


def http_get(port, path):
    return http_raw(port, b"GET " + path.encode("latin-1") + b" HTTP/1.1\r\nHost: 127.0.0.1\r\n"
                    b"Connection: close\r\n\r\n")


class WebSocketClient:
    """One WebSocket connection, enough to act as the page (or to misbehave)."""

    def __init__(self, port, protocol=PROTOCOL, origin=None, receive_buffer=None, path="/ws"):
        self.sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        if receive_buffer:
            self.sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, receive_buffer)
        self.sock.settimeout(5)
        self.sock.connect(("127.0.0.1", port))
        key = base64.b64encode(os.urandom(16)).decode()
        lines = ["GET %s HTTP/1.1" % path, "Host: 127.0.0.1:%d" % port, "Upgrade: websocket",
                 "Connection: Upgrade", "Sec-WebSocket-Key: " + key, "Sec-WebSocket-Version: 13"]
        if protocol:
            lines.append("Sec-WebSocket-Protocol: " + protocol)
        if origin:
            lines.append("Origin: " + origin)
        self.sock.sendall(("\r\n".join(lines) + "\r\n\r\n").encode())
        self.buffer = b""
        head = b""
        try:
            while b"\r\n\r\n" not in head:
                chunk = self.sock.recv(4096)
                if not chunk:
                    break
                head += chunk
        except (socket.timeout, ConnectionError):
            pass
        self.head, _, self.buffer = head.partition(b"\r\n\r\n")
        accept = base64.b64encode(hashlib.sha1((key + "258EAFA5-E914-47DA-95CA-C5AB0DC85B11").encode())
                                  .digest()).decode()
        self.accepted = self.head.startswith(b"HTTP/1.1 101") and accept.encode() in self.head

    def send(self, payload, opcode=1, fin=True, mask=True):
        if isinstance(payload, str):
            payload = payload.encode()
        head = bytes([(0x80 if fin else 0) | opcode])
        n = len(payload)
        bit = 0x80 if mask else 0
        if n < 126:
            head += bytes([bit | n])
        elif n < 65536:
            head += bytes([bit | 126]) + struct.pack(">H", n)
        else:
            head += bytes([bit | 127]) + struct.pack(">Q", n)
        if mask:
            key = os.urandom(4)
            payload = bytes(b ^ key[i % 4] for i, b in enumerate(payload))
            head += key
        self.sock.sendall(head + payload)

    def _need(self, n):
        while len(self.buffer) < n:
            chunk = self.sock.recv(65536)
            if not chunk:
                raise ConnectionError("closed by the server")
            self.buffer += chunk

    def receive(self):
        """The next message as (opcode, payload); pings are answered."""
        while True:
            self._need(2)
            opcode, n = self.buffer[0] & 0x0F, self.buffer[1] & 0x7F
            at = 2
            if n == 126:
                self._need(4)
                n, at = struct.unpack(">H", self.buffer[2:4])[0], 4
            elif n == 127:
                self._need(10)
                n, at = struct.unpack(">Q", self.buffer[2:10])[0], 10
            self._need(at + n)
            payload, self.buffer = self.buffer[at:at + n], self.buffer[at + n:]
            if opcode == 9:
                self.send(payload, opcode=10)
                continue
            return opcode, payload

    def receive_until(self, predicate, seconds=10.0):
        """Messages until one satisfies `predicate`; that one."""
        deadline = time.monotonic() + seconds
        while time.monotonic() < deadline:
            message = self.receive()
            if predicate(*message):
                return message
        raise AssertionError("no such message within %.0f s" % seconds)

    def next_frame(self):
        """Asks for a frame and returns its number."""
        self.send("ready")
        _, payload = self.receive_until(lambda op, p: op == 2)
        return frame_number(payload)

    def closed_by_server(self, seconds=5.0):
        """True when the server closes the connection (a close message or end of stream) in time."""
        # One deadline for the whole wait: a connection that stays open keeps
        # sending status messages, so no single read would time out.
        deadline = time.monotonic() + seconds
        try:
            while True:
                left = deadline - time.monotonic()
                if left <= 0:
                    return False
                self.sock.settimeout(left)
                opcode, _ = self.receive()
                if opcode == 8:
                    return True
        except socket.timeout:
            return False
        except (ConnectionError, OSError):
            return True

    def keep_open(self, stop):
        """Reads and drops messages, answering pings as a browser does, until
        `stop` (a threading.Event) is set: a page that is open but idle."""
        self.sock.settimeout(0.2)
        while not stop.is_set():
            try:
                self.receive()
            except socket.timeout:
                continue  # what arrived so far stays in the buffer
            except (ConnectionError, OSError):
                return

    def close(self):
        self.sock.close()


def frame_number(payload):
    kind, layout = payload[0], payload[1]
    assert (kind, layout) == (1, 1), (kind, layout)
    return struct.unpack_from("<i", payload, 4)[0]


@contextlib.contextmanager
def chromium(window="1280,720"):
    """Headless Chromium under chromedriver, kept off every network but loopback.

    Its profile and the files Chromium keeps in the temporary folder (its
    singleton socket, shared memory) live in a folder of its own, removed with
    the browser, so that no run leaves them behind in /tmp."""
    from selenium import webdriver
    from selenium.webdriver.chrome.service import Service

    home = tempfile.mkdtemp(prefix="kestro-chromium-")
    options = webdriver.ChromeOptions()
    options.binary_location = "/usr/bin/chromium"
    options.add_argument("--user-data-dir=" + os.path.join(home, "profile"))
    for a in ["--headless=new", "--no-sandbox", "--disable-dev-shm-usage", "--window-size=" + window,
              "--no-first-run", "--no-default-browser-check", "--disable-background-networking",
              "--disable-sync", "--disable-component-update", "--disable-default-apps", "--disable-extensions",
              "--disable-domain-reliability", "--disable-client-side-phishing-detection", "--metrics-recording-only",
              # Anything not on loopback goes to a proxy that is not there, and
              # no name resolves but the loopback address.
              "--proxy-server=127.0.0.1:9", "--host-resolver-rules=MAP * ~NOTFOUND, EXCLUDE 127.0.0.1",
              # WebGL without a GPU.
              "--use-angle=swiftshader", "--enable-unsafe-swiftshader"]:
        options.add_argument(a)
    try:
        service = Service("/usr/bin/chromedriver", env=dict(os.environ, TMPDIR=home))
        browser = webdriver.Chrome(service=service, options=options)
        try:
            yield browser
        finally:
            browser.quit()
    finally:
        shutil.rmtree(home, ignore_errors=True)
