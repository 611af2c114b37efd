// One datagram through the unicast engine's dispatcher (its single socket).
// Flags bit 2 picks the sender port: the host's command port (replies,
// requested frames) or its stream port (streamed frames). Besides "no fault":
// nothing from a spoofed sender reaches the application, and requested
// frames never do either.
#include "DispatchCommon.h"

namespace {
fuzz::ConnectedParts* core = nullptr;
sPacket* packet = nullptr;
std::atomic<int> delivered{0};
}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    KestroHelper::SetErrorMsgHandlerFunc(fuzz::DiscardLog);
    core = new fuzz::ConnectedParts(kestro::Transport::Unicast);
    packet = new sPacket();
    core->stream.SetCallback(fuzz::CountFrame, &delivered);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzz::Datagram d;
    if (!fuzz::ReadDatagram(data, size, packet, &d)) return 0;
    core->Connect(d.version);
    delivered.store(0);
    core->Dispatch(*packet, d.from, d.received);
    const bool streamed = ntohs(d.from.sin_port) != fuzz::kHostCommandPort;
    FUZZ_CHECK(delivered.load() <= (streamed && !d.spoofed ? 1 : 0));
    core->FinishInput();
    return 0;
}
