#!/usr/bin/env python3
"""Prints the rigid bodies of a host live: name, position and Euler angles.

    python3 examples/python/stream.py                      # kestro-host on this machine
    python3 examples/python/stream.py --server 192.168.10.20 --seconds 10

The loop pulls the newest frame ten times a second with client.frames(): the
library keeps receiving meanwhile, so a slow terminal never holds up
reception, and frames that arrive between two prints are skipped, not queued.
When the stream stops, the client's counters say why.
"""

import os
import sys
import time

import kestrolib
from _args import client_options, parser


def main():
    args = parser("Print the rigid bodies of a capture host live.").parse_args()
    try:
        with kestrolib.Client(**client_options(args)) as client:
            server = client.server
            print(f"{server.app} {'.'.join(map(str, server.app_version))} at {args.server}, "
                  f"protocol {'.'.join(map(str, server.protocol_version))}")
            names = client.descriptions().rigid_body_names()
            started = time.monotonic()
            printed = 0
            for frame in client.frames(timeout=5.0):
                latency = client.latency(frame)
                lat = f"{latency * 1000:.2f} ms" if latency is not None else "n/a"
                print(f"frame {frame.frame_number}  {frame.timecode}  latency {lat}")
                for rb in frame.rigid_bodies:
                    e1, e2, e3 = kestrolib.euler(rb.quaternion, "XYZs", degrees=True)
                    x, y, z = rb.position
                    print(f"  {names.get(rb.id, '?'):<16} id {rb.id:<4} {x:9.4f} {y:9.4f} {z:9.4f}"
                          f"   XYZs {e1:8.2f} {e2:8.2f} {e3:8.2f}  {'tracked' if rb.tracked else 'not tracked'}")
                sys.stdout.flush()
                printed += 1
                if args.frames is not None and printed >= args.frames:
                    break
                if args.seconds is not None and time.monotonic() - started >= args.seconds:
                    break
                time.sleep(0.1)
            stats = client.stats()
            print(f"{stats.frames_received} frames received, {stats.frames_lost} lost, "
                  f"{stats.frames_superseded} skipped between prints", file=sys.stderr)
    except kestrolib.StreamTimeoutError as e:
        print(f"stream.py: {e}", file=sys.stderr)
        return 3
    except kestrolib.KestroError as e:
        print(f"stream.py: {e}", file=sys.stderr)
        return 1
    except KeyboardInterrupt:
        pass
    except BrokenPipeError:
        # The reader went away (stream.py | head): stop quietly.
        os.dup2(os.open(os.devnull, os.O_WRONLY), sys.stdout.fileno())
    return 0


if __name__ == "__main__":
    sys.exit(main())
