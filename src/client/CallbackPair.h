// CallbackPair: an application's function and the context it is called with,
// always read and written together, so that a callback replaced while a
// receiving thread runs never meets the other one's context.
//
// Any thread sets a pair; the thread that calls it takes a copy first and
// calls with no lock held (a callback may take as long as it likes, or set a
// pair itself). Setters take `mutex_`, which serialises them and guards
// nothing else. Readers take no lock: the frame callback's pair is read for
// every frame, and a lock there cost a locked write to a line every setter
// writes too. A setter makes `version_` odd, stores the values, and makes it
// even again; a reader that saw the same even version before and after its
// loads has a pair no setter was writing (a sequence lock). Installed() is
// written with the values, so concurrent setters leave it telling the truth
// about the pair the last of them set.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <thread>

namespace kestro {

template <class Function>
class CallbackPair {
public:
    void Set(Function function, void* context) {
        std::lock_guard<std::mutex> lock(mutex_);
        const uint32_t version = version_.load(std::memory_order_relaxed);
        version_.store(version + 1, std::memory_order_relaxed);
        // Release: a reader that loads a new value also sees the odd version.
        function_.store(function, std::memory_order_release);
        context_.store(context, std::memory_order_release);
        installed_.store(function != nullptr, std::memory_order_relaxed);
        version_.store(version + 2, std::memory_order_release);
    }
    bool Installed() const { return installed_.load(std::memory_order_relaxed); }
    void Get(Function* function, void** context) const {
        for (;;) {
            const uint32_t before = version_.load(std::memory_order_acquire);
            // Acquire: the second look at the version comes after these loads.
            const Function f = function_.load(std::memory_order_acquire);
            void* const c = context_.load(std::memory_order_acquire);
            if ((before & 1u) == 0 && version_.load(std::memory_order_relaxed) == before) {
                *function = f;
                *context = c;
                return;
            }
            // A setter is between its two version stores: a few stores, unless
            // it was preempted there.
            std::this_thread::yield();
        }
    }

private:
    std::mutex mutex_;  // setters only
    std::atomic<uint32_t> version_{0};
    std::atomic<Function> function_{nullptr};
    std::atomic<void*> context_{nullptr};
    std::atomic<bool> installed_{false};
};

}  // namespace kestro
