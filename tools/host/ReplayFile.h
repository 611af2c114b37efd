// A capture file made into a recording for kestro-host --replay: its records
// read by tools/capture, the host and its frames found by RecordingBuilder,
// and what the user is told about it: what was cut or left out, and for a
// file that cannot be replayed, why, with the likeliest cause.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "Recording.h"
#include "capture/PcapFile.h"

namespace kestro::host {

struct ReplayFile {
    std::shared_ptr<const Recording> recording;  // null: the file cannot be replayed
    std::string error;                           // why not, for the user
    std::vector<std::string> notes;              // what the user should know of a recording made all the same
    std::string summary;                         // one line: the frames, their host, and what was left out
    capture::ReadReport read;                    // what the reader saw
    size_t oversized = 0;                        // datagrams whose size field states more than they carry
};

// Whatever the file holds, the result has either a recording or an error.
ReplayFile LoadReplayFile(const std::string& path, const RecordingOptions& options);

}  // namespace kestro::host
