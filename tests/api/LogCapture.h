// Collects every library message for the duration of a test.
#pragma once

#include <atomic>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "KestroLib.h"

class LogCapture {
public:
    LogCapture() {
        Instance().store(this);
        Kestro_SetLogCallback(&LogCapture::Receive);
    }
    ~LogCapture() {
        Kestro_SetLogCallback(nullptr);
        Instance().store(nullptr);
    }
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;

    std::vector<std::pair<Verbosity, std::string>> Take() {
        std::lock_guard<std::mutex> lock(mutex_);
        return std::move(lines_);
    }
    // Messages of one level, in order.
    std::vector<std::string> At(Verbosity level) {
        std::lock_guard<std::mutex> lock(mutex_);
        std::vector<std::string> out;
        for (auto& l : lines_)
            if (l.first == level) out.push_back(l.second);
        return out;
    }
    bool Contains(Verbosity level, const std::string& text) {
        for (auto& s : At(level))
            if (s == text) return true;
        return false;
    }
    void Clear() {
        std::lock_guard<std::mutex> lock(mutex_);
        lines_.clear();
    }

private:
    // Library threads log through this; a capture must outlive every client
    // and discovery object of its test.
    static std::atomic<LogCapture*>& Instance() {
        static std::atomic<LogCapture*> instance{nullptr};
        return instance;
    }
    static void Receive(Verbosity level, const char* message) {
        LogCapture* self = Instance().load();
        if (!self) return;
        std::lock_guard<std::mutex> lock(self->mutex_);
        self->lines_.emplace_back(level, message);
    }

    std::mutex mutex_;
    std::vector<std::pair<Verbosity, std::string>> lines_;
};
