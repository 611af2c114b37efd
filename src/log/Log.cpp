// The one path every diagnostic takes: format on the caller's stack, hand the
// text to the process-wide callback, or drop it when none is installed.
#include <atomic>
#include <cstdio>

#include "KestroLib.h"
#include "log/Log.h"

namespace KestroHelper {

// Read and written atomically so that installing a callback while worker
// threads log is race-free; a message in flight reaches the old or the new one.
std::atomic<KestroLogCallback> msUserLogCallback{nullptr};

ResultCode SetErrorMsgHandlerFunc(KestroLogCallback callback) {
    msUserLogCallback.store(callback);
    return Result_Ok;
}

void LogMessageV(Verbosity level, const char* format, va_list args) {
    char buffer[2048];
    // The limit is one below the buffer, so at most 2046 characters arrive.
    std::vsnprintf(buffer, sizeof(buffer) - 1, format, args);
    KestroLogCallback callback = msUserLogCallback.load();
    if (callback) callback(level, buffer);
}

void LogMessage(Verbosity level, const char* format, ...) {
    va_list args;
    va_start(args, format);
    LogMessageV(level, format, args);
    va_end(args);
}

void SetCurrentThreadName(const char* /*name*/) {
    LogMessage(Verbosity_Debug, "SetCurrentThreadName not implemented for this platform.");
}

}  // namespace KestroHelper

namespace kestro {

void LogApiError(const char* format, ...) {
    va_list args;
    va_start(args, format);
    KestroHelper::LogMessageV(Verbosity_Error, format, args);
    va_end(args);
}

}  // namespace kestro
