// The publishing side: the topics a model gives, their writers, and a frame
// or a health report turned into messages and written. Used by one thread.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "BridgeOptions.h"
#include "Dds.h"
#include "Inbox.h"
#include "Messages.h"
#include "Model.h"
#include "diagnostic_msgs/msg/DiagnosticArray.h"

namespace kestro_bridge {

struct Topic {
    std::string ros;  // "/kestro/markers"
    MessageType type;
};

// Every topic the bridge publishes for `model`: the pose of each rigid body,
// then /tf (unless turned off), the markers and /diagnostics.
std::vector<Topic> Topics(const Model& model, const BridgeOptions& o);
std::string PoseTopic(const std::string& ns, const Body& body);

// The stream's health over the last report period, for /diagnostics.
struct Health {
    std::string hostName;     // the host computer's name, or its address
    std::string hostApp;      // application and version
    std::string protocol;     // "3.1"
    std::string endpoint;     // "10.0.0.5:1510 multicast"
    bool silent = false;      // no frame for the stall time
    double quietSeconds = 0;  // since the last frame
    double rateHz = 0;
    uint64_t framesReceived = 0, framesPublished = 0, framesLost = 0, framesDropped = 0, kernelDrops = 0;
    uint64_t reconnects = 0, hostRestarts = 0;
    bool lossesInPeriod = false;  // frames lost or dropped (by the bridge, the kernel) since the last report
    double latencyMeanMs = -1, latencyMaxMs = -1;  // capture to arrival; -1 without a clock estimate
    std::string stamp;                             // the stamp policy's name
};

class Bridge {
public:
    explicit Bridge(const BridgeOptions& o) : o_(o) {}

    // The participant and the fixed topics. False with a one-line reason.
    bool Start(std::string* error);
    // Pose writers for the names of `model`: new names get writers, names
    // gone lose theirs. False with a one-line reason.
    bool SetModel(Model model, std::string* error);
    const Model& CurrentModel() const { return model_; }

    // Writes the frame's messages. The number of bodies and skeletons the
    // model does not describe is returned (a cue to read descriptions again).
    int Publish(const FrameCopy& frame);
    void PublishHealth(const Health& h, int64_t nowNs);

    uint64_t FramesPublished() const { return published_; }
    uint64_t WriteFailures() const { return writeFailures_; }

private:
    void Write(const Writer& w, const void* sample);

    BridgeOptions o_;
    Participant participant_;  // first: deleted after every writer
    Writer tf_, markers_, diagnostics_;
    std::map<std::string, std::unique_ptr<Writer>> poses_;  // by ROS topic
    std::map<int32_t, const Writer*> poseByBody_;
    Model model_;
    FrameMessages messages_;
    uint64_t published_ = 0, writeFailures_ = 0;
};

// The DiagnosticArray of one report; its strings live in `storage`.
void BuildDiagnostics(const Health& h, const std::string& ns, int64_t nowNs, std::vector<std::string>* storage,
                      std::vector<diagnostic_msgs_msg_KeyValue>* values, diagnostic_msgs_msg_DiagnosticStatus* status,
                      diagnostic_msgs_msg_DiagnosticArray* out);

}  // namespace kestro_bridge
