// Euler conversion checked against an independent reference: Eigen builds the
// rotation that the order's name describes from the returned angles, and it
// must equal the rotation of the quaternion that went in.
#include <gtest/gtest.h>

#include <Eigen/Geometry>
#include <cmath>
#include <random>
#include <string>

#include "KestroLib.h"
#include "support/LogCapture.h"

namespace {

struct OrderName {
    KestroEulerOrder order;
    const char* name;  // axes in the order the angles are given, then s(tatic) or r(otating)
};

const OrderName kOrders[] = {
    {EulerOrder_XYZs, "XYZs"}, {EulerOrder_XYXs, "XYXs"}, {EulerOrder_XZYs, "XZYs"}, {EulerOrder_XZXs, "XZXs"},
    {EulerOrder_YZXs, "YZXs"}, {EulerOrder_YZYs, "YZYs"}, {EulerOrder_YXZs, "YXZs"}, {EulerOrder_YXYs, "YXYs"},
    {EulerOrder_ZXYs, "ZXYs"}, {EulerOrder_ZXZs, "ZXZs"}, {EulerOrder_ZYXs, "ZYXs"}, {EulerOrder_ZYZs, "ZYZs"},
    {EulerOrder_ZYXr, "ZYXr"}, {EulerOrder_XYXr, "XYXr"}, {EulerOrder_YZXr, "YZXr"}, {EulerOrder_XZXr, "XZXr"},
    {EulerOrder_XZYr, "XZYr"}, {EulerOrder_YZYr, "YZYr"}, {EulerOrder_ZXYr, "ZXYr"}, {EulerOrder_YXYr, "YXYr"},
    {EulerOrder_YXZr, "YXZr"}, {EulerOrder_ZXZr, "ZXZr"}, {EulerOrder_XYZr, "XYZr"}, {EulerOrder_ZYZr, "ZYZr"},
};

// The order code as the public enumeration maps it: static orders first.
int CodeOf(KestroEulerOrder order) {
    const int v = static_cast<int>(order);
    return v < 12 ? 2 * v : 2 * (v - 12) + 1;
}

Eigen::Vector3d Axis(char c) {
    return c == 'X' ? Eigen::Vector3d::UnitX() : c == 'Y' ? Eigen::Vector3d::UnitY() : Eigen::Vector3d::UnitZ();
}

// Static axes: the first rotation is applied first, so it stands rightmost.
// Rotating axes: each turn is about the axes the previous ones moved, which
// composes left to right.
Eigen::Matrix3d Reference(const char* name, double a1, double a2, double a3) {
    const Eigen::Matrix3d r1 = Eigen::AngleAxisd(a1, Axis(name[0])).toRotationMatrix();
    const Eigen::Matrix3d r2 = Eigen::AngleAxisd(a2, Axis(name[1])).toRotationMatrix();
    const Eigen::Matrix3d r3 = Eigen::AngleAxisd(a3, Axis(name[2])).toRotationMatrix();
    return name[3] == 's' ? Eigen::Matrix3d(r3 * r2 * r1) : Eigen::Matrix3d(r1 * r2 * r3);
}

Eigen::Matrix3d FromQuat(double x, double y, double z, double w) {
    return Eigen::Quaterniond(w, x, y, z).normalized().toRotationMatrix();
}

TEST(Euler, AllOrdersAgainstEigen) {
    std::mt19937 rng(1234);
    std::normal_distribution<double> n(0.0, 1.0);
    double worstDouble = 0.0, worstFloat = 0.0;
    for (const OrderName& o : kOrders) {
        for (int i = 0; i < 1000; ++i) {
            const double x = n(rng), y = n(rng), z = n(rng), w = n(rng);
            const Eigen::Matrix3d expected = FromQuat(x, y, z, w);

            Quat q{x, y, z, w};
            const Quat ea = Eul_FromQuat(q, CodeOf(o.order));
            EXPECT_EQ(static_cast<int>(ea.w), CodeOf(o.order));
            const double errDouble = (Reference(o.name, ea.x, ea.y, ea.z) - expected).cwiseAbs().maxCoeff();
            worstDouble = std::max(worstDouble, errDouble);
            ASSERT_LT(errDouble, 1e-9) << o.name << " sample " << i;

            // The float helper: the same quaternion, normalised to floats.
            const double len = std::sqrt(x * x + y * y + z * z + w * w);
            const float qf[4] = {float(x / len), float(y / len), float(z / len), float(w / len)};
            float a1 = 0, a2 = 0, a3 = 0;
            KestroHelper::QuatToEuler(qf, o.order, a1, a2, a3);
            const double errFloat =
                (Reference(o.name, a1, a2, a3) - FromQuat(qf[0], qf[1], qf[2], qf[3])).cwiseAbs().maxCoeff();
            worstFloat = std::max(worstFloat, errFloat);
            ASSERT_LT(errFloat, 1e-5) << o.name << " sample " << i;
        }
    }
    RecordProperty("worst_double_error", std::to_string(worstDouble));
    RecordProperty("worst_float_error", std::to_string(worstFloat));
}

TEST(Euler, MatrixAndQuaternionFromAnglesAgainstEigen) {
    std::mt19937 rng(99);
    std::uniform_real_distribution<double> angle(-3.1, 3.1);
    for (const OrderName& o : kOrders) {
        for (int i = 0; i < 500; ++i) {
            const double a1 = angle(rng), a2 = angle(rng), a3 = angle(rng);
            const Eigen::Matrix3d expected = Reference(o.name, a1, a2, a3);
            Quat ea{a1, a2, a3, static_cast<double>(CodeOf(o.order))};

            HMatrix m;
            Eul_ToHMatrix(ea, m);
            for (int r = 0; r < 4; ++r)
                for (int c = 0; c < 4; ++c) {
                    const double want = r < 3 && c < 3 ? expected(r, c) : (r == 3 && c == 3 ? 1.0 : 0.0);
                    ASSERT_NEAR(m[r][c], want, 1e-12) << o.name << " [" << r << "][" << c << "]";
                }

            const Quat q = Eul_ToQuat(ea);
            EXPECT_NEAR(q.x * q.x + q.y * q.y + q.z * q.z + q.w * q.w, 1.0, 1e-12);
            ASSERT_LT((FromQuat(q.x, q.y, q.z, q.w) - expected).cwiseAbs().maxCoeff(), 1e-12) << o.name;

            // And back: the rotation survives the round trip (the angles
            // themselves may differ by an equivalent set).
            const Quat back = Eul_FromHMatrix(m, CodeOf(o.order));
            ASSERT_LT((Reference(o.name, back.x, back.y, back.z) - expected).cwiseAbs().maxCoeff(), 1e-9) << o.name;
        }
    }
}

TEST(Euler, RoundTripKeepsAnglesAwayFromGimbalLock) {
    for (const OrderName& o : kOrders) {
        const bool repeated = o.name[0] == o.name[2];
        const bool odd = (CodeOf(o.order) >> 2) & 1;
        // Middle angle inside the range the conversion returns it in: for a
        // repeated order 0..pi, negated for odd parity.
        const double a2 = repeated ? (odd ? -1.1 : 1.1) : 0.6;
        const Quat ea = Eul_(0.3f, static_cast<float>(a2), -0.7f, CodeOf(o.order));
        EXPECT_EQ(ea.x, static_cast<double>(0.3f));
        const Quat back = Eul_FromQuat(Eul_ToQuat(ea), CodeOf(o.order));
        EXPECT_NEAR(back.x, ea.x, 1e-12) << o.name;
        EXPECT_NEAR(back.y, ea.y, 1e-12) << o.name;
        EXPECT_NEAR(back.z, ea.z, 1e-12) << o.name;
    }
}

TEST(Euler, FixedCases) {
    for (const OrderName& o : kOrders) {
        float a[3] = {9, 9, 9};
        const float identity[4] = {0, 0, 0, 1};
        KestroHelper::QuatToEuler(identity, o.order, a[0], a[1], a[2]);
        EXPECT_EQ(a[0], 0.0f) << o.name;
        EXPECT_EQ(a[1], 0.0f) << o.name;
        EXPECT_EQ(a[2], 0.0f) << o.name;

        const float zero[4] = {0, 0, 0, 0};
        a[0] = a[1] = a[2] = 9;
        KestroHelper::QuatToEuler(zero, o.order, a[0], a[1], a[2]);
        EXPECT_EQ(a[0], 0.0f) << o.name;
        EXPECT_EQ(a[1], 0.0f) << o.name;
        EXPECT_EQ(a[2], 0.0f) << o.name;
    }
    const float quarterZ[4] = {0, 0, std::sqrt(0.5f), std::sqrt(0.5f)};
    float a1 = 9, a2 = 9, a3 = 9;
    KestroHelper::QuatToEuler(quarterZ, EulerOrder_XYZs, a1, a2, a3);
    EXPECT_NEAR(a1, 0.0f, 1e-6);
    EXPECT_NEAR(a2, 0.0f, 1e-6);
    EXPECT_NEAR(a3, static_cast<float>(M_PI / 2), 1e-6);
}

TEST(Euler, GimbalLockPutsTheTurnInOneOuterAngle) {
    // Middle angle at +-90 degrees: the outer turns share one axis, so one of
    // them is returned as 0 and the other carries the whole turn.
    const struct {
        const char* name;
        KestroEulerOrder order;
        bool zeroIsThird;
    } cases[] = {{"XYZs", EulerOrder_XYZs, true},
                 {"ZYXs", EulerOrder_ZYXs, true},
                 {"ZYXr", EulerOrder_ZYXr, false},
                 {"XZYr", EulerOrder_XZYr, false}};
    for (const auto& c : cases) {
        for (double middle : {M_PI / 2, -M_PI / 2}) {
            const Eigen::Matrix3d r = Reference(c.name, 0.4, middle, 0.25);
            const Eigen::Quaterniond q(r);
            const Quat ea = Eul_FromQuat(Quat{q.x(), q.y(), q.z(), q.w()}, CodeOf(c.order));
            EXPECT_EQ(c.zeroIsThird ? ea.z : ea.x, 0.0) << c.name;
            EXPECT_NEAR(ea.y, middle, 1e-6) << c.name;
            EXPECT_LT((Reference(c.name, ea.x, ea.y, ea.z) - r).cwiseAbs().maxCoeff(), 1e-6) << c.name;
        }
    }
}

TEST(Euler, UnknownOrderGivesZerosAndOneError) {
    kestro_test::LogCapture log;
    const float q[4] = {0.1f, 0.2f, 0.3f, 0.9f};
    for (int bad : {24, 31}) {
        float a1 = 9, a2 = 9, a3 = 9;
        log.Clear();
        KestroHelper::QuatToEuler(q, static_cast<KestroEulerOrder>(bad), a1, a2, a3);
        EXPECT_EQ(a1, 0.0f);
        EXPECT_EQ(a2, 0.0f);
        EXPECT_EQ(a3, 0.0f);
        ASSERT_EQ(log.Lines().size(), 1u) << bad;
        EXPECT_EQ(log.Lines()[0].level, Verbosity_Error);
        EXPECT_NE(log.Lines()[0].text.find(std::to_string(bad)), std::string::npos) << log.Lines()[0].text;
    }
}

TEST(Euler, CodeCarriedAsDoubleIsReadSafely) {
    // A code no int can hold must not make the conversion undefined.
    HMatrix m;
    Eul_ToHMatrix(Quat{0.1, 0.2, 0.3, 1e300}, m);
    EXPECT_EQ(m[3][3], 1.0);
    const Quat q = Eul_ToQuat(Quat{0.1, 0.2, 0.3, std::nan("")});
    EXPECT_NEAR(q.x * q.x + q.y * q.y + q.z * q.z + q.w * q.w, 1.0, 1e-12);
}

}  // namespace
