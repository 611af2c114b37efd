"""Command-line options the Python examples share: where the host is."""

import argparse


def parser(description):
    p = argparse.ArgumentParser(description=description)
    p.add_argument("--server", default="127.0.0.1", help="the host's IPv4 address or name (default 127.0.0.1)")
    p.add_argument("--local", help="this machine's address on the host's network (default: chosen by the library)")
    p.add_argument("--unicast", action="store_true", help="the host streams by unicast")
    p.add_argument("--command-port", type=int, default=1510, help="the host's command port (default 1510)")
    p.add_argument("--data-port", type=int, default=1511, help="multicast data port (default 1511)")
    p.add_argument("--group", help="multicast group (default 239.255.42.99)")
    p.add_argument("--key", help="host check key, 32 hex digits (default: the built-in key)")
    p.add_argument("--seconds", type=float, default=None, help="stop after this many seconds")
    p.add_argument("--frames", type=int, default=None, help="stop after this many frames")
    return p


def client_options(args):
    return dict(
        server=args.server,
        local=args.local,
        unicast=args.unicast,
        command_port=args.command_port,
        data_port=args.data_port,
        group=args.group,
        key=args.key,
    )
