// Shared pieces of the engine tests: a log sink, access to the engines'
// internals, and small packet helpers.
#pragma once

#include <arpa/inet.h>
#include <dirent.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "KestroLib.h"
#include "TestTiming.h"
#include "client/ClientCore.h"
#include "client/UnicastClientCore.h"
#include "protocol/Packet.h"

namespace enginetest {

// Every library message while it lives; library threads log through it, so
// it must outlive every core of its test.
class Logs {
public:
    Logs() {
        Current().store(this);
        KestroHelper::SetErrorMsgHandlerFunc(&Logs::Receive);
    }
    ~Logs() {
        KestroHelper::SetErrorMsgHandlerFunc(nullptr);
        Current().store(nullptr);
    }
    Logs(const Logs&) = delete;
    Logs& operator=(const Logs&) = delete;

    bool Has(Verbosity level, const std::string& text) {
        std::lock_guard<std::mutex> lock(mutex_);
        for (auto& l : lines_)
            if (l.first == level && l.second == text) return true;
        return false;
    }
    bool HasSubstring(const std::string& part) {
        std::lock_guard<std::mutex> lock(mutex_);
        for (auto& l : lines_)
            if (l.second.find(part) != std::string::npos) return true;
        return false;
    }
    std::vector<std::pair<Verbosity, std::string>> All() {
        std::lock_guard<std::mutex> lock(mutex_);
        return lines_;
    }
    // Lines other than the platform's thread-naming notice.
    size_t CountIgnoringThreadNames() {
        std::lock_guard<std::mutex> lock(mutex_);
        size_t n = 0;
        for (auto& l : lines_)
            if (l.second.find("SetCurrentThreadName") == std::string::npos) ++n;
        return n;
    }
    void Clear() {
        std::lock_guard<std::mutex> lock(mutex_);
        lines_.clear();
    }

private:
    static std::atomic<Logs*>& Current() {
        static std::atomic<Logs*> current{nullptr};
        return current;
    }
    static void Receive(Verbosity level, const char* message) {
        Logs* self = Current().load();
        if (!self) return;
        std::lock_guard<std::mutex> lock(self->mutex_);
        self->lines_.emplace_back(level, message);
    }
    std::mutex mutex_;
    std::vector<std::pair<Verbosity, std::string>> lines_;
};

// Opens the internals of the engines to the tests.
struct CoreProbe : ClientCore {
    using ClientCore::awaitingHostInfo;
    using ClientCore::awaitingReply;
    using ClientCore::ClearCommandConfirmation;
    using ClientCore::commandSocket;
    using ClientCore::dataDescriptions;
    using ClientCore::dataFrame;
    using ClientCore::dataSocket;
    using ClientCore::echoHostTime;
    using ClientCore::echoReceiveTime;
    using ClientCore::echoSendTime;
    using ClientCore::hostClockFrequency;
    using ClientCore::HostVersion;
    using ClientCore::replyPacket;
    using ClientCore::replyReceived;
    using ClientCore::requestedFrame;
    using ClientCore::ResetConnectionRecords;
    using ClientCore::streamOverCapacity;
    using ClientCore::ValidateHostConnection;
    using ClientCore::WaitForCommandConfirmation;
};

struct UnicastProbe : UnicastClientCore {
    using ClientCore::awaitingHostInfo;
    using ClientCore::replyPacket;
    using ClientCore::replyReceived;
    using ClientCore::requestedFrame;
    using ClientCore::ResetConnectionRecords;
    using ClientCore::WaitForCommandConfirmation;
    using UnicastClientCore::ClearCommandConfirmation;
};

inline sockaddr_in Address(const char* dotted, uint16_t port) {
    sockaddr_in a;
    std::memset(&a, 0, sizeof(a));
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    inet_pton(AF_INET, dotted, &a.sin_addr);
    return a;
}

inline uint32_t Ip(const char* dotted) {
    in_addr a;
    inet_pton(AF_INET, dotted, &a);
    return a.s_addr;
}

inline long Received(const sPacket& p) {
    return kestro::WireSize(p);
}

// Waits for `condition`; true when it held in time. Without `ms` the wait
// gives up only at kestro_test::kHangMs: a wait for something that must
// happen. A window in which something must not happen names its `ms`, which
// stretches fivefold under valgrind or a sanitizer, as they slow every step.
inline bool WaitFor(const std::function<bool()>& condition, int ms = kestro_test::kHangMs) {
    if (ms != kestro_test::kHangMs && kestro_test::TimingSlack() > 1) ms *= 5;
    return kestro_test::WaitUntil(condition, ms);
}

inline int CountEntries(const char* dir) {
    DIR* d = opendir(dir);
    if (!d) return -1;
    int n = 0;
    while (dirent* e = readdir(d))
        if (e->d_name[0] != '.') ++n;
    closedir(d);
    return n - 1;  // opendir's own descriptor when counting /proc/self/fd
}

inline int ThreadCount() {
    return CountEntries("/proc/self/task") + 1;
}

// A joined thread may linger in /proc for a moment while the kernel reaps
// it: wait for the count to come down to `expected`.
inline int SettledThreadCount(int expected) {
    WaitFor([&] { return ThreadCount() <= expected; });
    return ThreadCount();
}

// The thread count before a test starts any thread of its own. One thread is
// started and joined first: some runtimes (ThreadSanitizer's, for one) start a
// helper thread of their own at the first thread creation.
inline int BaselineThreadCount() {
    std::atomic<long> tid{0};
    std::thread([&tid] { tid.store(static_cast<long>(gettid())); }).join();
    const std::string task = "/proc/self/task/" + std::to_string(tid.load());
    WaitFor([&] { return access(task.c_str(), F_OK) != 0; });
    return ThreadCount();
}

// Names of the live threads, for failure messages.
inline std::string ThreadNames() {
    std::string names;
    DIR* d = opendir("/proc/self/task");
    if (!d) return names;
    while (dirent* e = readdir(d)) {
        if (e->d_name[0] == '.') continue;
        std::string path = std::string("/proc/self/task/") + e->d_name + "/comm";
        if (FILE* f = fopen(path.c_str(), "r")) {
            char buffer[64] = {0};
            if (fgets(buffer, sizeof(buffer), f)) names += buffer;
            fclose(f);
        }
    }
    closedir(d);
    return names;
}
inline int DescriptorCount() {
    return CountEntries("/proc/self/fd");
}

}  // namespace enginetest
