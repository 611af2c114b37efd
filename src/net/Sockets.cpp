// UDP/IPv4 socket factories and helpers. They keep no state: every failure of
// a system call is reported once, as "Socket error %d: %s", through
// ProcessSocketError on the thread whose call failed, and a factory that fails
// after creating its socket closes it before returning -1.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <string>

#include "KestroLib.h"
#include "log/Log.h"
#include "net/Datagram.h"

namespace {

constexpr int kLargeBufferBytes = 1048576;

// strerror_r comes in two flavours; these overloads accept either, so the
// code does not depend on which one the C library's feature macros select.
[[maybe_unused]] const char* ErrorTextFrom(int result, const char* buffer) {
    return result == 0 ? buffer : nullptr;
}
[[maybe_unused]] const char* ErrorTextFrom(const char* result, const char* /*buffer*/) {
    return result;
}

sockaddr_in MakeAddress(unsigned int address, unsigned short port) {
    sockaddr_in sa;
    std::memset(&sa, 0, sizeof(sa));  // the eight trailing bytes must read as zero
    sa.sin_family = AF_INET;
    sa.sin_port = htons(port);
    sa.sin_addr.s_addr = address;  // already in network byte order
    return sa;
}

bool SetIntOption(int socket, int level, int name, int value) {
    return setsockopt(socket, level, name, &value, sizeof(value)) == 0;
}

// Reports the failure that just happened, then closes the half-made socket.
// The error is read before close() so that close cannot overwrite it.
int FailAndClose(int socket) {
    KestroHelper::ProcessSocketError();
    if (KestroHelper::IsSocketValid(socket)) KestroHelper::CloseSocket(socket);
    return -1;
}

// The applications' senders: a closed socket sends nothing, and a failure is reported.
int SendReported(int socket, const sockaddr_in& target, const char* buffer, int length) {
    if (socket == -1) return 0;  // not open: nothing to send, nothing to report
    if (length < 0) {
        // Refused like a failed send rather than sent as an empty datagram.
        errno = EINVAL;
        KestroHelper::ProcessSocketError();
        return -1;
    }
    const long sent = kestro::SendDatagram(socket, buffer, static_cast<size_t>(length), target);
    if (sent < 0) {
        KestroHelper::ProcessSocketError();
        return -1;
    }
    return static_cast<int>(sent);
}

}  // namespace

namespace kestro {

long SendDatagram(int socket, const void* data, size_t length, const sockaddr_in& to) {
    return static_cast<long>(sendto(socket, data, length, 0, reinterpret_cast<const sockaddr*>(&to), sizeof(to)));
}

long ReceiveDatagram(int socket, void* buffer, size_t capacity, sockaddr_in* from) {
    socklen_t fromLength = sizeof(*from);
    std::memset(from, 0, sizeof(*from));
    return static_cast<long>(recvfrom(socket, buffer, capacity, 0, reinterpret_cast<sockaddr*>(from), &fromLength));
}

bool AskForDropCounter(int socket) {
    return SetIntOption(socket, SOL_SOCKET, SO_RXQ_OVFL, 1);
}

long ReceiveDatagramCounted(int socket, void* buffer, size_t capacity, sockaddr_in* from, uint32_t* drops,
                            bool* carried) {
    std::memset(from, 0, sizeof(*from));
    iovec data{buffer, capacity};
    // Room for the one control message this socket asks for.
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(uint32_t))];
    msghdr message{};
    message.msg_name = from;
    message.msg_namelen = sizeof(*from);
    message.msg_iov = &data;
    message.msg_iovlen = 1;
    message.msg_control = control;
    message.msg_controllen = sizeof(control);
    const ssize_t received = recvmsg(socket, &message, 0);
    if (received < 0) return -1;
    for (cmsghdr* c = CMSG_FIRSTHDR(&message); c; c = CMSG_NXTHDR(&message, c)) {
        if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SO_RXQ_OVFL && c->cmsg_len >= CMSG_LEN(sizeof(uint32_t))) {
            std::memcpy(drops, CMSG_DATA(c), sizeof(uint32_t));
            *carried = true;
        }
    }
    return static_cast<long>(received);
}

bool SetReceiveTimeout(int socket, int ms) {
    timeval limit;
    limit.tv_sec = ms / 1000;
    limit.tv_usec = (ms % 1000) * 1000;
    return setsockopt(socket, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof(limit)) == 0;
}

bool StopReceiving(int socket) {
    // On an unconnected datagram socket Linux shuts it and wakes its readers
    // but answers ENOTCONN (see ShutdownSocket); that is the stop working.
    return shutdown(socket, SHUT_RD) == 0 || errno == ENOTCONN;
}

bool NothingReceived(int error) {
    return error == EAGAIN || error == EWOULDBLOCK || error == EINTR;
}

uint64_t SocketInode(int socket) {
    struct stat status;
    if (fstat(socket, &status) != 0) return 0;
    return static_cast<uint64_t>(status.st_ino);
}

bool ReadUdpDrops(uint64_t inode, uint64_t* drops) {
    if (inode == 0) return false;
    FILE* table = std::fopen("/proc/net/udp", "re");
    if (!table) return false;
    // Columns: sl local rem st tx:rx tr:when retrnsmt uid timeout inode ref pointer drops.
    char line[512];
    bool found = false;
    if (std::fgets(line, sizeof(line), table)) {  // the heading
        while (!found && std::fgets(line, sizeof(line), table)) {
            unsigned long long rowInode = 0, rowDrops = 0;
            if (std::sscanf(line, "%*s %*s %*s %*s %*s %*s %*s %*s %*s %llu %*s %*s %llu", &rowInode, &rowDrops) == 2 &&
                rowInode == inode) {
                *drops = rowDrops;
                found = true;
            }
        }
    }
    std::fclose(table);
    return found;
}

int RequestReceiveBuffer(int socket, int bytes) {
    // The size granted is what matters, so the request itself is not checked;
    // the read-back tells the caller what it got.
    SetIntOption(socket, SOL_SOCKET, SO_RCVBUF, bytes);
    int granted = 0;
    socklen_t size = sizeof(granted);
    if (getsockopt(socket, SOL_SOCKET, SO_RCVBUF, &granted, &size) != 0) return -1;
    return granted;
}

}  // namespace kestro

namespace KestroHelper {

// Nothing to start or stop on this platform; callers still bracket their
// socket use with these so that a platform that needs them has one place.
int InitializeSockets() {
    return 0;
}
int UninitializeSockets() {
    return 0;
}

bool IsSocketValid(int socket) {
    return socket >= 0;
}

int CloseSocket(int socket) {
    return close(socket);
}

std::string GetSocketErrorText(int error) {
    const int saved = errno;
    char buffer[256];
    buffer[0] = '\0';
    const char* text = ErrorTextFrom(strerror_r(error, buffer, sizeof(buffer)), buffer);
    std::string result = text ? text : "Unknown error";
    errno = saved;
    return result;
}

int ProcessSocketError() {
    const int error = errno;
    std::string text = GetSocketErrorText(error);
    LogMessage(Verbosity_Error, "Socket error %d: %s", error, text.c_str());
    return error;
}

// The first steps both unicast factories share: a datagram socket bound to
// address:port. Any failure is reported once and the socket closed.
//
// SO_REUSEADDR only for a port the caller names. With port 0 the system
// chooses, and among sockets that all set the option it may choose a port
// that another live socket on the same address holds; datagrams to that
// port then reach only one of the two, so one client would take the other's
// frames and replies while its own never came.
static int OpenBoundDatagramSocket(int protocol, unsigned int localAddress, unsigned short port) {
    int s = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, protocol);
    if (!IsSocketValid(s)) {
        ProcessSocketError();
        return -1;
    }
    if (port != 0 && !SetIntOption(s, SOL_SOCKET, SO_REUSEADDR, 1)) return FailAndClose(s);
    sockaddr_in sa = MakeAddress(localAddress, port);
    if (bind(s, reinterpret_cast<const sockaddr*>(&sa), sizeof(sa)) != 0) return FailAndClose(s);
    return s;
}

int CreateUDPSocket(unsigned int localAddress, unsigned short port) {
    int s = OpenBoundDatagramSocket(IPPROTO_UDP, localAddress, port);
    if (s == -1) return -1;
    // Datagrams go out with the don't-fragment flag; without it the socket
    // still works, so the failure is only reported.
    if (!SetIntOption(s, IPPROTO_IP, IP_MTU_DISCOVER, IP_PMTUDISC_DO)) ProcessSocketError();
    return s;
}

int CreateSocketForBroadcasting(unsigned int localAddress, unsigned short port) {
    int s = OpenBoundDatagramSocket(0, localAddress, port);
    if (s == -1) return -1;
    // A smaller send buffer than asked for still works; what was granted is
    // deliberately not checked.
    if (!SetIntOption(s, SOL_SOCKET, SO_SNDBUF, kLargeBufferBytes)) ProcessSocketError();
    if (!SetIntOption(s, SOL_SOCKET, SO_BROADCAST, 1)) return FailAndClose(s);
    return s;
}

int CreateMultiCast(in_addr localAddress, int port, in_addr multicastAddress) {
    // Checked on its own: an option call on the invalid descriptor would
    // report EBADF in place of the real cause (EMFILE, say).
    int s = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (!IsSocketValid(s)) {
        ProcessSocketError();
        return -1;
    }
    if (!SetIntOption(s, SOL_SOCKET, SO_REUSEADDR, 1)) return FailAndClose(s);
    // Bound to the group, not the interface, so that only the group's
    // datagrams arrive on this port.
    sockaddr_in sa = MakeAddress(multicastAddress.s_addr, static_cast<unsigned short>(port & 0xFFFF));
    if (bind(s, reinterpret_cast<const sockaddr*>(&sa), sizeof(sa)) != 0) return FailAndClose(s);
    ip_mreq membership;
    std::memset(&membership, 0, sizeof(membership));
    membership.imr_multiaddr = multicastAddress;
    membership.imr_interface = localAddress;
    if (setsockopt(s, IPPROTO_IP, IP_ADD_MEMBERSHIP, &membership, sizeof(membership)) != 0) return FailAndClose(s);
    // The read-back decides whether to warn (Linux reports twice what it
    // keeps for bookkeeping, so the warning shows the doubled figure).
    const int granted = kestro::RequestReceiveBuffer(s, kLargeBufferBytes);
    if (granted >= 0 && granted != kLargeBufferBytes)
        LogMessage(Verbosity_Warning, "[HELPER] ReceiveBuffer size = %d", granted);
    return s;
}

int Broadcast(int socket, unsigned short port, char* buffer, int length) {
    return SendReported(socket, MakeAddress(INADDR_BROADCAST, port), buffer, length);
}

int SendToAddress(int socket, unsigned short port, in_addr address, char* buffer, int length) {
    return SendReported(socket, MakeAddress(address.s_addr, port), buffer, length);
}

void ShutdownSocket(int* socket) {
    if (!socket || !IsSocketValid(*socket)) return;
    // Shutting down wakes any thread blocked in select or recv on it. On an
    // unconnected datagram socket Linux does exactly that but still answers
    // ENOTCONN; that answer is not a failure and is not reported.
    if (shutdown(*socket, SHUT_RDWR) != 0 && errno != ENOTCONN) ProcessSocketError();
    if (CloseSocket(*socket) != 0) ProcessSocketError();
    *socket = -1;
}

}  // namespace KestroHelper
