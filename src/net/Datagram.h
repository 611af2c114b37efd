// The datagram calls of the engines and discovery: one datagram out, one in,
// and the size of a socket's receive buffer. They report nothing themselves;
// a failure leaves errno for the caller's KestroHelper::ProcessSocketError,
// on the thread whose call failed.
#pragma once

#include <netinet/in.h>

#include <cstddef>

namespace kestro {

// Sends `length` bytes as one datagram to `to`. Bytes sent, or -1.
long SendDatagram(int socket, const void* data, size_t length, const sockaddr_in& to);

// Receives one datagram into `buffer` (at most `capacity` bytes) and the
// sender's address into `from`. Bytes received, or -1.
long ReceiveDatagram(int socket, void* buffer, size_t capacity, sockaddr_in* from);

// Asks for a receive buffer of `bytes` and returns the size the system
// reports back (Linux reports twice what it keeps for bookkeeping), or -1
// when it cannot be read.
int RequestReceiveBuffer(int socket, int bytes);

}  // namespace kestro
