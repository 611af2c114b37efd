/*
 * Turns captured frames and health reports into ROS messages and hands them to DDS writers. Start
 * creates the participant and the fixed writers and has to succeed before SetModel, which creates
 * pose writers on that participant and indexes them by body id. Publish then builds a frame's
 * messages against the current model and looks up the pose writers in that index. PublishHealth
 * takes a separate path through BuildDiagnostics, whose message borrows its strings from the
 * caller's vectors. Both paths end in Write, which counts refused samples instead of stopping.
 */
#include "Bridge.h"

#include <cinttypes>
#include <cstdio>
#include <cstring>

namespace kestro_bridge {

namespace {

// The format must consume exactly one double. Output is cut at 63 characters, which leaves room
// for the NUL.
std::string Number(const char* format, double v) {
    char text[64];
    std::snprintf(text, sizeof text, format, v);
    return text;
}

}  // namespace

// With ns "kestro" and rosName "hand" this gives "/kestro/rigid_bodies/hand/pose". SetModel uses
// the result as the key of a writer, so a changed name means a new writer.
std::string PoseTopic(const std::string& ns, const Body& body) {
    return "/" + ns + "/rigid_bodies/" + body.rosName + "/pose";
}

// This list is built apart from the writers, so a topic added or renamed in Start or SetModel has
// to be changed here too.
std::vector<Topic> Topics(const Model& model, const BridgeOptions& o) {
    std::vector<Topic> t;
    for (const Body& b : model.Bodies()) t.push_back({PoseTopic(o.ns, b), MessageType::PoseStamped});
    if (o.messages.tf) t.push_back({"/tf", MessageType::TFMessage});
    t.push_back({"/" + o.ns + "/markers", MessageType::PointCloud2});
    t.push_back({"/diagnostics", MessageType::DiagnosticArray});
    return t;
}

bool Bridge::Start(std::string* error) {
    if (!participant_.Create(o_.domain, error)) return false;
    // /tf shares the reliability of the other topics and differs only in its history depth.
    WriterQos tfQos = o_.qos;
    tfQos.depth = o_.tfDepth;
    // With tf turned off tf_ keeps an empty handle; Publish tests the same flag before it writes
    // there.
    if (o_.messages.tf && !tf_.Create(participant_, MessageType::TFMessage, "/tf", tfQos, error)) return false;
    if (!markers_.Create(participant_, MessageType::PointCloud2, "/" + o_.ns + "/markers", o_.qos, error)) return false;
    return diagnostics_.Create(participant_, MessageType::DiagnosticArray, "/diagnostics", o_.qos, error);
}

bool Bridge::SetModel(Model model, std::string* error) {
    std::map<std::string, std::unique_ptr<Writer>> kept;
    // The index holds raw pointers into the writers owned by poses_, so it is rebuilt along with
    // them.
    poseByBody_.clear();
    for (const Body& b : model.Bodies()) {
        const std::string topic = PoseTopic(o_.ns, b);
        auto it = poses_.find(topic);
        if (it != poses_.end()) {
            // Moving the unique_ptr leaves the Writer at its address and its DDS entity alive, so
            // subscribers of an unchanged name stay matched across a model change.
            kept[topic] = std::move(it->second);
        } else {
            auto w = std::make_unique<Writer>();
            if (!w->Create(participant_, MessageType::PoseStamped, topic, o_.qos, error)) return false;
            kept[topic] = std::move(w);
        }
        poseByBody_[b.id] = kept[topic].get();
    }
    // Writers of names no longer described go (their topics leave the graph).
    poses_ = std::move(kept);
    model_ = std::move(model);
    return true;
}

// The sample goes through an untyped pointer, so it must be the C struct of the message type that
// the writer was created with.
void Bridge::Write(const Writer& w, const void* sample) {
    if (!w.Write(sample)) ++writeFailures_;
}

int Bridge::Publish(const FrameCopy& frame) {
    messages_.Build(frame, model_, o_.messages);
    for (const FrameMessages::BodyPose& p : messages_.Poses()) {
        // A pose whose id has no writer is skipped and does not count as a write failure.
        const auto it = poseByBody_.find(p.body->id);
        if (it != poseByBody_.end()) Write(*it->second, &p.message);
    }
    // A frame that yields no transforms sends no /tf message, while the markers message goes out
    // even then.
    if (o_.messages.tf && messages_.Tf().transforms._length > 0) Write(tf_, &messages_.Tf());
    Write(markers_, &messages_.Markers());
    // Counts frames handled, whether or not their writes succeeded.
    ++published_;
    return messages_.Unknown();
}

// The result owns nothing: `out` points to `status`, which points into `values` and `storage`. All
// of them must stay alive and unchanged until the message has been written.
void BuildDiagnostics(const Health& h, const std::string& ns, int64_t nowNs, std::vector<std::string>* storage,
                      std::vector<diagnostic_msgs_msg_KeyValue>* values, diagnostic_msgs_msg_DiagnosticStatus* status,
                      diagnostic_msgs_msg_DiagnosticArray* out) {
    // Levels of DiagnosticStatus.
    constexpr uint8_t kOk = 0, kWarn = 1, kStale = 3;
    storage->clear();
    values->clear();
    const std::vector<std::pair<const char*, std::string>> pairs = {
        {"host", h.hostName},
        {"host_application", h.hostApp},
        {"protocol", h.protocol},
        {"connection", h.endpoint},
        {"rate_hz", Number("%.1f", h.rateHz)},
        {"frames_received", std::to_string(h.framesReceived)},
        {"frames_published", std::to_string(h.framesPublished)},
        {"frames_lost", std::to_string(h.framesLost)},
        {"frames_dropped_by_bridge", std::to_string(h.framesDropped)},
        {"kernel_drops", std::to_string(h.kernelDrops)},
        {"latency_mean_ms", h.latencyMeanMs < 0 ? "unknown" : Number("%.3f", h.latencyMeanMs)},
        {"latency_max_ms", h.latencyMaxMs < 0 ? "unknown" : Number("%.3f", h.latencyMaxMs)},
        {"stamp", h.stamp},
        {"reconnects", std::to_string(h.reconnects)},
        {"host_restarts", std::to_string(h.hostRestarts)},
    };
    // Every string first, so that no pointer into `storage` moves afterwards.
    storage->reserve(pairs.size() + 4);
    // The first three slots are fixed as name, message and hardware id, and the pair values follow
    // from slot 3. That makes 3 + 15 = 18 strings, within the 19 reserved.
    storage->push_back("kestro-bridge: " + ns);
    std::string message;
    uint8_t level = kOk;
    // Silence outranks losses: a silent stream reports stale even when lossesInPeriod is set.
    if (h.silent) {
        level = kStale;
        message = "no frame from the host for " + Number("%.1f", h.quietSeconds) + " s; reconnecting";
    } else {
        message = "streaming at " + Number("%.1f", h.rateHz) + " Hz";
        if (h.lossesInPeriod) {
            level = kWarn;
            message += " with losses";
        }
    }
    storage->push_back(message);
    storage->push_back(h.hostName + " " + h.endpoint);
    for (const auto& p : pairs) storage->push_back(p.second);
    std::memset(status, 0, sizeof *status);
    status->level = level;
    status->name = const_cast<char*>((*storage)[0].c_str());
    status->message = const_cast<char*>((*storage)[1].c_str());
    status->hardware_id = const_cast<char*>((*storage)[2].c_str());
    for (size_t i = 0; i < pairs.size(); ++i) {
        diagnostic_msgs_msg_KeyValue kv;
        // Keys are string literals, so they outlive the local `pairs`; the values do not, hence
        // their copies in `storage`. For rate_hz, i is 4 and the value is read from slot 7.
        kv.key = const_cast<char*>(pairs[i].first);
        kv.value = const_cast<char*>((*storage)[3 + i].c_str());
        values->push_back(kv);
    }
    // Taken after the last push_back, since growth of `values` could move its array.
    status->values._buffer = values->data();
    status->values._length = status->values._maximum = static_cast<uint32_t>(values->size());
    std::memset(out, 0, sizeof *out);
    out->header.stamp = TimeFromNs(nowNs);
    out->header.frame_id = const_cast<char*>("");
    out->status._buffer = status;
    out->status._length = out->status._maximum = 1;
}

void Bridge::PublishHealth(const Health& h, int64_t nowNs) {
    // These locals back the message's pointers and live until the write has returned.
    std::vector<std::string> storage;
    std::vector<diagnostic_msgs_msg_KeyValue> values;
    diagnostic_msgs_msg_DiagnosticStatus status;
    diagnostic_msgs_msg_DiagnosticArray array;
    BuildDiagnostics(h, o_.ns, nowNs, &storage, &values, &status, &array);
    Write(diagnostics_, &array);
}

}  // namespace kestro_bridge
