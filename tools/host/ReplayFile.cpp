/*
 * Loads a capture into a ReplayFile that ends up with either a recording and a summary line, or an
 * error. The reader hands each UDP datagram to a RecordingBuilder, and once the capture is read
 * the builder's Finish picks the host and schedules its frames. The counts of what was left out
 * stay in the ReplayFile, where the helpers turn them into text, so they must be filled in before
 * LeftOut or LikelyCause runs.
 */
#include "ReplayFile.h"

#include <cstdio>

namespace kestro::host {

namespace {

using capture::DecodeStats;
using capture::ReadStatus;
using Refusal = RecordingBuilder::Refusal;

// Zero counts add nothing, so 3 not IPv4, 0 not UDP and 2 malformed read "3 not IPv4, 2
// malformed".
void Append(std::string* list, uint64_t count, const char* what) {
    if (count == 0) return;
    *list += (list->empty() ? "" : ", ") + std::to_string(count) + " " + what;
}

// What the reader and the builder left out, by reason; empty when nothing.
std::string LeftOut(const ReplayFile& f) {
    const DecodeStats& s = f.read.stats;
    std::string list;
    Append(&list, s.notIPv4, "not IPv4");
    Append(&list, s.notUdp, "not UDP");
    Append(&list, s.malformed, "malformed");
    Append(&list, s.cut, "cut by the snap length");
    Append(&list, s.unfinished, "fragmented (fragments missing)");
    Append(&list, s.contradicting, "fragmented (fragments disagree)");
    Append(&list, f.oversized, "shorter than their size field");
    Append(&list, f.read.badTimes.count, "stamped with an impossible time");
    Append(&list, f.read.badBlocks.count, "unreadable (pcapng blocks)");
    return list;
}

// The likeliest cause of a refusal, from what was left out; without a telling
// count, what usually explains that refusal.
std::string LikelyCause(const ReplayFile& f, Refusal refusal) {
    // The first match wins, so the order ranks the causes: specific losses, then packets of the
    // wrong kind, then a reader error, then a general hint.
    const DecodeStats& s = f.read.stats;
    const bool lackingFrames = refusal == Refusal::NoProtocol || refusal == Refusal::NoFrames;
    if (lackingFrames && s.unfinished > 0)
        return "fragments are missing: a capture filtered by port keeps only the first fragment of each datagram "
               "larger than the network's packets; filter by host instead (tcpdump -s 0 'host ADDRESS')";
    if (lackingFrames && s.cut > 0) return "the capture's snap length cut the frames short (capture with tcpdump -s 0)";
    if ((lackingFrames || refusal == Refusal::Undecodable) && f.oversized > 0)
        return "datagrams were cut short, or are not of this protocol";
    // Some foreign packets are normal in a capture, so they are blamed only when they outnumber
    // the UDP datagrams: 40 against 30 is, 10 against 30 is not.
    if (lackingFrames && s.notIPv4 > s.datagrams)
        return "most packets are not IPv4 (IPv6?), and the host speaks IPv4 only";
    if (lackingFrames && s.notUdp > s.datagrams) return "most packets are not UDP (TCP?), and the host speaks UDP only";
    if (lackingFrames && s.malformed > s.datagrams) return "most records are damaged";
    if (f.read.status == ReadStatus::Truncated || f.read.status == ReadStatus::Damaged) return f.read.error;
    switch (refusal) {
        case Refusal::NoProtocol:
            return "is it a capture of a motion-capture session (command port 1510, data port 1511 unless set "
                   "otherwise)?";
        case Refusal::NoFrames:
            return "a capture of the connection only? capture while the host streams";
        // The builder's own message already explains these; an empty cause makes the caller leave
        // the clause out.
        default:
            return "";
    }
}

}  // namespace

ReplayFile LoadReplayFile(const std::string& path, const RecordingOptions& options) {
    ReplayFile f;
    RecordingBuilder builder(options);
    // Add copies the bytes it keeps, so d.data need not outlive the call.
    f.read = capture::ReadCapture(path, [&](const capture::UdpDatagram& d) {
        builder.Add(d.timeNs, d.sourceAddress, d.sourcePort, d.data, d.length);
    });
    f.oversized = builder.Oversized();
    if (f.read.status == ReadStatus::CannotOpen || f.read.status == ReadStatus::UnknownLinkType) {
        f.error = f.read.error;
        return f;
    }
    // Whatever was read before a cut or a damaged record is replayed.
    if (f.read.status != ReadStatus::Ok) f.notes.push_back(f.read.error + "; the records before it are replayed");
    if (f.read.badBlocks.count > 0)
        f.notes.push_back("pcapng blocks that cannot be read, stepped over: " + std::to_string(f.read.badBlocks.count) +
                          " (the first: " + f.read.badBlocks.first + ")");
    if (f.read.badTimes.count > 0)
        f.notes.push_back("records left out for an impossible time stamp: " + std::to_string(f.read.badTimes.count) +
                          " (the first: " + f.read.badTimes.first + ")");

    auto recording = std::make_shared<Recording>();
    const std::string leftOut = LeftOut(f);
    // Finish adds its notes behind the reader's, and sets the refusal that LikelyCause needs. With
    // 120 records, 80 datagrams, 40 not UDP and no frames, the error gains "(records: 120, UDP
    // datagrams: 80; left out: 40 not UDP)" and then the hint for NoFrames.
    if (!builder.Finish(recording.get(), &f.error, &f.notes)) {
        const std::string cause = LikelyCause(f, builder.LastRefusal());
        f.error += " (records: " + std::to_string(f.read.stats.records) +
                   ", UDP datagrams: " + std::to_string(f.read.stats.datagrams) +
                   (leftOut.empty() ? std::string() : "; left out: " + leftOut) + ")" +
                   (cause.empty() ? std::string() : "; " + cause);
        return f;
    }
    // Finish succeeds only with at least one frame, so front and back exist.
    const auto& frames = recording->frames;
    char line[512];
    // The length is replay time, not capture time: a pause of 60 s counts as 1 s under the default
    // longest gap.
    std::snprintf(line, sizeof line, "replaying %zu frames (%d to %d, %.1f s) of %s, protocol %d.%d, %s", frames.size(),
                  frames.front().frameNumber, frames.back().frameNumber,
                  static_cast<double>(frames.back().replayNs) / 1e9,
                  recording->haveHostInfo ? recording->hostInfo.hostApp : "a host without host info",
                  recording->version.major, recording->version.minor, capture::LinkTypeName(f.read.link));
    f.summary = std::string(line) + "; left out: " + (leftOut.empty() ? "nothing" : leftOut);
    // Set on this path only; after a failure the error is filled in instead.
    f.recording = std::move(recording);
    return f;
}

}  // namespace kestro::host
