// Command line of kestro-client.
#pragma once

#include <cstdint>
#include <string>

#include "CommandLine.h"
#include "KestroLib.h"
#include "Recorder.h"

namespace kestro_client {

enum class Every { Second, Frame };

// The host connection and --log-level are the shared options of every program.
struct Options : kestro_tools::ConnectionOptions {
    KestroEulerOrder euler = EulerOrder_XYZs;
    std::string eulerName = "XYZs";
    Every every = Every::Second;
    bool plain = false;  // plain lines even on a terminal
    bool json = false;
    std::string recordPath;
    kestro::record::Format recordFormat = kestro::record::Format::Csv;  // by the extension or --record-format
    std::string capturePath;                                            // pcap file of every datagram received
    long frames = 0;                                                    // 0: no limit
    double seconds = 0;                                                 // 0: no limit
    double stallSeconds = 2.0;                                          // quiet time before the "why no data?" report
    std::string webAddress;    // --web: the browser view's address; empty: none
    int webPort = 0;           // 0: a free port
    bool webCommands = false;  // text commands from the page reach the host
    bool help = false;
    bool version = false;
};

// Parses argv into `out`. False with a one-line reason in `error` on a bad
// command line; the caller prints it with a pointer to --help.
bool ParseOptions(int argc, char** argv, Options* out, std::string* error);

// "XYZs", "zyxr", ...: the 24 orders by their axis letters and frame suffix.
bool ParseEulerOrder(const std::string& text, KestroEulerOrder* out);

const char* UsageText();

}  // namespace kestro_client
