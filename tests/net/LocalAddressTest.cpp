// Address parsing and the loopback route. Choices that depend on the
// machine's name and interfaces run in a namespace (NetnsTest.cpp).
#include <arpa/inet.h>
#include <gtest/gtest.h>

#include "KestroLib.h"
#include "support/LogCapture.h"

namespace {

// Drives KestroHelper's text-to-address conversion through a table of cases, then asks it for the
// local address of a loopback route. Both tests keep a LogCapture alive around their calls, so
// they also check that nothing was logged. Addresses are compared as raw s_addr values with
// inet_addr's result, which puts both sides in network byte order.
TEST(LocalAddress, StringToAddrIsStrict) {
    const struct {
        const char* text;
        int result;
        const char* value;  // expected address when accepted
    } cases[] = {
        {"127.0.0.1", Result_Ok, "127.0.0.1"},
        {"0.0.0.0", Result_Ok, "0.0.0.0"},
        {"255.255.255.255", Result_Ok, "255.255.255.255"},
        {"192.168.10.20", Result_Ok, "192.168.10.20"},
        {"", Result_BadArgument, nullptr},
        {"localhost", Result_BadArgument, nullptr},
        {"1.2.3", Result_BadArgument, nullptr},
        {"1.2.3.256", Result_BadArgument, nullptr},
        {"1.2.3.4.5", Result_BadArgument, nullptr},
        {"0x7f.0.0.1", Result_BadArgument, nullptr},
        {" 1.2.3.4", Result_BadArgument, nullptr},
        {"1.2.3.4 ", Result_BadArgument, nullptr},
        {"::1", Result_BadArgument, nullptr},
    };
    kestro_test::LogCapture log;
    for (const auto& c : cases) {
        in_addr out;
        // Starts from a value that no accepted row expects, so a conversion that reports success
        // without writing fails even for 0.0.0.0.
        out.s_addr = 0x12345678;
        EXPECT_EQ(KestroHelper::IPAddress_StringToAddr(c.text, &out), c.result) << '"' << c.text << '"';
        if (c.value) {
            EXPECT_EQ(out.s_addr, inet_addr(c.value)) << c.text;
        }
    }
    EXPECT_EQ(KestroHelper::IPAddress_StringToAddr(nullptr, nullptr), Result_BadArgument);
    in_addr out;
    EXPECT_EQ(KestroHelper::IPAddress_StringToAddr(nullptr, &out), Result_BadArgument);
    EXPECT_EQ(KestroHelper::IPAddress_StringToAddr("1.2.3.4", nullptr), Result_BadArgument);
    EXPECT_TRUE(log.Lines().empty()) << "parsing never logs";
}

TEST(LocalAddress, RouteToLoopbackLeavesFromLoopback) {
    kestro_test::LogCapture log;
    EXPECT_EQ(KestroHelper::GetBestLocalAddress("127.0.0.1").s_addr, inet_addr("127.0.0.1"));
    EXPECT_TRUE(log.Lines().empty());
}

}  // namespace
