// Worker: one thread of an engine and the means to stop it.
//
// Start runs a body on a new thread. The body tests StopRequested at the top
// of each round and waits only in Sleep, or in blocking receives on the one
// socket it was started with, so Stop (set the request, cut the wait short,
// join) takes effect at once instead of after a time-out. A worker is
// started and stopped by one thread at a time (the engine's start and Exit);
// the running body touches only the request and the sleep. The destructor
// stops a running worker, so no thread outlives what it works on.
//
// A worker may name an owner (its engine). Its thread then knows whom it
// works for (OwnerOfThisThread), so the owner can tell a call made on one of
// its own threads, from inside an application's callback, that must not wait
// for that very thread to stop.
#pragma once

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <utility>

namespace kestro {

class Worker {
public:
    explicit Worker(const void* owner = nullptr) : owner_(owner) {}
    ~Worker() { Stop(); }
    Worker(const Worker&) = delete;
    Worker& operator=(const Worker&) = delete;

    // Throws what std::thread throws when the system cannot start a thread;
    // the worker is then not running. A body still running is stopped first.
    template <class Body>
    void Start(Body&& body) {
        StartReceiving(-1, std::forward<Body>(body));
    }
    // Start, for a body that waits in blocking receives on `socket` (-1:
    // none): Stop also shuts the socket for reading (StopReceiving), which
    // ends the receive under way at once, and every later one. The socket
    // must stay open until Stop returns; from then on it receives nothing,
    // but still sends.
    template <class Body>
    void StartReceiving(int socket, Body&& body) {
        Stop();
        stop_.store(false);
        thread_ = std::thread([owner = owner_, body = std::forward<Body>(body)]() mutable {
            SetOwnerOfThisThread(owner);
            body();
        });
        receivesFrom_ = socket;
    }
    // The owner of the worker whose thread calls this; null on every other
    // thread.
    static const void* OwnerOfThisThread();
    // Asks the body to stop, wakes it and joins it. Also joins a body that
    // ended by itself; does nothing when none was started.
    void Stop();
    bool Running() const { return thread_.joinable(); }
    bool StopRequested() const { return stop_.load(); }

    // On the worker's thread: sleeps up to `ms`; true, at once, when a stop
    // is requested meanwhile.
    bool Sleep(int ms);

private:
    static void SetOwnerOfThisThread(const void* owner);

    const void* const owner_;
    std::thread thread_;
    std::atomic<bool> stop_{false};
    // Held only to test the request and start waiting in one step, so that a
    // stop cannot slip in between.
    std::mutex sleepMutex_;
    std::condition_variable sleepCondition_;
    int receivesFrom_ = -1;  // the running body's socket (StartReceiving); the starting and stopping thread's
};

}  // namespace kestro
