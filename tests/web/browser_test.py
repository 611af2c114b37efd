"""The page in headless Chromium, served by kestro-client --web watching
kestro-host on loopback: frames advance, the description's rigid-body names
appear, each body stands in the scene where the frame put it, the picture is
not blank, and the page says so when the stream stops and when it returns.

usage: browser_test.py KESTRO_HOST KESTRO_CLIENT SCREENSHOT.png
"""

import os
import signal
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from webfixture import Session, chromium, wait_for  # noqa: E402

# Pixels of the 3D view that differ from its background, and the distinct
# colours among them: a blank or black canvas has none.
PICTURE = """
const gl = document.querySelector('#scene canvas');
const c = document.createElement('canvas');
c.width = gl.width; c.height = gl.height;
const g = c.getContext('2d');
g.drawImage(gl, 0, 0);
const d = g.getImageData(0, 0, c.width, c.height).data;
let drawn = 0; const colours = new Set();
for (let i = 0; i < d.length; i += 4) {
  if (Math.abs(d[i] - 0x15) + Math.abs(d[i + 1] - 0x18) + Math.abs(d[i + 2] - 0x1d) > 24) {
    drawn++; colours.add((d[i] >> 4) * 256 + (d[i + 1] >> 4) * 16 + (d[i + 2] >> 4));
  }
}
return [drawn / (d.length / 4), colours.size];
"""


def main():
    host_exe, client_exe, screenshot = sys.argv[1:4]
    checks = 0
    with Session(host_exe, client_exe) as s:
        with chromium() as browser:
            browser.get(s.url)
            view = lambda: browser.execute_script("return window.kestroView.snapshot()")  # noqa: E731

            first = wait_for("a frame on the page", lambda: view()["frame"] is not None, 20)
            first = view()
            later = wait_for("the frame number to advance", lambda: (lambda v: v["frame"] > first["frame"] and v)(view()))
            assert later["connected"] and later["streaming"], later
            checks += 1

            # The names come from the host's description; kestro-client's own
            # JSON lines carry the same names.
            printed = wait_for("frames on kestro-client's stdout", s.frames)
            expected = sorted({b["name"] for f in printed.values() for b in f["rigidBodies"]})
            assert expected and sorted(later["names"]) == expected, (later["names"], expected)
            assert sorted(b["name"] for b in later["bodies"]) == expected
            assert later["bodyCount"] == len(expected) and later["labeledMarkers"] > 0, later
            checks += 1

            # A body's place in the scene is the frame's value, for the very
            # frame the page shows (kestro-client printed it as JSON).
            shown = view()
            frame = wait_for("frame %d on stdout" % shown["frame"], lambda: s.frames().get(shown["frame"]))
            printed_at = {b["name"]: b["position"] for b in frame["rigidBodies"]}
            for b in shown["bodies"]:
                for axis in range(3):
                    assert abs(b["scene"][axis] - printed_at[b["name"]][axis]) < 1e-6, (b, printed_at[b["name"]])
            checks += 1

            drawn, colours = browser.execute_script(PICTURE)
            assert drawn > 0.01 and colours >= 4, (drawn, colours)
            os.makedirs(os.path.dirname(os.path.abspath(screenshot)), exist_ok=True)
            assert browser.save_screenshot(screenshot)
            checks += 1

            # The host stalls: the page says the stream stopped, and picks up
            # again when it returns.
            s.host.send_signal(signal.SIGSTOP)
            try:
                wait_for("the page to see the stream stop", lambda: not view()["streaming"], 10)
                banner = browser.execute_script("return document.getElementById('banner').textContent")
                assert "stopped" in banner, banner
            finally:
                s.host.send_signal(signal.SIGCONT)
            stalled = view()["frame"]
            wait_for("frames after the stall", lambda: (lambda v: v["streaming"] and v["frame"] > stalled)(view()), 10)
            checks += 1

            # Ctrl-C ends kestro-client cleanly, web view and all.
            assert s.stop_client() == 0
            wait_for("the page to see kestro-client gone", lambda: not view()["connected"], 10)
            checks += 1
            for entry in browser.get_log("browser"):
                assert entry["level"] != "SEVERE" or "/ws" in entry["message"], entry
    print("%d passed, 0 failed" % checks)


if __name__ == "__main__":
    main()
