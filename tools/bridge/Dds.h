// The DDS side, on Eclipse Cyclone DDS: one participant and its writers, each
// owned by an object that deletes it. Topic and type names follow ROS 2's
// mapping onto DDS: "rt/" before the ROS topic, and the type
// "<package>::msg::dds_::<Type>_".
#pragma once

#include <dds/dds.h>

#include <string>

namespace kestro_bridge {

enum class MessageType { PoseStamped, TFMessage, PointCloud2, DiagnosticArray };

// The DDS type name ROS 2 gives the message type.
const char* DdsTypeName(MessageType type);
// "sensor_msgs/msg/PointCloud2", as ROS 2 tools show it.
const char* RosTypeName(MessageType type);

struct WriterQos {
    bool reliable = true;
    int depth = 10;
};

// An entity handle deleted with its owner.
class Entity {
public:
    Entity() = default;
    explicit Entity(dds_entity_t e) : e_(e) {}
    ~Entity() { Reset(); }
    Entity(Entity&& o) noexcept : e_(o.e_) { o.e_ = 0; }
    Entity& operator=(Entity&& o) noexcept {
        if (this != &o) {
            Reset();
            e_ = o.e_;
            o.e_ = 0;
        }
        return *this;
    }
    Entity(const Entity&) = delete;
    Entity& operator=(const Entity&) = delete;

    dds_entity_t Get() const { return e_; }
    void Reset() {
        if (e_ > 0) dds_delete(e_);
        e_ = 0;
    }

private:
    dds_entity_t e_ = 0;
};

class Participant {
public:
    // False with a one-line reason when Cyclone DDS could not start on the
    // domain (a bad CYCLONEDDS_URI, a domain out of range, no interface).
    bool Create(int domain, std::string* error);
    dds_entity_t Get() const { return participant_.Get(); }

private:
    Entity participant_;
};

// One writer on its own topic. Writing a record serialises it as plain CDR
// (XCDR1), the encoding ROS 2's DDS layers use.
class Writer {
public:
    bool Create(const Participant& p, MessageType type, const std::string& rosTopic, const WriterQos& qos,
                std::string* error);
    // False when the writer refused the sample (logged by the caller once).
    bool Write(const void* sample) const { return dds_write(writer_.Get(), sample) == DDS_RETCODE_OK; }
    const std::string& DdsTopic() const { return ddsTopic_; }

private:
    Entity topic_, writer_;
    std::string ddsTopic_;
};

}  // namespace kestro_bridge
