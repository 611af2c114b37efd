// Collects every library log line while in scope, for tests that assert which
// lines a call produced. Library threads log through it, so the lines are kept
// in storage of the process: a thread that logs late finds it still there.
// One capture at a time.
#pragma once

#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "KestroLib.h"

namespace kestro_test {

struct LogLine {
    Verbosity level;
    std::string text;
};

class LogCapture {
public:
    LogCapture() {
        Clear();
        KestroHelper::SetErrorMsgHandlerFunc(&LogCapture::Receive);
    }
    ~LogCapture() { KestroHelper::SetErrorMsgHandlerFunc(nullptr); }
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;

    // Every line so far, in order.
    std::vector<LogLine> Lines() const {
        std::lock_guard<std::mutex> lock(Mutex());
        return Store();
    }
    // Every line so far, which are then forgotten.
    std::vector<LogLine> Take() {
        std::lock_guard<std::mutex> lock(Mutex());
        std::vector<LogLine> out;
        out.swap(Store());
        return out;
    }
    // The texts of one level, all lines then forgotten.
    std::vector<std::string> Take(Verbosity level) { return TextsOf(Take(), level); }
    // The texts of one level so far.
    std::vector<std::string> At(Verbosity level) const { return TextsOf(Lines(), level); }
    bool Has(Verbosity level, const std::string& text) const {
        for (const LogLine& line : Lines())
            if (line.level == level && line.text == text) return true;
        return false;
    }
    bool HasSubstring(const std::string& part) const { return CountWith(part) > 0; }
    // Lines that contain `part` (at `level`, when given).
    size_t CountWith(const std::string& part, Verbosity level = Verbosity_None) const {
        size_t n = 0;
        for (const LogLine& line : Lines())
            if ((level == Verbosity_None || line.level == level) && line.text.find(part) != std::string::npos) ++n;
        return n;
    }
    // Lines other than the platform's thread-naming notice.
    size_t CountIgnoringThreadNames() const { return Lines().size() - CountWith("SetCurrentThreadName"); }
    void Clear() {
        std::lock_guard<std::mutex> lock(Mutex());
        Store().clear();
    }

private:
    static std::vector<std::string> TextsOf(const std::vector<LogLine>& lines, Verbosity level) {
        std::vector<std::string> out;
        for (const LogLine& line : lines)
            if (line.level == level) out.push_back(line.text);
        return out;
    }
    static std::mutex& Mutex() {
        static std::mutex m;
        return m;
    }
    static std::vector<LogLine>& Store() {
        static std::vector<LogLine> lines;
        return lines;
    }
    static void Receive(Verbosity level, const char* text) {
        std::lock_guard<std::mutex> lock(Mutex());
        Store().push_back({level, text});
    }
};

}  // namespace kestro_test
