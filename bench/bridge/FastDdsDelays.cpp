/*
 * Measures sample delays with a Fast DDS participant confined to loopback. Start sets up the
 * participant, subscriber and message type that Watch then relies on; Watch adds one topic with
 * its own reader and listener. Fast DDS calls the listeners on its own threads, so the recording
 * flag and the delays sit behind a mutex in each of them. Record reaches only the topics already
 * watched, so it comes after Watch.
 */
#include "FastDdsDelays.h"

#include <fastdds/rtps/transport/UDPv4TransportDescriptor.h>
#include <time.h>
#include <fastdds/dds/domain/DomainParticipant.hpp>
#include <fastdds/dds/domain/DomainParticipantFactory.hpp>
#include <fastdds/dds/subscriber/DataReader.hpp>
#include <fastdds/dds/subscriber/DataReaderListener.hpp>
#include <fastdds/dds/subscriber/SampleInfo.hpp>
#include <fastdds/dds/subscriber/Subscriber.hpp>
#include <fastdds/dds/subscriber/qos/DataReaderQos.hpp>
#include <fastdds/dds/topic/TypeSupport.hpp>

#include <map>
#include <mutex>

#include "geometry_msgs/msg/PoseStampedPubSubTypes.h"

namespace fdds = eprosima::fastdds::dds;

namespace {

int64_t RealtimeNs() {
    timespec ts;
    clock_gettime(CLOCK_REALTIME, &ts);
    return static_cast<int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

class Reader : public fdds::DataReaderListener {
public:
    void on_data_available(fdds::DataReader* reader) override {
        geometry_msgs::msg::PoseStamped m;
        fdds::SampleInfo info;
        // One callback can stand for several waiting samples, so the loop takes them until none is
        // left.
        while (reader->take_next_sample(&m, &info) == ReturnCode_t::RETCODE_OK) {
            // Such a sample tells of a change of state, such as a writer leaving, and has no stamp
            // to read.
            if (!info.valid_data) continue;
            // Widened before multiplying: 3 s is already 3000000000 ns, past the range of a 32-bit
            // int.
            const int64_t stamp =
                static_cast<int64_t>(m.header().stamp().sec()) * 1000000000 + m.header().stamp().nanosec();
            // Subtracted as integers, since a double cannot hold present-day epoch nanoseconds
            // exactly; 250000 ns becomes 0.00025 s. The clock is read before the lock, so waiting
            // for the mutex adds nothing to the delay.
            const double delay = static_cast<double>(RealtimeNs() - stamp) * 1e-9;
            std::lock_guard<std::mutex> lock(delaysMutex_);
            if (recording_) delays_.push_back(delay);
        }
    }
    void Record(bool on) {
        std::lock_guard<std::mutex> lock(delaysMutex_);
        // Delays already kept stay, so a second recording appends to the first.
        recording_ = on;
    }
    std::vector<double> Delays() {
        std::lock_guard<std::mutex> lock(delaysMutex_);
        return delays_;
    }
    fdds::Topic* topic = nullptr;
    fdds::DataReader* reader = nullptr;

private:
    std::mutex delaysMutex_;  // guards both below
    std::vector<double> delays_;
    bool recording_ = false;
};

class Subscriber : public FastDdsDelays {
public:
    bool Start(int domain) {
        // UDP on loopback alone; discovery by unicast to 127.0.0.1.
        fdds::DomainParticipantQos q = fdds::PARTICIPANT_QOS_DEFAULT;
        auto udp = std::make_shared<eprosima::fastdds::rtps::UDPv4TransportDescriptor>();
        udp->interfaceWhiteList.push_back("127.0.0.1");
        // Otherwise the built-in transports would run beside the loopback one.
        q.transport().use_builtin_transports = false;
        q.transport().user_transports.push_back(udp);
        eprosima::fastrtps::rtps::Locator_t peer;
        eprosima::fastrtps::rtps::IPLocator::setIPv4(peer, 127, 0, 0, 1);
        q.wire_protocol().builtin.initialPeersList.push_back(peer);
        participant_ = fdds::DomainParticipantFactory::get_instance()->create_participant(domain, q);
        if (!participant_) return false;
        subscriber_ = participant_->create_subscriber(fdds::SUBSCRIBER_QOS_DEFAULT);
        fdds::TypeSupport type(new geometry_msgs::msg::PoseStampedPubSubType());
        type.register_type(participant_);
        typeName_ = type.get_type_name();
        return subscriber_ != nullptr;
    }
    bool Watch(const std::string& ddsTopic) override {
        auto r = std::make_unique<Reader>();
        r->topic = participant_->create_topic(ddsTopic, typeName_, fdds::TOPIC_QOS_DEFAULT);
        if (!r->topic) return false;
        fdds::DataReaderQos rq = fdds::DATAREADER_QOS_DEFAULT;
        rq.reliability().kind = fdds::RELIABLE_RELIABILITY_QOS;
        rq.history().kind = fdds::KEEP_LAST_HISTORY_QOS;
        rq.history().depth = 100;
        r->reader = subscriber_->create_datareader(r->topic, rq, r.get());
        const bool ok = r->reader != nullptr;
        // Stored even when the reader failed, so that the destructor still deletes the topic. The
        // move leaves the Reader at the same address, which Fast DDS holds as the listener.
        readers_[ddsTopic] = std::move(r);
        return ok;
    }
    void Record(bool on) override {
        for (auto& r : readers_) r.second->Record(on);
    }
    std::vector<double> Delays(const std::string& ddsTopic) override {
        auto it = readers_.find(ddsTopic);
        // An unwatched topic gives an empty list and adds no entry to the map.
        return it == readers_.end() ? std::vector<double>() : it->second->Delays();
    }
    // Children go before parents, since Fast DDS refuses to delete an entity that still contains
    // others. The listeners are freed after this body, once no reader can call them.
    ~Subscriber() override {
        for (auto& r : readers_) {
            if (r.second->reader) subscriber_->delete_datareader(r.second->reader);
            if (r.second->topic) participant_->delete_topic(r.second->topic);
        }
        if (subscriber_) participant_->delete_subscriber(subscriber_);
        if (participant_) fdds::DomainParticipantFactory::get_instance()->delete_participant(participant_);
    }

private:
    fdds::DomainParticipant* participant_ = nullptr;
    fdds::Subscriber* subscriber_ = nullptr;
    std::string typeName_;
    std::map<std::string, std::unique_ptr<Reader>> readers_;
};

}  // namespace

std::unique_ptr<FastDdsDelays> FastDdsDelays::Start(int domain) {
    auto d = std::make_unique<Subscriber>();
    // On failure the destructor releases whatever was created so far.
    if (!d->Start(domain)) return nullptr;
    return d;
}
