// Command line of kestro-bridge.
#pragma once

#include <string>

#include "CommandLine.h"
#include "Dds.h"
#include "Messages.h"

namespace kestro_bridge {

struct BridgeOptions : kestro_tools::ConnectionOptions {
    std::string ns = "kestro";
    MessageSettings messages;
    WriterQos qos;              // every topic but /tf
    int tfDepth = 100;          // /tf keeps more: one message carries every frame's transforms
    int domain = 0;             // --domain, else ROS_DOMAIN_ID, else 0
    double stallSeconds = 2.0;  // quiet time before the bridge says so and reconnects
    bool list = false;
    bool help = false;
    bool version = false;
};

// Parses argv into `out`; `rosDomainId` is the ROS_DOMAIN_ID variable (null
// when unset). False with a one-line reason in `error` on a bad command line.
bool ParseBridgeOptions(int argc, char** argv, const char* rosDomainId, BridgeOptions* out, std::string* error);

const char* BridgeUsage();

}  // namespace kestro_bridge
