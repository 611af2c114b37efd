// The datagram calls of the engines and discovery: one datagram out, one in,
// the blocking receive's time-out and stop, and the size of a socket's
// receive buffer. They report nothing themselves; a failure leaves errno for
// the caller's KestroHelper::ProcessSocketError, on the thread whose call
// failed.
#pragma once

#include <netinet/in.h>

#include <cstddef>
#include <cstdint>

namespace kestro {

// Sends `length` bytes as one datagram to `to`. Bytes sent, or -1.
long SendDatagram(int socket, const void* data, size_t length, const sockaddr_in& to);

// Receives one datagram into `buffer` (at most `capacity` bytes) and the
// sender's address into `from`. Bytes received, or -1.
long ReceiveDatagram(int socket, void* buffer, size_t capacity, sockaddr_in* from);

// Kernel drops on a receiving socket. Linux can attach the socket's count of
// datagrams dropped for a full receive buffer to each datagram received after
// a drop (SO_RXQ_OVFL); some kernels and sandboxes accept the option and never
// attach it. The same count is the "drops" column of the socket's row in
// /proc/net/udp, found by the socket's inode.
//
// Asks for the counter on `socket`; false when the option is refused.
bool AskForDropCounter(int socket);
// ReceiveDatagram with the counter: when the datagram carried one, `drops`
// gets it (the socket's drops so far) and `carried` is set; else both stay.
long ReceiveDatagramCounted(int socket, void* buffer, size_t capacity, sockaddr_in* from, uint32_t* drops,
                            bool* carried);

// A receiving thread waits in the receive itself, with no poll before it: one
// system call a datagram instead of two. Another thread cuts such a wait
// short with StopReceiving.
//
// Bounds each blocking receive on `socket` to `ms` milliseconds; one that
// waits that long fails with EAGAIN. False (errno set) when refused.
bool SetReceiveTimeout(int socket, int ms);
// Shuts `socket` for reading: the receive another thread waits in returns at
// once, and so does every later one, with the datagrams already queued and
// then 0 bytes. The socket still sends. False (errno set) when refused.
bool StopReceiving(int socket);
// Whether a receive that failed with `error` only received nothing: its
// time-out passed, or a signal cut it short.
bool NothingReceived(int error);

// The socket's inode, which names its row in /proc/net/udp; 0 when unknown.
uint64_t SocketInode(int socket);
// The "drops" column of the /proc/net/udp row of the socket with `inode`;
// false when the file or the row cannot be read (the socket is closed, or
// /proc is not mounted).
bool ReadUdpDrops(uint64_t inode, uint64_t* drops);

// Asks for a receive buffer of `bytes` and returns the size the system
// reports back (Linux reports twice what it keeps for bookkeeping), or -1
// when it cannot be read.
int RequestReceiveBuffer(int socket, int bytes);

}  // namespace kestro
