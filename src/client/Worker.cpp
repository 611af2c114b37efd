#include "client/Worker.h"

#include <chrono>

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
    if (!thread_.joinable()) return;
    {
        std::lock_guard<std::mutex> lock(sleepMutex_);
        stop_.store(true);
    }
    sleepCondition_.notify_all();
    wake_.Signal();
    thread_.join();
    wake_.Reset();
}

bool Worker::Sleep(int ms) {
    std::unique_lock<std::mutex> lock(sleepMutex_);
    return sleepCondition_.wait_for(lock, std::chrono::milliseconds(ms), [this] { return stop_.load(); });
}

}  // namespace kestro
