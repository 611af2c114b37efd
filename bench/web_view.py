#!/usr/bin/env python3
"""Costs of kestro-client --web, as ratios measured in one run.

    /usr/bin/python3 bench/web_view.py [--build build/default] [--seconds S] [--repeat N]

1. kestro-client's CPU per second of stream (all its threads, from
   /proc/PID/stat) at 120 and 1,000 frames per second of the demo scene:
   without --web (the baseline), with --web and no page open, and with --web
   and one page in headless Chromium drawing every frame it gets.
2. The page's own frame time in Chromium (decode, scene update and render of
   each drawn frame, from window.kestroView.timing through the driver) for
   100 rigid bodies and 300 markers, against the demo scene in the same run.

Loopback only; Chromium is kept off every other network (tests/web).
"""

import argparse
import contextlib
import os
import sys
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(ROOT, "tests", "web"))
from webfixture import Session, chromium, wait_for  # noqa: E402


def cpu_per_second(s, seconds):
    time.sleep(1.0)  # connected and streaming
    c0, t0 = s.cpu_seconds(), time.monotonic()
    time.sleep(seconds)
    return (s.cpu_seconds() - c0) / (time.monotonic() - t0)


def measure_cpu(host, client, rate, web, page, seconds):
    """(CPU seconds per second, frames the page drew per second) of one run."""
    with Session(host, client, rate=rate, json=False, web=web) as s, contextlib.ExitStack() as stack:
        browser = stack.enter_context(chromium()) if page else None
        drawn = lambda: browser.execute_script("return window.kestroView.framesApplied") if page else 0  # noqa
        if page:
            browser.get(s.url)
            wait_for("frames on the page", lambda: drawn() > 10, 30)
        f0, t0 = drawn(), time.monotonic()
        cpu = cpu_per_second(s, seconds)
        return cpu, (drawn() - f0) / (time.monotonic() - t0)


def page_timing(browser, seconds):
    view = lambda: browser.execute_script("return window.kestroView.snapshot()")  # noqa: E731
    wait_for("frames on the page", lambda: view()["framesApplied"] > 10, 30)
    a = view()
    t0 = time.monotonic()
    time.sleep(seconds)
    b = view()
    elapsed = time.monotonic() - t0
    frames = b["timing"]["frames"] - a["timing"]["frames"]
    mean = (b["timing"]["totalMs"] - a["timing"]["totalMs"]) / max(frames, 1)
    return mean, frames / elapsed, b["bodyCount"], b["labeledMarkers"] + b["unlabeledMarkers"]


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--build", default=os.path.join(ROOT, "build", "default"))
    ap.add_argument("--seconds", type=float, default=4.0)
    ap.add_argument("--repeat", type=int, default=3)
    a = ap.parse_args()
    host = os.path.join(a.build, "tools", "host", "kestro-host")
    client = os.path.join(a.build, "tools", "client", "kestro-client")

    print("1. kestro-client CPU per second of stream (demo scene), baseline: the same client without --web;")
    print("   the median of %d runs of %.0f s each, the three clients taking turns" % (a.repeat, a.seconds))
    print("   %-6s %-28s %10s %8s %s" % ("rate", "client", "CPU s/s", "ratio", "frames to the page"))
    configs = (("no --web", False, False), ("--web, no page", True, False), ("--web, one page", True, True))
    for rate in (120, 1000):
        runs = {label: [] for label, _, _ in configs}
        for _ in range(a.repeat):
            for label, web, page in configs:
                runs[label].append(measure_cpu(host, client, rate, web, page, a.seconds))
        base = None
        for label, _, page in configs:
            cpu, drawn = sorted(runs[label])[len(runs[label]) // 2]
            base = cpu if base is None else base
            print("   %-6s %-28s %10.4f %8.2f %s" % (rate, label, cpu, cpu / base if base else float("nan"),
                                                    "%.0f/s" % drawn if page else "-"))

    print("\n2. The page's frame time in headless Chromium (software WebGL), baseline: the demo scene")
    print("   %-34s %12s %12s %8s" % ("scene", "ms per frame", "frames/s", "ratio"))
    base = None
    for label, args in (("demo (5 bodies, 13 markers)", []),
                        ("100 rigid bodies, 300 markers", ["--rigid-bodies", "100", "--labeled", "200",
                                                           "--unlabeled", "100"])):
        with Session(host, client, host_args=args, json=False) as s, chromium() as browser:
            browser.get(s.url)
            mean, rate, bodies, markers = page_timing(browser, a.seconds)
        base = mean if base is None else base
        print("   %-34s %12.2f %12.1f %8.2f   (%d bodies, %d markers drawn)" % (label, mean, rate, mean / base,
                                                                               bodies, markers))


if __name__ == "__main__":
    main()
