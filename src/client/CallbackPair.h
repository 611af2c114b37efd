// CallbackPair: an application's function and the context it is called with,
// always read and written together, so that a callback replaced while a
// receiving thread runs never meets the other one's context.
//
// Any thread sets a pair; the thread that calls it takes a copy first and
// calls with no lock held (a callback may take as long as it likes, or set a
// pair itself). `mutex` guards the two values and nothing else. Installed()
// is written with them, under the lock, so concurrent setters leave it
// telling the truth about the pair the last of them set; reading it takes no
// lock, for callers that must not pay for one while no function is set.
#pragma once

#include <atomic>
#include <mutex>

namespace kestro {

template <class Function>
class CallbackPair {
public:
    void Set(Function function, void* context) {
        std::lock_guard<std::mutex> lock(mutex_);
        function_ = function;
        context_ = context;
        installed_.store(function != nullptr, std::memory_order_relaxed);
    }
    bool Installed() const { return installed_.load(std::memory_order_relaxed); }
    void Get(Function* function, void** context) const {
        std::lock_guard<std::mutex> lock(mutex_);
        *function = function_;
        *context = context_;
    }

private:
    mutable std::mutex mutex_;
    Function function_ = nullptr;
    void* context_ = nullptr;
    std::atomic<bool> installed_{false};
};

}  // namespace kestro
