#!/usr/bin/env python3
"""Records a take of rigid bodies to CSV with numpy.

    python3 examples/python/record_csv.py --seconds 10 --out take.csv

The callback only stores each frame's rigid bodies as one numpy array (one
copy from the library's record, no Python loop over the bodies); the rows are
assembled and written once the take has ended. Columns:
frame,timestamp,id,x,y,z,qx,qy,qz,qw,mean_error
"""

import sys
import threading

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
    lock = threading.Lock()
    enough = threading.Event()

    def on_frame(frame):
        with lock:
            takes.append((frame.frame_number, frame.timestamp, frame.rigid_body_ids(), frame.rigid_body_array()))
            if args.frames is not None and len(takes) >= args.frames:
                enough.set()

    try:
        with kestrolib.Client(**client_options(args)) as client:
            client.on_frame(on_frame)
            try:
                enough.wait(args.seconds)  # None: until --frames are in
            except KeyboardInterrupt:
                pass  # Ctrl-C ends the take; what came so far is written
            client.on_frame(None)
    except kestrolib.KestroError as e:
        print(f"record_csv.py: {e}", file=sys.stderr)
        return 1
    with lock:
        frames = takes[: args.frames] if args.frames is not None else list(takes)
    if not frames:
        print("record_csv.py: no frame arrived; nothing written", file=sys.stderr)
        return 3
    counts = np.array([len(ids) for _, _, ids, _ in frames])
    numbers = np.repeat([n for n, _, _, _ in frames], counts)
    stamps = np.repeat([t for _, t, _, _ in frames], counts)
    ids = np.concatenate([i for _, _, i, _ in frames])
    poses = np.concatenate([a for _, _, _, a in frames]).astype(np.float64)
    table = np.column_stack([numbers, stamps, ids, poses])
    # %.9g keeps every 32-bit float exactly; the timestamp is a double.
    np.savetxt(args.out, table, delimiter=",", header="frame,timestamp,id,x,y,z,qx,qy,qz,qw,mean_error",
               comments="", fmt=["%d", "%.17g", "%d"] + ["%.9g"] * 8)
    print(f"{len(frames)} frames, {len(ids)} rows written to {args.out}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
