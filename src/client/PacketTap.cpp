#include "client/PacketTap.h"

#include <arpa/inet.h>
#include <time.h>

namespace kestro {

void PacketTap::Call(const sPacket& buffer, long received, const sockaddr_in& from, int channel) const {
    KestroPacketTap tap;
    void* context;
    pair_.Get(&tap, &context);
    if (!tap) return;
    timespec now;
    clock_gettime(CLOCK_REALTIME, &now);
    const unsigned long long ns =
        static_cast<unsigned long long>(now.tv_sec) * 1000000000ULL + static_cast<unsigned long long>(now.tv_nsec);
    // A receive never reports more than the buffer holds, so the length fits an int.
    tap(reinterpret_cast<const unsigned char*>(&buffer), static_cast<int>(received), channel, from.sin_addr.s_addr,
        ntohs(from.sin_port), ns, context);
}

}  // namespace kestro
