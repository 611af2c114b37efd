#include "client/Worker.h"

#include <chrono>

#include "KestroLib.h"
#include "net/Datagram.h"

namespace kestro {

namespace {

thread_local const void* tOwner = nullptr;  // of the worker this thread runs, if any

}  // namespace

const void* Worker::OwnerOfThisThread() {
    return tOwner;
}

void Worker::SetOwnerOfThisThread(const void* owner) {
    tOwner = owner;
}

void Worker::Stop() {
    // Taken once: the socket may close after this stop, and its number then
    // names another descriptor.
    const int socket = receivesFrom_;
    receivesFrom_ = -1;
    if (!thread_.joinable()) return;
    {
        std::lock_guard<std::mutex> lock(sleepMutex_);
        stop_.store(true);
    }
    sleepCondition_.notify_all();
    // After the request, so that the body takes the shut socket's empty
    // answer for the stop and not for a datagram. Refused, the body still
    // ends at its receive's time-out.
    if (socket != -1 && !StopReceiving(socket)) KestroHelper::ProcessSocketError();
    thread_.join();
}

bool Worker::Sleep(int ms) {
    std::unique_lock<std::mutex> lock(sleepMutex_);
    return sleepCondition_.wait_for(lock, std::chrono::milliseconds(ms), [this] { return stop_.load(); });
}

}  // namespace kestro
