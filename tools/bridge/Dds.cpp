/*
 * Wraps the Cyclone DDS C API for creating a participant and its writers under the names ROS 2
 * expects. A MessageType selects a table entry, from which a descriptor is made once with the ROS
 * 2 type name in place of the IDL's. Participant::Create has to succeed first, because
 * Writer::Create makes its topic and then its writer on that participant's handle. New handles go
 * straight into Entity members, so a failure halfway still releases what was already created.
 */
#include "Dds.h"

#include "diagnostic_msgs/msg/DiagnosticArray.h"
#include "geometry_msgs/msg/PoseStamped.h"
#include "sensor_msgs/msg/PointCloud2.h"
#include "tf2_msgs/msg/TFMessage.h"

namespace kestro_bridge {

namespace {

struct TypeEntry {
    const dds_topic_descriptor_t* idl;  // as idlc made it, named after the IDL
    const char* ddsName;
    const char* rosName;
};

const TypeEntry& EntryOf(MessageType type) {
    // Indexed by the enum's value, so the rows must keep the order of MessageType: PointCloud2 is
    // 2 and finds the third row.
    static const TypeEntry kTypes[] = {
        {&geometry_msgs_msg_PoseStamped_desc, "geometry_msgs::msg::dds_::PoseStamped_",
         "geometry_msgs/msg/PoseStamped"},
        {&tf2_msgs_msg_TFMessage_desc, "tf2_msgs::msg::dds_::TFMessage_", "tf2_msgs/msg/TFMessage"},
        {&sensor_msgs_msg_PointCloud2_desc, "sensor_msgs::msg::dds_::PointCloud2_", "sensor_msgs/msg/PointCloud2"},
        {&diagnostic_msgs_msg_DiagnosticArray_desc, "diagnostic_msgs::msg::dds_::DiagnosticArray_",
         "diagnostic_msgs/msg/DiagnosticArray"},
    };
    return kTypes[static_cast<int>(type)];
}

// The IDL's descriptor under the ROS 2 type name. The descriptors carry no
// XTypes type information (idlc -t), so the name alone is what DDS matches on.
const dds_topic_descriptor_t* Descriptor(MessageType type) {
    // Copies the descriptor member by member, replacing only the type name. The initialiser is
    // positional and must follow the member order of dds_topic_descriptor_t. The key and operation
    // tables are shared with the original, not duplicated.
    static const auto make = [](MessageType t) {
        const TypeEntry& e = EntryOf(t);
        const dds_topic_descriptor_t& d = *e.idl;
        return dds_topic_descriptor_t{d.m_size,  d.m_align,          d.m_flagset,    d.m_nkeys,
                                      e.ddsName, d.m_keys,           d.m_nops,       d.m_ops,
                                      d.m_meta,  d.type_information, d.type_mapping, d.restrict_data_representation};
    };
    // Same order as the enum again. Being static, the array gives out pointers that stay valid for
    // the whole run.
    static const dds_topic_descriptor_t kDescriptors[] = {make(MessageType::PoseStamped), make(MessageType::TFMessage),
                                                          make(MessageType::PointCloud2),
                                                          make(MessageType::DiagnosticArray)};
    return &kDescriptors[static_cast<int>(type)];
}

std::string Reason(dds_return_t rc) {
    return dds_strretcode(rc);
}

// An owned QoS record.
class Qos {
public:
    Qos() : q_(dds_create_qos()) {}
    ~Qos() { dds_delete_qos(q_); }
    Qos(const Qos&) = delete;
    Qos& operator=(const Qos&) = delete;
    dds_qos_t* Get() const { return q_; }

private:
    dds_qos_t* q_;
};

}  // namespace

const char* DdsTypeName(MessageType type) {
    return EntryOf(type).ddsName;
}

const char* RosTypeName(MessageType type) {
    return EntryOf(type).rosName;
}

bool Participant::Create(int domain, std::string* error) {
    Qos qos;
    // What ROS 2 puts in a participant's user data; its tools read it.
    static const char kUserData[] = "enclave=/;";
    // The length leaves out the terminating NUL, so 10 bytes are sent.
    dds_qset_userdata(qos.Get(), kUserData, sizeof kUserData - 1);
    dds_qset_entity_name(qos.Get(), "kestro-bridge");
    const dds_entity_t p = dds_create_participant(static_cast<dds_domainid_t>(domain), qos.Get(), nullptr);
    // Cyclone DDS returns a handle or a negative error code in the same integer, so the failed
    // handle doubles as the argument of Reason.
    if (p < 0) {
        *error = "Cyclone DDS could not start on domain " + std::to_string(domain) + " (" + Reason(p) +
                 "); check CYCLONEDDS_URI, if set, and that a network interface is up";
        return false;
    }
    participant_ = Entity(p);
    return true;
}

bool Writer::Create(const Participant& p, MessageType type, const std::string& rosTopic, const WriterQos& wq,
                    std::string* error) {
    // rosTopic must begin with '/': "/tf" becomes "rt/tf".
    ddsTopic_ = "rt" + rosTopic;
    Qos qos;
    // The 100 ms limit how long a reliable write may block when the writer has no room.
    dds_qset_reliability(qos.Get(), wq.reliable ? DDS_RELIABILITY_RELIABLE : DDS_RELIABILITY_BEST_EFFORT,
                         DDS_MSECS(100));
    dds_qset_history(qos.Get(), DDS_HISTORY_KEEP_LAST, wq.depth);
    // Readers that join late get no earlier samples.
    dds_qset_durability(qos.Get(), DDS_DURABILITY_VOLATILE);
    const dds_data_representation_id_t xcdr1 = DDS_DATA_REPRESENTATION_XCDR1;
    dds_qset_data_representation(qos.Get(), 1, &xcdr1);
    const dds_entity_t topic = dds_create_topic(p.Get(), Descriptor(type), ddsTopic_.c_str(), qos.Get(), nullptr);
    if (topic < 0) {
        *error = "cannot create the DDS topic " + ddsTopic_ + " (" + Reason(topic) + ")";
        return false;
    }
    // Owned before the writer is attempted, so the topic is released if that fails. Members are
    // destroyed in reverse order, the writer before its topic.
    topic_ = Entity(topic);
    const dds_entity_t writer = dds_create_writer(p.Get(), topic, qos.Get(), nullptr);
    if (writer < 0) {
        *error = "cannot create the DDS writer of " + ddsTopic_ + " (" + Reason(writer) + ")";
        return false;
    }
    writer_ = Entity(writer);
    return true;
}

}  // namespace kestro_bridge
