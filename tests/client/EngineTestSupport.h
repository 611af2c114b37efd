// Shared pieces of the engine tests: the packets a host sends, a callback
// that records what it saw, and the names of tests/support.
#pragma once

#include <arpa/inet.h>

#include <atomic>
#include <cstring>
#include <memory>
#include <string>

#include "KestroLib.h"
#include "client/ClientCore.h"
#include "client/UnicastClientCore.h"
#include "encode/Encoders.h"
#include "protocol/ByteReader.h"
#include "protocol/Packet.h"
#include "support/EngineParts.h"
#include "support/LogCapture.h"
#include "support/Net.h"
#include "support/Process.h"
#include "support/Timing.h"

namespace enginetest {

using kestro_test::Address;
using kestro_test::BaselineThreadCount;
using kestro_test::DescriptorCount;
using kestro_test::FreeUdpPort;
using kestro_test::FreshGroup;
using kestro_test::Ip;
using kestro_test::LogCapture;
using kestro_test::SettledThreadCount;
using kestro_test::ThreadCount;
using kestro_test::ThreadNames;
using kestro_test::WaitUntil;

inline long Received(const sPacket& p) {
    return kestro::WireSize(p);
}

// A host info of `length` bytes: the 279-byte form, announced shorter or
// padded longer for other lengths.
inline void BuildHostInfoPacket(sPacket& p, int length, kestro::ProtocolVersion v = {3, 1}) {
    kestro::BuildHostInfo(p, kestro_test::HostInfo(v));
    if (length != kestro::kHostInfoExtendedBytes) {
        if (length > kestro::kHostInfoExtendedBytes)
            std::memset(p.payload + kestro::kHostInfoExtendedBytes, 0, length - kestro::kHostInfoExtendedBytes);
        p.nDataBytes = static_cast<uint16_t>(length);
    }
}

// A frame of `rigidBodies` bodies (ids 1, 2, ...) in the layout of `v`.
inline void BuildFramePacket(sPacket& p, int frameNumber, int rigidBodies, kestro::ProtocolVersion v) {
    auto frame = std::make_unique<sFrameOfMocapData>();
    std::memset(frame.get(), 0, sizeof(*frame));
    frame->frameNumber = frameNumber;
    frame->rigidBodyCount = rigidBodies;
    for (int i = 0; i < rigidBodies; ++i) frame->rigidBodies[i].id = i + 1;
    kestro::ByteWriter w(p.payload, kestro::kMaxWirePayload);
    kestro::EncodeFrameOfData(*frame, v, w);
    p.messageId = KST_FRAME;
    p.nDataBytes = static_cast<uint16_t>(w.Position());
}

// A well-formed 3.1 frame holding more than the record can: a marker set
// name of 300 bytes, a force plate of 34 channels (the first of 33 values)
// and a device of 40 channels of 31 values.
inline void BuildOverCapacityFramePacket(sPacket& p, int frameNumber) {
    kestro::ByteWriter w(p.payload, kestro::kMaxWirePayload);
    w.WriteI32(frameNumber);
    w.WriteI32(1);
    w.WriteString(std::string(300, 'n').c_str());
    w.WriteI32(0);
    w.WriteI32(0);  // unlabeled
    w.WriteI32(0);  // rigid bodies
    w.WriteI32(0);  // skeletons
    w.WriteI32(0);  // labeled
    const struct { int id, channels, firstValues, values; } blocks[] = {{4, 34, 33, 2}, {6, 40, 31, 31}};
    for (const auto& block : blocks) {
        w.WriteI32(1);  // one force plate, then one device
        w.WriteI32(block.id);
        w.WriteI32(block.channels);
        for (int c = 0; c < block.channels; ++c) {
            const int values = c == 0 ? block.firstValues : block.values;
            w.WriteI32(values);
            for (int i = 0; i < values; ++i) w.WriteFloat(static_cast<float>(c * 100 + i));
        }
    }
    w.WriteU32(0);  // timecode
    w.WriteU32(0);
    w.WriteDouble(0);
    w.WriteZeros(24);  // host clock timestamps
    w.WriteU16(0);
    w.WriteZeros(4);
    p.messageId = KST_FRAME;
    p.nDataBytes = static_cast<uint16_t>(w.Position());
}

// What a frame callback saw.
struct CallbackLog {
    std::atomic<int> calls{0};
    std::atomic<int> lastFrameNumber{-1};
    void* lastContext = nullptr;
    static void Record(sFrameOfMocapData* frame, void* context) {
        auto* self = static_cast<CallbackLog*>(context);
        self->lastContext = context;
        self->lastFrameNumber.store(frame->frameNumber);
        self->calls.fetch_add(1);
    }
};

}  // namespace enginetest
