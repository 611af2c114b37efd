// Collects every library log line while in scope, for tests that assert
// exactly which lines a call produced.
#pragma once

#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "KestroLib.h"

namespace kestro_test {

// Hands the library a static handler on construction, passes null on destruction, and keeps
// received messages as level and text pairs. The list and its mutex are static, so instances share
// them; keep one alive at a time, since any destructor unhooks the handler for all.
class LogCapture {
public:
    using Line = std::pair<Verbosity, std::string>;

    LogCapture() {
        // Empties what an earlier capture left behind before new messages can arrive.
        Clear();
        KestroHelper::SetErrorMsgHandlerFunc(&LogCapture::Receive);
    }
    ~LogCapture() { KestroHelper::SetErrorMsgHandlerFunc(nullptr); }
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;

    std::vector<Line> Lines() const {
        std::lock_guard<std::mutex> lock(Mutex());
        return Store();
    }
    void Clear() {
        std::lock_guard<std::mutex> lock(Mutex());
        Store().clear();
    }

private:
    static std::mutex& Mutex() {
        static std::mutex m;
        return m;
    }
    static std::vector<Line>& Store() {
        static std::vector<Line> lines;
        return lines;
    }
    static void Receive(Verbosity level, const char* text) {
        std::lock_guard<std::mutex> lock(Mutex());
        Store().emplace_back(level, text);
    }
};

}  // namespace kestro_test
