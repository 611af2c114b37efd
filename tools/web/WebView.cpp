/*
 * Turns a client session into messages for the page server and carries page commands back to the
 * host. Frames come in on the library's thread and touch only the server; descriptions, status and
 * commands belong to the main thread, whose fields have no lock. Start has to succeed before Url
 * can name the real port. After that, repeated Update calls drive the rest, sending the models
 * again when they may have changed.
 */
#include "web/WebView.h"

#include <cstring>

#include "web/ViewMessages.h"

namespace kestro_web {

namespace {

// Quiet time after which the stream counts as stopped; frames after it may
// come from a host that restarted with other models.
constexpr double kQuietSeconds = 2.0;

// Reads up to the first NUL or `length` bytes, whichever comes first, so an unterminated reply is
// not overrun. Control characters become spaces to keep the reply on one log line: "a\nb" gives "a
// b".
std::string ReplyText(const void* reply, int length) {
    if (!reply || length <= 0) return "";
    const char* p = static_cast<const char*>(reply);
    std::string s(p, strnlen(p, static_cast<size_t>(length)));
    // Without the cast, bytes from 0x80 up would be negative where char is signed, and UTF-8 text
    // would be blanked.
    for (char& c : s)
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) c = ' ';
    return s;
}

}  // namespace

bool WebView::Start(const std::string& address, int port, bool commands, std::string* error) {
    ServerOptions o;
    o.address = address;
    o.port = port;
    o.commands = commands;
    o.pageDir = FindPageDir();
    o.threeDir = KESTRO_THREE_DIR;
    if (o.pageDir.empty()) {
        *error =
            "the web view's page (index.html) is neither in web/ beside this program nor in the installed "
            "share folder; reinstall kestrolib-tools";
        return false;
    }
    address_ = address;
    commands_ = commands;
    return server_.Start(o, error);
}

std::string WebView::Url() const {
    return "http://" + address_ + ":" + std::to_string(server_.Port()) + "/";
}

void WebView::OnFrame(const sFrameOfMocapData& frame, double latency) {
    if (server_.HasViewers()) server_.PublishFrame(EncodeFrame(frame, latency));
}

void WebView::Describe(const sServerDescription& server, const sDataDescriptions* descriptions) {
    server_.PublishDescription(DescriptionJson(server, descriptions, ++descriptionSequence_, commands_));
}

void WebView::Redescribe(KestroClient& client) {
    sServerDescription server;
    std::memset(&server, 0, sizeof server);
    client.GetServerDescription(&server);
    sDataDescriptions* descriptions = nullptr;
    // On failure the pages still get the host's description, without models, and there is no list
    // to free.
    if (client.GetDataDescriptionList(&descriptions) != Result_Ok) descriptions = nullptr;
    Describe(server, descriptions);
    if (descriptions) client.FreeDescriptions(descriptions);
}

void WebView::Update(KestroClient& client, const sKestroStreamStats& health, double framesPerSecond, double latency,
                     FILE* log) {
    const bool quiet = health.secondsSinceLastFrame < 0 || health.secondsSinceLastFrame >= kQuietSeconds;
    // The second test fires only on the step from quiet to flowing: ages of 0.1, 2.5 and 0.1
    // seconds redescribe once, at the third.
    if (health.hostRestarts != hostRestarts_ || (streamQuiet_ && !quiet)) {
        hostRestarts_ = health.hostRestarts;
        Redescribe(client);
    }
    streamQuiet_ = quiet;

    const auto now = std::chrono::steady_clock::now();
    if (now - lastStatus_ >= std::chrono::seconds(1)) {
        lastStatus_ = now;
        server_.PublishStatus(StatusJson(health, framesPerSecond, latency));
    }

    for (const PageCommand& c : server_.TakeCommands()) {
        std::fprintf(log, "kestro-client: command from the page at %s: %s\n", c.peer.c_str(), c.text.c_str());
        void* reply = nullptr;
        int length = 0;
        // Waits for the host, so commands run one at a time and hold up this loop meanwhile.
        const ResultCode rc = client.SendMessageAndWait(c.text.c_str(), &reply, &length);
        const bool ok = rc == Result_Ok;
        const std::string text =
            ok ? ReplyText(reply, length) : "no answer from the host (result " + std::to_string(rc) + ")";
        std::fprintf(log, "kestro-client:   %s\n", (ok ? "reply: " + text : text).c_str());
        std::fflush(log);
        server_.Reply(c.viewer, ReplyJson(c.text, ok, text));
    }
}

}  // namespace kestro_web
