// Euler angles <-> quaternions and rotation matrices, in double precision, in
// any of the 24 rotation orders.
//
// An order code packs, from bit 4 down: the inner axis (2 bits), parity
// (even/odd), repetition (first axis repeated last) and frame (static or
// rotating axes). The three axes i, j, k follow from the inner axis and the
// parity through two small tables. Matrices are [row][column] with the
// rotation in the upper-left 3x3 block.
#include <cmath>
#include <limits>
#include <utility>

#include "KestroLib.h"
#include "log/Log.h"

namespace {

constexpr int kSafe[4] = {0, 1, 2, 0};
constexpr int kNext[4] = {1, 2, 0, 1};
// Below this the middle angle is taken to be at gimbal lock: 16 times the
// single-precision epsilon, because the input is float data widened.
constexpr double kGimbalThreshold = 16.0 * static_cast<double>(std::numeric_limits<float>::epsilon());

struct Order {
    int i, j, k;
    bool odd, repeated, rotating;
};

Order Unpack(int code) {
    Order o;
    o.rotating = (code & 1) != 0;
    o.repeated = ((code >> 1) & 1) != 0;
    o.odd = ((code >> 2) & 1) != 0;
    // Only the low five bits take part, so every index stays inside the tables
    // whatever code a caller passes.
    o.i = kSafe[(code >> 3) & 3];
    o.j = kNext[o.i + (o.odd ? 1 : 0)];
    o.k = kNext[o.i + 1 - (o.odd ? 1 : 0)];
    return o;
}

// The code travels as a double in Quat::w and is read back by truncation; a
// value no int can hold (or NaN) would make that conversion undefined, so it
// reads as code 0 instead.
int CodeFrom(double w) {
    if (!(w > -2147483649.0 && w < 2147483648.0)) return 0;
    return static_cast<int>(w);
}

// Maps the public order enumeration to its code: the twelve static orders
// first, then the twelve rotating ones.
constexpr int kOrderCodes[24] = {0, 2, 4, 6, 8, 10, 12, 14, 16, 18, 20, 22, 1, 3, 5, 7, 9, 11, 13, 15, 17, 19, 21, 23};

}  // namespace

KESTRO_C_API Quat Eul_(float ai, float aj, float ah, int order) {
    Quat ea;
    ea.x = ai;
    ea.y = aj;
    ea.z = ah;
    ea.w = order;
    return ea;
}

KESTRO_C_API Quat Eul_ToQuat(Quat ea) {
    const Order o = Unpack(CodeFrom(ea.w));
    if (o.rotating) std::swap(ea.x, ea.z);
    if (o.odd) ea.y = -ea.y;
    const double ti = ea.x * 0.5, tj = ea.y * 0.5, th = ea.z * 0.5;
    const double ci = std::cos(ti), cj = std::cos(tj), ch = std::cos(th);
    const double si = std::sin(ti), sj = std::sin(tj), sh = std::sin(th);
    const double cc = ci * ch, cs = ci * sh, sc = si * ch, ss = si * sh;
    double a[3];
    double w;
    if (o.repeated) {
        a[o.i] = cj * (cs + sc);
        a[o.j] = sj * (cc + ss);
        a[o.k] = sj * (cs - sc);
        w = cj * (cc - ss);
    } else {
        a[o.i] = cj * sc - sj * cs;
        a[o.j] = cj * ss + sj * cc;
        a[o.k] = cj * cs - sj * sc;
        w = cj * cc + sj * ss;
    }
    if (o.odd) a[o.j] = -a[o.j];
    Quat q;
    q.x = a[0];
    q.y = a[1];
    q.z = a[2];
    q.w = w;
    return q;
}

KESTRO_C_API void Eul_ToHMatrix(Quat ea, HMatrix M) {
    if (!M) return;
    const Order o = Unpack(CodeFrom(ea.w));
    if (o.rotating) std::swap(ea.x, ea.z);
    if (o.odd) {
        ea.x = -ea.x;
        ea.y = -ea.y;
        ea.z = -ea.z;
    }
    const double ci = std::cos(ea.x), cj = std::cos(ea.y), ch = std::cos(ea.z);
    const double si = std::sin(ea.x), sj = std::sin(ea.y), sh = std::sin(ea.z);
    const double cc = ci * ch, cs = ci * sh, sc = si * ch, ss = si * sh;
    const int i = o.i, j = o.j, k = o.k;
    if (o.repeated) {
        M[i][i] = cj;
        M[i][j] = sj * si;
        M[i][k] = sj * ci;
        M[j][i] = sj * sh;
        M[j][j] = -cj * ss + cc;
        M[j][k] = -cj * cs - sc;
        M[k][i] = -sj * ch;
        M[k][j] = cj * sc + cs;
        M[k][k] = cj * cc - ss;
    } else {
        M[i][i] = cj * ch;
        M[i][j] = sj * sc - cs;
        M[i][k] = sj * cc + ss;
        M[j][i] = cj * sh;
        M[j][j] = sj * ss + cc;
        M[j][k] = sj * cs - sc;
        M[k][i] = -sj;
        M[k][j] = cj * si;
        M[k][k] = cj * ci;
    }
    M[0][3] = M[1][3] = M[2][3] = 0.0;
    M[3][0] = M[3][1] = M[3][2] = 0.0;
    M[3][3] = 1.0;
}

KESTRO_C_API Quat Eul_FromHMatrix(HMatrix M, int order) {
    Quat ea;
    ea.x = ea.y = ea.z = 0.0;
    ea.w = order;
    if (!M) return ea;
    const Order o = Unpack(order);
    const int i = o.i, j = o.j, k = o.k;
    if (o.repeated) {
        const double sy = std::sqrt(M[i][j] * M[i][j] + M[i][k] * M[i][k]);
        if (sy > kGimbalThreshold) {
            ea.x = std::atan2(M[i][j], M[i][k]);
            ea.y = std::atan2(sy, M[i][i]);
            ea.z = std::atan2(M[j][i], -M[k][i]);
        } else {
            ea.x = std::atan2(-M[j][k], M[j][j]);
            ea.y = std::atan2(sy, M[i][i]);
            ea.z = 0.0;
        }
    } else {
        const double cy = std::sqrt(M[i][i] * M[i][i] + M[j][i] * M[j][i]);
        if (cy > kGimbalThreshold) {
            ea.x = std::atan2(M[k][j], M[k][k]);
            ea.y = std::atan2(-M[k][i], cy);
            ea.z = std::atan2(M[j][i], M[i][i]);
        } else {
            ea.x = std::atan2(-M[j][k], M[j][j]);
            ea.y = std::atan2(-M[k][i], cy);
            ea.z = 0.0;
        }
    }
    if (o.odd) {
        ea.x = -ea.x;
        ea.y = -ea.y;
        ea.z = -ea.z;
    }
    if (o.rotating) std::swap(ea.x, ea.z);
    return ea;
}

KESTRO_C_API Quat Eul_FromQuat(Quat q, int order) {
    const double n = q.x * q.x + q.y * q.y + q.z * q.z + q.w * q.w;
    // A zero quaternion scales to the identity rotation instead of dividing by 0.
    const double f = n > 0.0 ? 2.0 / n : 0.0;
    const double xs = q.x * f, ys = q.y * f, zs = q.z * f;
    const double wx = q.w * xs, wy = q.w * ys, wz = q.w * zs;
    const double xx = q.x * xs, xy = q.x * ys, xz = q.x * zs;
    const double yy = q.y * ys, yz = q.y * zs, zz = q.z * zs;
    HMatrix M = {};
    M[0][0] = 1.0 - (yy + zz);
    M[0][1] = xy - wz;
    M[0][2] = xz + wy;
    M[1][0] = xy + wz;
    M[1][1] = 1.0 - (xx + zz);
    M[1][2] = yz - wx;
    M[2][0] = xz - wy;
    M[2][1] = yz + wx;
    M[2][2] = 1.0 - (xx + yy);
    M[3][3] = 1.0;
    return Eul_FromHMatrix(M, order);
}

namespace KestroHelper {

void QuatToEuler(const float quaternion[4], KestroEulerOrder order, float& angle1, float& angle2, float& angle3) {
    const int value = static_cast<int>(order);
    // No code exists for another value, and no quaternion to read from a null
    // pointer: the caller gets three zero angles and one error line.
    if (value < 0 || value > 23 || !quaternion) {
        angle1 = angle2 = angle3 = 0.0f;
        if (!quaternion)
            LogMessage(Verbosity_Error, "[HELPER] QuatToEuler: no quaternion given.");
        else
            LogMessage(Verbosity_Error, "[HELPER] QuatToEuler: unknown Euler order %d (valid orders are 0 to 23).",
                       value);
        return;
    }
    Quat q;
    q.x = quaternion[0];
    q.y = quaternion[1];
    q.z = quaternion[2];
    q.w = quaternion[3];
    const Quat ea = Eul_FromQuat(q, kOrderCodes[value]);
    angle1 = static_cast<float>(ea.x);
    angle2 = static_cast<float>(ea.y);
    angle3 = static_cast<float>(ea.z);
}

}  // namespace KestroHelper
