#!/usr/bin/env python3
"""Records a take of rigid bodies to CSV with numpy.

    python3 examples/python/record_csv.py --seconds 10 --out take.csv

The loop reads every frame from client.frames(every=True), a queue the
library's thread fills, so a slow moment of the loop skips nothing; it keeps
each frame's rigid bodies as one numpy array (one copy from the library's
record, no Python loop over the bodies). The rows are assembled and written
once the take has ended. Columns:
frame,timestamp,id,x,y,z,qx,qy,qz,qw,mean_error
"""

import sys
import time

import numpy as np

import kestrolib
from _args import client_options, parser


def main():
    p = parser("Record the rigid bodies of a capture host to CSV.")
    p.add_argument("--out", default="take.csv", help="the CSV file to write (default take.csv)")
    args = p.parse_args()
    if args.seconds is None and args.frames is None:
        args.seconds = 5.0
    takes = []  # (frame number, timestamp, ids, (n, 8) array) per frame
    try:
        with kestrolib.Client(**client_options(args)) as client, client.frames(every=True, timeout=5.0) as frames:
            started = time.monotonic()
            try:
                for frame in frames:
                    ids, poses = frame.rigid_body_ids(), frame.rigid_body_array()
                    takes.append((frame.frame_number, frame.timestamp, ids, poses))
                    if args.frames is not None and len(takes) >= args.frames:
                        break
                    if args.seconds is not None and time.monotonic() - started >= args.seconds:
                        break
            except KeyboardInterrupt:
                pass  # Ctrl-C ends the take; what came so far is written
            if frames.dropped:
                print(f"record_csv.py: {frames.dropped} frames dropped: writing fell behind", file=sys.stderr)
    except kestrolib.StreamTimeoutError as e:
        if not takes:
            print(f"record_csv.py: {e}; nothing written", file=sys.stderr)
            return 3
        print(f"record_csv.py: the stream stopped: {e}", file=sys.stderr)
    except kestrolib.KestroError as e:
        print(f"record_csv.py: {e}", file=sys.stderr)
        return 1
    counts = np.array([len(ids) for _, _, ids, _ in takes])
    numbers = np.repeat([n for n, _, _, _ in takes], counts)
    stamps = np.repeat([t for _, t, _, _ in takes], counts)
    ids = np.concatenate([i for _, _, i, _ in takes])
    poses = np.concatenate([a for _, _, _, a in takes]).astype(np.float64)
    table = np.column_stack([numbers, stamps, ids, poses])
    # %.9g keeps every 32-bit float exactly; the timestamp is a double.
    np.savetxt(args.out, table, delimiter=",", header="frame,timestamp,id,x,y,z,qx,qy,qz,qw,mean_error",
               comments="", fmt=["%d", "%.17g", "%d"] + ["%.9g"] * 8)
    print(f"{len(takes)} frames, {len(ids)} rows written to {args.out}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
