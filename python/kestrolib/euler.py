"""Quaternions to Euler angles, over the library's conversion."""

import math

from . import _library
from . import _records as r

# The rotation orders in the library's enumeration order: the twelve with
# static axes (s), then the twelve with rotating axes (r).
ORDERS = (
    "XYZs", "XYXs", "XZYs", "XZXs", "YZXs", "YZYs", "YXZs", "YXYs", "ZXYs", "ZXZs", "ZYXs", "ZYZs",
    "ZYXr", "XYXr", "YZXr", "XZXr", "XZYr", "YZYr", "ZXYr", "YXYr", "YXZr", "ZXZr", "XYZr", "ZYZr",
)  # fmt: skip


def _order_code(order):
    """The conversion's code of an order name or enumeration value."""
    if isinstance(order, str):
        try:
            value = ORDERS.index(order)
        except ValueError:
            raise ValueError(f"unknown Euler order {order!r}; one of {', '.join(ORDERS)}") from None
    elif isinstance(order, int) and 0 <= order < len(ORDERS):
        value = order
    else:
        raise ValueError(f"an Euler order is a name such as 'XYZs' or a value from 0 to 23, not {order!r}")
    # Static orders have even codes in enumeration order, rotating ones odd.
    return 2 * value if value < 12 else 2 * (value - 12) + 1


def euler(quaternion, order="XYZs", degrees=False):
    """The three Euler angles of a quaternion (qx, qy, qz, qw), in radians
    unless `degrees`, in the given rotation order (see ORDERS)."""
    qx, qy, qz, qw = (float(v) for v in quaternion)
    code = _order_code(order)
    lib = _library.load()
    angles = lib.Eul_FromQuat(r.Quat(qx, qy, qz, qw), code)
    result = (angles.x, angles.y, angles.z)
    return tuple(math.degrees(a) for a in result) if degrees else result
