// One datagram through the multicast engine's dispatcher, as it arrived on the
// command socket (flags bit 0 clear) or the data socket (bit 0 set).
// Besides "no fault": a frame from any sender but the host never reaches the
// application, and a delivered frame is always consistent.
#include "DispatchCommon.h"

namespace {
fuzz::ConnectedParts* core = nullptr;
sPacket* packet = nullptr;
std::atomic<int> delivered{0};
}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    KestroHelper::SetErrorMsgHandlerFunc(fuzz::DiscardLog);
    core = new fuzz::ConnectedParts(kestro::Transport::Multicast);
    packet = new sPacket();
    core->stream.SetCallback(fuzz::CountFrame, &delivered);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzz::Datagram d;
    if (!fuzz::ReadDatagram(data, size, packet, &d)) return 0;
    core->Connect(d.version);
    delivered.store(0);
    core->Dispatch(*packet, d.from, d.received, d.channel == 0 ? kestro::Socket::Command : kestro::Socket::Data);
    // Command-channel frames are requested ones: never handed to the callback.
    FUZZ_CHECK(delivered.load() <= (d.channel == 1 && !d.spoofed ? 1 : 0));
    core->FinishInput();
    return 0;
}
