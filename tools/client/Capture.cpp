#include "Capture.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <time.h>

#include <cstdlib>

namespace kestro_client {

namespace {

uint64_t ClockNs(clockid_t clock) {
    timespec t;
    clock_gettime(clock, &t);
    return static_cast<uint64_t>(t.tv_sec) * 1000000000ull + static_cast<uint64_t>(t.tv_nsec);
}

// Counts real seconds, suspend included, and is never set: the stamps keep
// their spacing whatever happens to the system's time of day.
constexpr clockid_t kSteadyClock = CLOCK_BOOTTIME;

}  // namespace

bool Capture::Open(const std::string& path, const std::string& group, int dataPort, std::string* error) {
    if (path == "-") {
        *error =
            "--capture - would write the capture to standard output, among the text there; give a file name "
            "(a named pipe from mkfifo serves a live reader such as tshark -r)";
        return false;
    }
    startSteadyNs_ = ClockNs(kSteadyClock);
    startRealNs_ = ClockNs(CLOCK_REALTIME);
    in_addr a;
    if (inet_pton(AF_INET, group.c_str(), &a) == 1) group_ = a.s_addr;
    dataPort_ = static_cast<uint16_t>(dataPort);
    return writer_.Open(path, error);
}

void Capture::Attach(KestroClient& client) {
    client.SetPacketTap(&Capture::Tap, this);
}

void Capture::FindCommandSocket() {
    // The tap reports the sender only. The receiving end of the command
    // channel is the library's command socket: this process's one IPv4
    // datagram socket bound to a unicast address (the multicast data socket is
    // bound to its group). Found among the process's own descriptors.
    DIR* fds = opendir("/proc/self/fd");
    if (!fds) return;
    while (dirent* e = readdir(fds)) {
        char* end = nullptr;
        const long fd = std::strtol(e->d_name, &end, 10);
        if (end == e->d_name || *end != '\0' || fd == dirfd(fds)) continue;
        int type = 0;
        socklen_t typeLength = sizeof(type);
        sockaddr_in bound;
        socklen_t boundLength = sizeof(bound);
        if (getsockopt(static_cast<int>(fd), SOL_SOCKET, SO_TYPE, &type, &typeLength) != 0 || type != SOCK_DGRAM ||
            getsockname(static_cast<int>(fd), reinterpret_cast<sockaddr*>(&bound), &boundLength) != 0 ||
            bound.sin_family != AF_INET || IN_MULTICAST(ntohl(bound.sin_addr.s_addr)))
            continue;
        commandAddress_.store(bound.sin_addr.s_addr);
        commandPort_.store(ntohs(bound.sin_port));
    }
    closedir(fds);
}

void Capture::Tap(const unsigned char* datagram, int length, int channel, unsigned int sourceAddress,
                  unsigned short sourcePort, unsigned long long localTimeNs, void* context) {
    Capture* self = static_cast<Capture*>(context);
    uint32_t destination = self->group_;
    uint16_t destinationPort = self->dataPort_;
    if (channel == PacketChannel_Command) {
        // Only the command thread comes here, so the look-up runs once.
        if (!self->commandSocketKnown_.load()) {
            self->FindCommandSocket();
            self->commandSocketKnown_.store(true);
        }
        destination = self->commandAddress_.load();
        destinationPort = self->commandPort_.load();
    }
    (void)localTimeNs;  // the real-time clock, which may step
    const uint64_t timeNs = self->startRealNs_ + (ClockNs(kSteadyClock) - self->startSteadyNs_);
    self->writer_.Write(datagram, length > 0 ? static_cast<size_t>(length) : 0, sourceAddress, sourcePort, destination,
                        destinationPort, timeNs);
}

}  // namespace kestro_client
