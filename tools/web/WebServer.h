// The browser view's HTTP and WebSocket server (CivetWeb): serves the page's
// own files from memory and streams messages to every page that connects.
//
// Flow: each page holds at most one frame in flight. It says "ready" when it
// has drawn the last one; its sender thread then writes the newest frame
// published since (older ones are skipped, never queued). A slow page or
// network gets fewer frames; a page that stops reading blocks only its own
// sender, and only until the write time-out, after which it gets nothing
// more. Publishing never waits on a connection.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace kestro_web {

struct ServerOptions {
    std::string address = "127.0.0.1";
    int port = 0;           // 0: the system picks a free port (see Port())
    bool commands = false;  // whether text commands from pages are taken
    std::string pageDir;    // folder of index.html, view.js and view.css
    std::string threeDir;   // folder of three.js (libjs-three)
};

// A text command that a page sent, for the program to carry out.
struct PageCommand {
    uint64_t viewer = 0;  // for Reply
    std::string peer;     // the page's address
    std::string text;
};

class WebServer {
public:
    // Pages served at once; more are refused until one leaves.
    static constexpr int kMaxViewers = 32;

    WebServer();
    ~WebServer();  // Stop()
    WebServer(const WebServer&) = delete;
    WebServer& operator=(const WebServer&) = delete;

    // Reads the page's files and starts listening. False with the reason in
    // `error` (a file missing, the address taken); nothing is left running.
    bool Start(const ServerOptions& options, std::string* error);
    // Closes every connection and joins every thread the server started.
    void Stop();
    int Port() const;

    // Any thread, at any time while started.
    bool HasViewers() const;
    int Viewers() const;
    uint64_t FramesSent() const;
    void PublishFrame(std::string message);        // binary
    void PublishDescription(std::string message);  // text; every page gets the latest
    void PublishStatus(std::string message);       // text; every page gets the latest
    // Commands received since the last call (only with options.commands).
    std::vector<PageCommand> TakeCommands();
    // A text message for one page; dropped if it has gone.
    void Reply(uint64_t viewer, std::string message);

    struct Impl;  // public for the C callbacks of the server library

private:
    std::unique_ptr<Impl> impl_;
};

// The folder of the page's files: "web" beside the running program (a build
// tree), else the installed share folder relative to it. Empty when neither
// holds index.html.
std::string FindPageDir();

}  // namespace kestro_web
