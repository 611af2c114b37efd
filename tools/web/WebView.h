// The browser view of one client session: frames from the library's thread,
// descriptions, status and page commands from the program's main thread.
#pragma once

#include <chrono>
#include <cstdio>
#include <string>

#include "KestroLib.h"
#include "web/WebServer.h"

namespace kestro_web {

class WebView {
public:
    // Finds the page's files and starts serving. False with the reason in `error`.
    bool Start(const std::string& address, int port, bool commands, std::string* error);
    void Stop() { server_.Stop(); }
    // The address to open, e.g. http://127.0.0.1:8080/.
    std::string Url() const;
    const WebServer& Server() const { return server_; }

    // The library's receiving thread: the frame becomes the newest one, when
    // a page is there to see it. Cheap: one encoding, no waiting.
    void OnFrame(const sFrameOfMocapData& frame, double latency);

    // Main thread: the host and its models, sent to every page now and to
    // each page that connects later.
    void Describe(const sServerDescription& server, const sDataDescriptions* descriptions);

    // Main thread, about every loop: status once a second; the descriptions
    // again after a host restart or when the stream returns; page commands
    // sent to the host, each shown on `log` with its reply.
    void Update(KestroClient& client, const sKestroStreamStats& health, double framesPerSecond, double latency,
                FILE* log);

private:
    void Redescribe(KestroClient& client);

    WebServer server_;
    std::string address_;
    bool commands_ = false;
    unsigned descriptionSequence_ = 0;
    uint64_t hostRestarts_ = 0;
    bool streamQuiet_ = false;
    std::chrono::steady_clock::time_point lastStatus_{};
};

}  // namespace kestro_web
