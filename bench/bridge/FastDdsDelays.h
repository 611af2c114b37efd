// A Fast DDS subscriber on the loopback interface alone that notes, for each
// PoseStamped topic it watches, how late each sample arrives: this machine's
// real-time clock at arrival less the sample's header stamp. Kept apart from
// the bridge's sources: both DDS's generated headers have the same names.
#pragma once

#include <memory>
#include <string>
#include <vector>

class FastDdsDelays {
public:
    virtual ~FastDdsDelays() = default;
    // Null when Fast DDS did not start.
    static std::unique_ptr<FastDdsDelays> Start(int domain);
    virtual bool Watch(const std::string& ddsTopic) = 0;
    // Delays are kept only while recording.
    virtual void Record(bool on) = 0;
    virtual std::vector<double> Delays(const std::string& ddsTopic) = 0;
};
