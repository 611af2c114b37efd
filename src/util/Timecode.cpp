// Library version, packed SMPTE timecode and packed identifiers.
#include <cstdio>

#include "KestroLib.h"

namespace KestroHelper {

ResultCode KestroVersion(unsigned char version[4]) {
    if (version) {
        version[0] = 3;
        version[1] = 0;
        version[2] = 0;
        version[3] = 0;
    }
    return Result_Ok;
}

bool DecodeTimecode(unsigned int timecode, unsigned int subframe, int* hour, int* minute, int* second, int* frame,
                    int* subframeOut) {
    if (hour) *hour = static_cast<int>((timecode >> 24) & 0xFFu);
    if (minute) *minute = static_cast<int>((timecode >> 16) & 0xFFu);
    if (second) *second = static_cast<int>((timecode >> 8) & 0xFFu);
    if (frame) *frame = static_cast<int>(timecode & 0xFFu);
    if (subframeOut) *subframeOut = static_cast<int>(subframe);
    return true;
}

ResultCode TimecodeStringify(unsigned int timecode, unsigned int subframe, char* buffer, int bufferSize) {
    // Nothing can be written into a missing or empty buffer.
    if (!buffer || bufferSize <= 0) return Result_BadArgument;
    int h, m, s, f, sub;
    DecodeTimecode(timecode, subframe, &h, &m, &s, &f, &sub);
    int needed = std::snprintf(buffer, static_cast<size_t>(bufferSize), "%02d:%02d:%02d:%02d.%d", h, m, s, f, sub);
    if (needed < 0) return Result_Failed;
    if (needed >= bufferSize) return Result_BadArgument;
    return Result_Ok;
}

void DecodeID(int id, int* upper, int* lower) {
    if (upper) *upper = id >> 16;  // arithmetic shift: the top bit gives a negative number
    if (lower) *lower = id & 0xFFFF;
}

}  // namespace KestroHelper
