// kestro-client --capture's tap: the file's stamps come from a clock that
// never steps, fixed to the time of day once, when the file is opened.
#include <gtest/gtest.h>
#include <time.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "Capture.h"
#include "capture/CaptureTestSupport.h"

namespace {

uint64_t RealNs() {
    timespec t;
    clock_gettime(CLOCK_REALTIME, &t);
    return static_cast<uint64_t>(t.tv_sec) * 1000000000ull + static_cast<uint64_t>(t.tv_nsec);
}

// The system clock stepping while the client captures: the tap's reading
// of it goes 50 s back, then an hour on. The file's stamps neither follow
// nor lose the time of day.
TEST(CaptureTap, StampsKeepTheirSpacingWhenTheSystemClockSteps) {
    const std::string path =
        (std::filesystem::temp_directory_path() / (std::to_string(getpid()) + "-tap.pcap")).string();
    kestro_client::Capture capture;
    std::string error;
    ASSERT_TRUE(capture.Open(path, "239.255.42.99", 1511, &error)) << error;
    const uint64_t opened = RealNs();
    const unsigned char datagram[] = {7, 0, 0, 0};  // a frame with no payload
    const uint64_t tapTimes[] = {opened, opened - 50000000000ull, opened + 3600000000000ull};
    for (const uint64_t tapTime : tapTimes)
        kestro_client::Capture::Tap(datagram, sizeof datagram, PacketChannel_Data, capture_test::Ip("127.0.0.1"), 40001,
                                    tapTime, &capture);
    ASSERT_TRUE(capture.Close(&error)) << error;
    const uint64_t closed = RealNs();

    std::vector<uint64_t> stamps;
    const auto report =
        kestro::capture::ReadCapture(path, [&](const kestro::capture::UdpDatagram& d) { stamps.push_back(d.timeNs); });
    ASSERT_EQ(report.status, kestro::capture::ReadStatus::Ok) << report.error;
    ASSERT_EQ(stamps.size(), 3u);
    // Between opening and closing, in order: the time of day, read once.
    EXPECT_GE(stamps[0] + 1000000000ull, opened);
    EXPECT_LE(stamps[0], stamps[1]);
    EXPECT_LE(stamps[1], stamps[2]);
    EXPECT_LE(stamps[2], closed + 1000000000ull);
    std::remove(path.c_str());
}

}  // namespace
