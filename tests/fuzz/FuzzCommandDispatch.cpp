// One datagram through the multicast core's command channel (flags bit 0
// clear) or data channel (bit 0 set), as the receive threads hand it over.
// Besides "no fault": a frame from any sender but the host never reaches the
// application, and a delivered frame is always consistent.
#include "DispatchCommon.h"

namespace {
fuzz::ConnectedCore<ClientCore>* core = nullptr;
sPacket* packet = nullptr;
std::atomic<int> delivered{0};
}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    KestroHelper::SetErrorMsgHandlerFunc(fuzz::DiscardLog);
    core = new fuzz::ConnectedCore<ClientCore>();
    packet = new sPacket();
    core->SetUserFrameReceivedCallback(fuzz::CountFrame, &delivered);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzz::Datagram d;
    if (!fuzz::ReadDatagram(data, size, packet, &d)) return 0;
    core->Connect(d.version);
    delivered.store(0);
    if (d.channel == 0)
        core->HandleCommandDatagram(*packet, d.from, d.received);
    else
        core->HandleDataDatagram(*packet, d.from, d.received);
    // Command-channel frames are requested ones: never handed to the callback.
    FUZZ_CHECK(delivered.load() <= (d.channel == 1 && !d.spoofed ? 1 : 0));
    core->FinishInput();
    return 0;
}
