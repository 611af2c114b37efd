// The argument checks that the C functions and KestroClient share for the
// stream health record and the latest-frame pull; `name` starts each error
// line.
#pragma once

#include <cstring>

#include "KestroLib.h"
#include "log/Log.h"

namespace kestro {

inline bool StreamStatsArgumentValid(const char* name, const sKestroStreamStats* stats) {
    if (!stats) {
        LogApiError("%s: Pointer receiving the stream statistics cannot be null.", name);
        return false;
    }
    if (stats->size < 8 || stats->size % 8 != 0) {
        LogApiError(
            "%s: The record's size field holds %u; set it to sizeof(sKestroStreamStats) (%u bytes) before the "
            "call.",
            name, static_cast<unsigned>(stats->size), static_cast<unsigned>(sizeof(sKestroStreamStats)));
        return false;
    }
    return true;
}

// Fills what the caller's size holds from the full record `all`; the size
// field stays the caller's.
inline void CopyStreamStats(const sKestroStreamStats& all, sKestroStreamStats* out) {
    const size_t want = out->size;
    const size_t bytes = want < sizeof(all) ? want : sizeof(all);
    const size_t skip = sizeof(all.size);
    std::memcpy(reinterpret_cast<char*>(out) + skip, reinterpret_cast<const char*>(&all) + skip, bytes - skip);
}

inline bool WaitForFrameArgumentsValid(const char* name, const sFrameOfMocapData* frame, int timeoutMs) {
    if (!frame) {
        LogApiError("%s: Pointer receiving the frame cannot be null.", name);
        return false;
    }
    if (timeoutMs < 0) {
        LogApiError("%s: A time-out of %d ms cannot be waited; give 0 (do not wait) or more.", name, timeoutMs);
        return false;
    }
    return true;
}

}  // namespace kestro
