"""euler() over the library's conversion, and its mapping of order names."""

import math

import pytest

import kestrolib

QUARTER_Z = (0.0, 0.0, math.sqrt(0.5), math.sqrt(0.5))
# An orientation away from gimbal lock for every order.
TILTED = (0.2, -0.3, 0.4, math.sqrt(1 - 0.04 - 0.09 - 0.16))


@pytest.mark.parametrize("order", kestrolib.EULER_ORDERS)
def test_identity_and_zero_quaternions_give_zero_angles(order):
    assert kestrolib.euler((0, 0, 0, 1), order) == pytest.approx((0, 0, 0), abs=1e-12)
    assert kestrolib.euler((0, 0, 0, 0), order) == pytest.approx((0, 0, 0), abs=1e-12)


def test_known_angles():
    assert kestrolib.euler(QUARTER_Z) == pytest.approx((0, 0, math.pi / 2))
    assert kestrolib.euler(QUARTER_Z, "XYZs", degrees=True) == pytest.approx((0, 0, 90))
    assert kestrolib.euler(QUARTER_Z, 0) == kestrolib.euler(QUARTER_Z, "XYZs")


@pytest.mark.parametrize("static", [o for o in kestrolib.EULER_ORDERS if o.endswith("s")])
def test_rotating_axes_reverse_the_static_order(static):
    # About rotating axes, "XYZ" turns like "ZYX" about static axes, angles reversed.
    rotating = static[2::-1] + "r"
    assert kestrolib.euler(TILTED, rotating) == pytest.approx(kestrolib.euler(TILTED, static)[::-1], abs=1e-12)


@pytest.mark.parametrize("order", ["xyz", "XYZ", 24, -1, None])
def test_unknown_orders_are_refused(order):
    with pytest.raises(ValueError, match="order"):
        kestrolib.euler(QUARTER_Z, order)
