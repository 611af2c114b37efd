// The encoders must carry every float bit for bit, NaN payloads included, so
// that a host made with them sends exactly the values it was given.
// On 32-bit x86 a float passed by value goes through the x87 unit, which
// quiets a signalling NaN (0xff9e78ff would leave as 0xffde78ff).
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <vector>

#include "KestroLib.h"
#include "encode/Encoders.h"
#include "protocol/ByteReader.h"

TEST(EncoderBits, SignallingNaNPositionsLeaveUnchanged) {
    const uint32_t patterns[] = {0xff9e78ffu, 0x7fa00001u, 0x7fc00000u, 0x3f800000u};
    for (uint32_t bits : patterns) {
        SCOPED_TRACE(bits);
        std::unique_ptr<sFrameOfMocapData> frame(new sFrameOfMocapData());
        frame->rigidBodyCount = 1;
        std::memcpy(&frame->rigidBodies[0].x, &bits, sizeof(bits));
        std::vector<char> out(4096);
        kestro::ByteWriter writer(out.data(), out.size());
        ASSERT_TRUE(kestro::EncodeFrameOfData(*frame, kestro::ProtocolVersion(3, 1), writer));
        // Frame number, marker set count, unlabeled count, rigid body count, id: then x.
        uint32_t sent;
        std::memcpy(&sent, out.data() + 5 * 4, sizeof(sent));
        EXPECT_EQ(sent, bits);
    }
}
