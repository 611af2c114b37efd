// A ROS 2 style subscriber on Fast DDS, the DDS of ROS 2's default middleware,
// with its types generated from the bridge's IDL by fastddsgen -typeros2: it
// takes whatever the bridge publishes and prints it as one JSON object per
// line, for the interoperability test to compare with the host's frames.
//
//   kestro-ros-subscriber --namespace NS [--namespace NS2 ...] [--domain N] [--best-effort]
//
// Lines: {"writer": TOPIC, "type": TYPE} for every writer discovered,
// {"gone": TOPIC} for one that left, and per sample {"topic", "enc" (the
// payload's representation identifier, "0001" for little-endian plain CDR),
// "recv" (realtime ns), "stamp" [sec, nanosec], "frame_id", and the type's
// fields}. "ready" once the participant runs. Stops on SIGINT or SIGTERM.
#include <fastdds/rtps/transport/UDPv4TransportDescriptor.h>
#include <signal.h>
#include <time.h>
#include <fastdds/dds/domain/DomainParticipant.hpp>
#include <fastdds/dds/domain/DomainParticipantFactory.hpp>
#include <fastdds/dds/domain/DomainParticipantListener.hpp>
#include <fastdds/dds/subscriber/DataReader.hpp>
#include <fastdds/dds/subscriber/DataReaderListener.hpp>
#include <fastdds/dds/subscriber/SampleInfo.hpp>
#include <fastdds/dds/subscriber/Subscriber.hpp>
#include <fastdds/dds/subscriber/qos/DataReaderQos.hpp>
#include <fastdds/dds/topic/TypeSupport.hpp>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "diagnostic_msgs/msg/DiagnosticArrayPubSubTypes.h"
#include "geometry_msgs/msg/PoseStampedPubSubTypes.h"
#include "sensor_msgs/msg/PointCloud2PubSubTypes.h"
#include "tf2_msgs/msg/TFMessagePubSubTypes.h"

using namespace eprosima::fastdds::dds;

namespace {

// Set by the signal handler and polled by the main loop, which leaves within about one 10 ms sleep
// and then tears down in order.
std::atomic<bool> g_stop{false};
// Does nothing but store the flag, because a handler may interrupt code that holds a lock, and
// printing or deleting DDS objects here could deadlock.
extern "C" void OnSignal(int) {
    g_stop = true;
}

std::mutex g_outMutex;  // guards stdout: listeners run on Fast DDS's threads
// The text and its newline go out under one lock, so lines from different threads cannot mix.
void Emit(const std::string& line) {
    std::lock_guard<std::mutex> lock(g_outMutex);
    std::fputs(line.c_str(), stdout);
    std::fputc('\n', stdout);
    // Standard output is usually fully buffered when it is a pipe, so without the flush a waiting
    // reader would not see "ready" or a sample until much later.
    std::fflush(stdout);
}

// Uses the wall clock, not a monotonic one, so the value can be compared with message stamps that
// count from the same epoch.
long long RealtimeNs() {
    timespec ts;
    clock_gettime(CLOCK_REALTIME, &ts);
    return static_cast<long long>(ts.tv_sec) * 1000000000LL + ts.tv_nsec;
}

std::string Quote(const std::string& s) {
    std::string out = "\"";
    for (char c : s) {
        if (c == '"' || c == '\\') {
            out += '\\';
            out += c;
        } else if (static_cast<unsigned char>(c) < 0x20) {
            char esc[8];
            std::snprintf(esc, sizeof esc, "\\u%04x", c);
            out += esc;
        } else {
            out += c;
        }
    }
    return out + "\"";
}

// Seventeen significant digits are enough to read back the same double, so 0.1 is printed as
// 0.10000000000000001 and a test can compare values exactly.
std::string Num(double v) {
    char text[40];
    std::snprintf(text, sizeof text, "%.17g", v);
    return text;
}

// The first two bytes of the payload deserialised last on this thread: the
// representation identifier. A reader takes and deserialises on its
// listener's thread, so this is the sample just taken.
thread_local std::string t_encoding;

// The generated type support, noting each payload's representation. The
// participant keeps the first support registered under a type name for every
// topic of that type.
template <typename Base>
class Recording : public Base {
public:
    bool deserialize(eprosima::fastrtps::rtps::SerializedPayload_t* payload, void* data) override {
        // Cleared first, so a payload shorter than two bytes reports an empty encoding and not
        // that of the sample before it.
        t_encoding.clear();
        if (payload->length >= 2) {
            char hex[8];
            // Two bytes give four hex digits, so 0x00 0x01 becomes "0001".
            std::snprintf(hex, sizeof hex, "%02x%02x", payload->data[0], payload->data[1]);
            t_encoding = hex;
        }
        return Base::deserialize(payload, data);
    }
};

// Returns a fragment that starts with a comma, because the caller has already written the members
// before it. The Body overloads below keep to the same form, and none of them closes the outer
// object.
template <typename Msg>
std::string HeaderJson(const Msg& m) {
    return ",\"stamp\":[" + std::to_string(m.header().stamp().sec()) + "," +
           std::to_string(m.header().stamp().nanosec()) + "],\"frame_id\":" + Quote(m.header().frame_id());
}

// One of the overloads that Reader picks by its message type; a new type needs its own before
// Reader can be used with it. The quaternion is written in x, y, z, w order.
std::string Body(const geometry_msgs::msg::PoseStamped& m) {
    const auto& p = m.pose().position();
    const auto& q = m.pose().orientation();
    return HeaderJson(m) + ",\"p\":[" + Num(p.x()) + "," + Num(p.y()) + "," + Num(p.z()) + "],\"q\":[" + Num(q.x()) +
           "," + Num(q.y()) + "," + Num(q.z()) + "," + Num(q.w()) + "]";
}

// This message has no header of its own, so the stamp and parent frame are written for each
// transform. An empty message gives "tf":[].
std::string Body(const tf2_msgs::msg::TFMessage& m) {
    std::string s = ",\"tf\":[";
    bool first = true;
    for (const auto& t : m.transforms()) {
        const auto& v = t.transform().translation();
        const auto& q = t.transform().rotation();
        // The separator is wrapped in a std::string so that the + signs join text; two plain
        // literals cannot be added.
        s += std::string(first ? "" : ",") + "{\"child\":" + Quote(t.child_frame_id()) +
             ",\"parent\":" + Quote(t.header().frame_id()) + ",\"stamp\":[" + std::to_string(t.header().stamp().sec()) +
             "," + std::to_string(t.header().stamp().nanosec()) + "],\"t\":[" + Num(v.x()) + "," + Num(v.y()) + "," +
             Num(v.z()) + "],\"q\":[" + Num(q.x()) + "," + Num(q.y()) + "," + Num(q.z()) + "," + Num(q.w()) + "]}";
        first = false;
    }
    return s + "]";
}

std::string Body(const sensor_msgs::msg::PointCloud2& m) {
    std::string s = HeaderJson(m) + ",\"height\":" + std::to_string(m.height()) +
                    ",\"width\":" + std::to_string(m.width()) + ",\"point_step\":" + std::to_string(m.point_step()) +
                    ",\"row_step\":" + std::to_string(m.row_step()) +
                    ",\"is_dense\":" + (m.is_dense() ? "true" : "false") +
                    ",\"is_bigendian\":" + (m.is_bigendian() ? "true" : "false") +
                    ",\"data_bytes\":" + std::to_string(m.data().size()) + ",\"fields\":[";
    // Maps a field name to its offset and datatype as the message declares them, so the points
    // below are decoded from the message's own layout and not from one assumed here.
    std::map<std::string, std::pair<uint32_t, uint8_t>> at;
    bool first = true;
    for (const auto& f : m.fields()) {
        s += std::string(first ? "" : ",") + "[" + Quote(f.name()) + "," + std::to_string(f.offset()) + "," +
             std::to_string(f.datatype()) + "," + std::to_string(f.count()) + "]";
        at[f.name()] = {f.offset(), f.datatype()};
        first = false;
    }
    s += "],\"points\":[";
    // Each point by the fields' own offsets and types (float32 7, int32 5, uint8 2).
    const auto& d = m.data();
    // Stops at the declared width or at the last point the data holds in full. With a step of 20,
    // a width of 2 and 30 bytes, the second point would need 40, so one is printed; data_bytes
    // above still shows the real size.
    for (uint32_t i = 0; i < m.width() && (i + 1) * m.point_step() <= d.size(); ++i) {
        const uint8_t* p = d.data() + i * m.point_step();
        s += i ? ",[" : "[";
        // The values come out in this fixed order whatever the order of the fields, and a missing
        // field or one of another type gives null, so a row has five entries in any case.
        const char* names[] = {"x", "y", "z", "id", "labeled"};
        for (int k = 0; k < 5; ++k) {
            auto it = at.find(names[k]);
            if (k) s += ",";
            if (it == at.end()) {
                s += "null";
                continue;
            }
            const uint8_t* v = p + it->second.first;
            if (it->second.second == 7) {
                float f;
                // The offset may not be aligned for a float, so the bytes are copied out instead
                // of being read through a cast pointer.
                std::memcpy(&f, v, 4);
                s += Num(f);
            } else if (it->second.second == 5) {
                int32_t n;
                std::memcpy(&n, v, 4);
                s += std::to_string(n);
            } else if (it->second.second == 2) {
                s += std::to_string(v[0]);
            } else {
                s += "null";
            }
        }
        s += "]";
    }
    return s + "]";
}

std::string Body(const diagnostic_msgs::msg::DiagnosticArray& m) {
    std::string s = HeaderJson(m) + ",\"status\":[";
    bool first = true;
    for (const auto& st : m.status()) {
        // The level is a small integer type; to_string promotes it and prints a number, where
        // streaming it could print a character.
        s += std::string(first ? "" : ",") + "{\"level\":" + std::to_string(st.level()) +
             ",\"name\":" + Quote(st.name()) + ",\"message\":" + Quote(st.message()) +
             ",\"hardware_id\":" + Quote(st.hardware_id()) + ",\"values\":{";
        // Starts again for each status, since the key-value pairs form an object of their own
        // inside it.
        bool firstValue = true;
        for (const auto& kv : st.values()) {
            s += std::string(firstValue ? "" : ",") + Quote(kv.key()) + ":" + Quote(kv.value());
            firstValue = false;
        }
        s += "}}";
        first = false;
    }
    return s + "]";
}

// Hides the message type so that main can keep readers of different messages in one map. The
// destructor does not release the DDS objects, so a successful Create must be followed by Destroy
// while the participant and subscriber still exist.
class ReaderBase {
public:
    virtual ~ReaderBase() = default;
    virtual void Create(DomainParticipant* p, Subscriber* s, const std::string& topic, const DataReaderQos& q) = 0;
    virtual void Destroy(DomainParticipant* p, Subscriber* s) = 0;
};

// Handles one topic and is the listener of its own data reader, so it must stay at the same
// address from Create to Destroy. Msg and PubSub must belong to the same message, because the type
// support writes into the Msg that the callback passes.
template <typename Msg, typename PubSub>
class Reader : public ReaderBase, public DataReaderListener {
public:
    void Create(DomainParticipant* p, Subscriber* s, const std::string& topic, const DataReaderQos& q) override {
        // Set before the reader exists, because samples may arrive on another thread as soon as it
        // is created and the callback prints this name.
        topicName_ = topic;
        // The TypeSupport handle takes ownership of the new object, so it is not deleted here.
        TypeSupport type(new Recording<PubSub>());
        type.register_type(p);
        topic_ = p->create_topic(topic, type.get_type_name(), TOPIC_QOS_DEFAULT);
        if (!topic_) {
            // The failure goes out as a JSON line, and the null reader_ and topic_ make Destroy
            // skip them, so the other topics carry on.
            Emit("{\"error\":" + Quote("cannot create the topic " + topic) + "}");
            return;
        }
        reader_ = s->create_datareader(topic_, q, this);
    }
    // The reader goes first, because a topic that a reader still uses cannot be deleted.
    void Destroy(DomainParticipant* p, Subscriber* s) override {
        if (reader_) s->delete_datareader(reader_);
        if (topic_) p->delete_topic(topic_);
    }
    void on_data_available(DataReader* reader) override {
        Msg m;
        SampleInfo info;
        // One notification can stand for several samples, so it takes until none is left. Each
        // take deserialises on this thread and sets t_encoding, which must be printed before the
        // next take replaces it.
        while (reader->take_next_sample(&m, &info) == ReturnCode_t::RETCODE_OK) {
            // A sample without valid data only reports a change of state, such as an instance
            // disposed of by its writer; its message holds nothing to print.
            if (!info.valid_data) continue;
            Emit("{\"topic\":" + Quote(topicName_) + ",\"enc\":\"" + t_encoding +
                 "\",\"recv\":" + std::to_string(RealtimeNs()) + Body(m) + "}");
        }
    }

private:
    std::string topicName_;
    Topic* topic_ = nullptr;
    DataReader* reader_ = nullptr;
};

// Every writer the participant discovers; the pose topics among them are
// subscribed to by the main thread.
class Discovery : public DomainParticipantListener {
public:
    // Runs on a Fast DDS thread. It prints the writer and queues it, leaving the creation of
    // readers to the main thread, so the map of readers needs no lock.
    void on_publisher_discovery(DomainParticipant*, eprosima::fastrtps::rtps::WriterDiscoveryInfo&& info) override {
        using Status = eprosima::fastrtps::rtps::WriterDiscoveryInfo;
        const std::string topic = info.info.topicName().to_string();
        const std::string type = info.info.typeName().to_string();
        if (info.status == Status::DISCOVERED_WRITER) {
            Emit("{\"writer\":" + Quote(topic) + ",\"type\":" + Quote(type) + "}");
            // Taken after the line is printed, so the output lock and this one are not held
            // together.
            std::lock_guard<std::mutex> lock(pendingMutex_);
            pending_.push_back({topic, type});
        } else if (info.status == Status::REMOVED_WRITER) {
            // The reader for the topic is kept, so it can match a writer that comes back under the
            // same name.
            Emit("{\"gone\":" + Quote(topic) + "}");
        }
    }
    // Hands over the oldest writer, or returns false and leaves *out alone when none waits. It
    // does not block, which lets the main loop go back to checking the stop flag.
    bool Next(std::pair<std::string, std::string>* out) {
        std::lock_guard<std::mutex> lock(pendingMutex_);
        if (pending_.empty()) return false;
        *out = pending_.front();
        pending_.pop_front();
        return true;
    }

private:
    std::mutex pendingMutex_;  // guards pending_
    std::deque<std::pair<std::string, std::string>> pending_;
};

}  // namespace

int main(int argc, char** argv) {
    std::vector<std::string> namespaces;
    int domain = 0;
    bool bestEffort = false;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        // An option that lacks its value as the last argument fails this test and ends in the
        // usage message with exit code 2.
        if (a == "--namespace" && i + 1 < argc) {
            namespaces.push_back(argv[++i]);
        } else if (a == "--domain" && i + 1 < argc) {
            domain = std::atoi(argv[++i]);
        } else if (a == "--best-effort") {
            bestEffort = true;
        } else {
            std::fprintf(stderr, "usage: %s [--namespace NS] [--domain N] [--best-effort]\n", argv[0]);
            return 2;
        }
    }
    // Installed before the participant is made, so a signal during start-up also ends in the
    // orderly shutdown below.
    struct sigaction sa;
    std::memset(&sa, 0, sizeof sa);
    sa.sa_handler = OnSignal;
    sigaction(SIGINT, &sa, nullptr);
    sigaction(SIGTERM, &sa, nullptr);

    // UDP only, as between two machines: no shared memory across the
    // namespaces of the test.
    DomainParticipantQos pq = PARTICIPANT_QOS_DEFAULT;
    pq.name("kestro-ros-subscriber");
    // Both steps are needed: the built-in transports, which include shared memory, are switched
    // off, and UDP is then added as the one that remains.
    pq.transport().use_builtin_transports = false;
    pq.transport().user_transports.push_back(std::make_shared<eprosima::fastdds::rtps::UDPv4TransportDescriptor>());
    // The participant keeps a pointer to this listener, so it must live until the participant is
    // deleted at the end of main.
    Discovery discovery;
    DomainParticipant* participant =
        DomainParticipantFactory::get_instance()->create_participant(domain, pq, &discovery, StatusMask::none());
    if (!participant) {
        std::fprintf(stderr, "kestro-ros-subscriber: cannot create the participant\n");
        return 1;
    }
    Subscriber* subscriber = participant->create_subscriber(SUBSCRIBER_QOS_DEFAULT);
    DataReaderQos rq = DATAREADER_QOS_DEFAULT;
    // A reliable reader does not match a best-effort writer, while a best-effort reader matches
    // either kind. The option is therefore needed when the bridge publishes with best effort.
    rq.reliability().kind = bestEffort ? BEST_EFFORT_RELIABILITY_QOS : RELIABLE_RELIABILITY_QOS;
    rq.history().kind = KEEP_LAST_HISTORY_QOS;
    // Leaves room for bursts: older samples are replaced only once the listener is a thousand
    // behind. With volatile durability, samples sent before a match are not asked for.
    rq.history().depth = 1000;
    rq.durability().kind = VOLATILE_DURABILITY_QOS;

    std::map<std::string, std::unique_ptr<ReaderBase>> readers;
    // A topic that already has a reader is skipped, and the spare object is freed without having
    // been created in DDS. This matters because several writers, or one that returns, can announce
    // the same topic.
    auto subscribe = [&](const std::string& topic, std::unique_ptr<ReaderBase> r) {
        if (readers.count(topic)) return;
        r->Create(participant, subscriber, topic, rq);
        readers[topic] = std::move(r);
    };
    // ROS 2 puts "rt/" before topic names on DDS. The transform and diagnostics topics are shared,
    // so they are subscribed to once, while the markers have a topic for each namespace.
    subscribe("rt/tf", std::make_unique<Reader<tf2_msgs::msg::TFMessage, tf2_msgs::msg::TFMessagePubSubType>>());
    if (namespaces.empty()) namespaces.push_back("kestro");
    for (const std::string& ns : namespaces)
        subscribe("rt/" + ns + "/markers",
                  std::make_unique<Reader<sensor_msgs::msg::PointCloud2, sensor_msgs::msg::PointCloud2PubSubType>>());
    subscribe("rt/diagnostics",
              std::make_unique<
                  Reader<diagnostic_msgs::msg::DiagnosticArray, diagnostic_msgs::msg::DiagnosticArrayPubSubType>>());
    // Printed once the fixed readers have been set up. Lines about writers can come before it,
    // since discovery starts with the participant.
    Emit("{\"ready\":true}");

    // Pose topics are named after bodies and cannot be known in advance, so they are recognised by
    // type and prefix: "rt/kestro/rigid_bodies/Wand" belongs to the namespace kestro. The slash
    // after the namespace keeps kestro from matching kestro2.
    auto isPose = [&](const std::pair<std::string, std::string>& w) {
        if (w.second != "geometry_msgs::msg::dds_::PoseStamped_") return false;
        for (const std::string& ns : namespaces)
            if (w.first.rfind("rt/" + ns + "/rigid_bodies/", 0) == 0) return true;
        return false;
    };
    while (!g_stop) {
        std::pair<std::string, std::string> w;
        // Empties the whole queue before sleeping, so a burst of new writers is subscribed to in
        // one round and not one every 10 ms.
        while (discovery.Next(&w)) {
            if (isPose(w))
                subscribe(w.first,
                          std::make_unique<
                              Reader<geometry_msgs::msg::PoseStamped, geometry_msgs::msg::PoseStampedPubSubType>>());
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    // Tears down from the inside out: readers and topics, then the subscriber, then the
    // participant, since DDS refuses to delete an object that still contains others. The listeners
    // are freed only after that, when main returns.
    for (auto& r : readers) r.second->Destroy(participant, subscriber);
    participant->delete_subscriber(subscriber);
    DomainParticipantFactory::get_instance()->delete_participant(participant);
    return 0;
}
