#include "web/WebServer.h"

#include <civetweb.h>
#include <unistd.h>

#include <atomic>
#include <climits>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>
#include <thread>

#include "web/ViewMessages.h"

namespace kestro_web {

namespace {

// One file of the page, held in memory: nothing is read from disk once the
// server runs, so no request can name a file outside this table.
struct PageFile {
    std::string contentType;
    std::string body;
};

struct FileSource {
    const char* url;
    bool three;        // in three.js's folder, else in the page's
    const char* path;  // relative to that folder
    const char* contentType;
};

const FileSource kFiles[] = {
    {"/", false, "index.html", "text/html; charset=utf-8"},
    {"/index.html", false, "index.html", "text/html; charset=utf-8"},
    {"/view.js", false, "view.js", "text/javascript; charset=utf-8"},
    {"/view.css", false, "view.css", "text/css; charset=utf-8"},
    {"/three/three.min.js", true, "build/three.min.js", "text/javascript; charset=utf-8"},
    {"/three/OrbitControls.js", true, "examples/js/controls/OrbitControls.js", "text/javascript; charset=utf-8"},
};

// Text commands longer than this are refused; a host command is a short line.
constexpr size_t kMaxCommandLength = 256;
constexpr size_t kMaxPendingCommands = 8;
constexpr size_t kMaxPendingReplies = 8;

bool ReadWholeFile(const std::string& path, std::string* out) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return false;
    std::ostringstream s;
    s << in.rdbuf();
    *out = s.str();
    return static_cast<bool>(in) || in.eof();
}

const char* Header(const mg_request_info* ri, const char* name) {
    for (int i = 0; i < ri->num_headers; ++i)
        if (strcasecmp(ri->http_headers[i].name, name) == 0) return ri->http_headers[i].value;
    return nullptr;
}

}  // namespace

// One connected page. `conn` and `id` are set before the sender starts and
// never change; everything else is guarded by Impl::stateMutex.
struct Viewer {
    uint64_t id = 0;
    mg_connection* conn = nullptr;
    std::string peer;
    bool ready = false;  // the page has asked for the next frame
    uint64_t frameSent = 0, descriptionSent = 0, statusSent = 0;
    std::deque<std::string> replies;
    bool closing = false;
    std::thread sender;
};

struct WebServer::Impl {
    ServerOptions options;
    std::map<std::string, PageFile> files;
    mg_context* ctx = nullptr;
    int port = 0;
    std::atomic<int> viewerCount{0};
    std::atomic<uint64_t> framesSent{0};

    std::mutex stateMutex;  // guards everything below
    std::condition_variable changed;
    std::shared_ptr<const std::string> frame, description, status;
    uint64_t frameSeq = 0, descriptionSeq = 0, statusSeq = 0;
    std::map<uint64_t, Viewer*> viewers;
    uint64_t nextViewerId = 1;
    std::deque<PageCommand> commands;

    bool LoadFiles(std::string* error);
    int ServeFile(mg_connection* conn);
    int AcceptSocket(const mg_connection* conn);
    void SocketReady(mg_connection* conn);
    int SocketData(mg_connection* conn, int bits, const char* data, size_t length);
    void SocketClosed(const mg_connection* conn);
    void Send(Viewer* v);
    // Makes `message` the newest of its kind (`slot` and `sequence` are
    // members guarded by stateMutex) and wakes the senders.
    void Publish(std::shared_ptr<const std::string>* slot, uint64_t* sequence, std::string message);
    void QueueReply(Viewer* v, std::string message);  // stateMutex held
    bool Pending(const Viewer& v) const;              // stateMutex held
};

bool WebServer::Impl::LoadFiles(std::string* error) {
    for (const FileSource& f : kFiles) {
        const std::string path = (f.three ? options.threeDir : options.pageDir) + "/" + f.path;
        PageFile file;
        file.contentType = f.contentType;
        if (!ReadWholeFile(path, &file.body)) {
            *error = "cannot read " + path +
                     (f.three ? " (three.js; Debian: libjs-three)" : " (the page of the web view; is it installed?)");
            return false;
        }
        files[f.url] = std::move(file);
    }
    return true;
}

int WebServer::Impl::ServeFile(mg_connection* conn) {
    const mg_request_info* ri = mg_get_request_info(conn);
    const std::string method = ri->request_method ? ri->request_method : "";
    if (method != "GET" && method != "HEAD") {
        mg_send_http_error(conn, 405, "only GET and HEAD");
        return 405;
    }
    // Only the exact names of the table, as they came in the request (the
    // server decodes nothing): a path with "..", "%" or any other spelling of
    // a name is not found.
    const char* raw = ri->local_uri_raw ? ri->local_uri_raw : ri->request_uri;
    auto it = raw && ri->local_uri && std::strcmp(raw, ri->local_uri) == 0 ? files.find(raw) : files.end();
    if (it == files.end()) {
        mg_send_http_error(conn, 404, "not found");
        return 404;
    }
    const PageFile& f = it->second;
    mg_response_header_start(conn, 200);
    mg_response_header_add(conn, "Content-Type", f.contentType.c_str(), -1);
    mg_response_header_add(conn, "Content-Length", std::to_string(f.body.size()).c_str(), -1);
    mg_response_header_add(conn, "Cache-Control", "no-cache", -1);
    mg_response_header_add(conn, "X-Content-Type-Options", "nosniff", -1);
    mg_response_header_add(conn, "Content-Security-Policy",
                           "default-src 'self'; connect-src 'self'; img-src 'self' data:; frame-ancestors 'none'", -1);
    mg_response_header_add(conn, "Referrer-Policy", "no-referrer", -1);
    mg_response_header_send(conn);
    if (method == "GET") mg_write(conn, f.body.data(), f.body.size());
    return 200;
}

int WebServer::Impl::AcceptSocket(const mg_connection* conn) {
    const mg_request_info* ri = mg_get_request_info(conn);
    if (!ri->local_uri || std::strcmp(ri->local_uri, "/ws") != 0) return 1;
    if (!ri->acceptedWebSocketSubprotocol || std::strcmp(ri->acceptedWebSocketSubprotocol, kProtocol) != 0) return 1;
    // A page of another site, opened in the same browser, must not watch or
    // send commands: a browser names the page's origin, which must be ours.
    const char* origin = Header(ri, "Origin");
    const char* host = Header(ri, "Host");
    if (origin && (!host || std::string(origin) != std::string("http://") + host)) return 1;
    if (viewerCount.load() >= kMaxViewers) return 1;
    return 0;
}

void WebServer::Impl::SocketReady(mg_connection* conn) {
    auto* v = new Viewer;
    v->conn = conn;
    v->peer = mg_get_request_info(conn)->remote_addr;
    {
        std::lock_guard<std::mutex> lock(stateMutex);
        v->id = nextViewerId++;
        viewers[v->id] = v;
    }
    mg_set_user_connection_data(conn, v);
    // AcceptSocket's check races with other handshakes; this count is exact.
    // A page over the limit gets no sender and is told to come back later
    // (1013); SocketData closes the connection at its first word.
    if (++viewerCount > kMaxViewers) {
        mg_websocket_write(conn, MG_WEBSOCKET_OPCODE_CONNECTION_CLOSE, "\x03\xf5", 2);
        return;
    }
    try {
        v->sender = std::thread([this, v] { Send(v); });
    } catch (const std::system_error&) {
        // No sender: as above.
    }
}

int WebServer::Impl::SocketData(mg_connection* conn, int bits, const char* data, size_t length) {
    auto* v = static_cast<Viewer*>(mg_get_user_connection_data(conn));
    const int opcode = bits & 0x0f;
    if (opcode == MG_WEBSOCKET_OPCODE_CONNECTION_CLOSE || !v || !v->sender.joinable()) return 0;
    if (opcode == MG_WEBSOCKET_OPCODE_PING || opcode == MG_WEBSOCKET_OPCODE_PONG) return 1;
    const bool whole = (bits & 0x80) != 0;
    const std::string text(data, length);
    if (opcode == MG_WEBSOCKET_OPCODE_TEXT && whole && text == "ready") {
        {
            std::lock_guard<std::mutex> lock(stateMutex);
            v->ready = true;
        }
        changed.notify_all();
        return 1;
    }
    if (opcode == MG_WEBSOCKET_OPCODE_TEXT && whole && text.rfind("command ", 0) == 0) {
        const std::string command = text.substr(8);
        bool printable = !command.empty() && command.size() <= kMaxCommandLength;
        for (unsigned char c : command) printable = printable && c >= 0x20 && c < 0x7f;
        std::lock_guard<std::mutex> lock(stateMutex);
        if (!options.commands) {
            QueueReply(v, ReplyJson(command, false,
                                    "this kestro-client takes no commands from the page; start it with "
                                    "--web-commands to allow them"));
        } else if (!printable) {
            QueueReply(v, ReplyJson("", false, "a command is one line of printable text, at most 256 characters"));
        } else if (commands.size() >= kMaxPendingCommands) {
            QueueReply(v, ReplyJson(command, false, "too many commands waiting; try again"));
        } else {
            commands.push_back(PageCommand{v->id, v->peer, command});
        }
        return 1;
    }
    // Not a message of this protocol: binary, split into fragments, or
    // unknown text. Close with 1003 (cannot accept) or 1008 (policy).
    const bool textual = opcode == MG_WEBSOCKET_OPCODE_TEXT && whole;
    mg_websocket_write(conn, MG_WEBSOCKET_OPCODE_CONNECTION_CLOSE, textual ? "\x03\xf0" : "\x03\xeb", 2);
    return 0;
}

void WebServer::Impl::SocketClosed(const mg_connection* conn) {
    auto* v = static_cast<Viewer*>(mg_get_user_connection_data(conn));
    if (!v) return;
    {
        std::lock_guard<std::mutex> lock(stateMutex);
        v->closing = true;
        viewers.erase(v->id);
    }
    changed.notify_all();
    if (v->sender.joinable()) v->sender.join();
    --viewerCount;
    delete v;
}

bool WebServer::Impl::Pending(const Viewer& v) const {
    return (description && v.descriptionSent != descriptionSeq) || !v.replies.empty() ||
           (status && v.statusSent != statusSeq) || (v.ready && frame && v.frameSent != frameSeq);
}

void WebServer::Impl::QueueReply(Viewer* v, std::string message) {
    if (v->replies.size() >= kMaxPendingReplies) v->replies.pop_front();
    v->replies.push_back(std::move(message));
    changed.notify_all();
}

// The sender of one page: the description first, then replies and status,
// then the newest frame whenever the page is ready for one.
void WebServer::Impl::Send(Viewer* v) {
    std::unique_lock<std::mutex> lock(stateMutex);
    for (;;) {
        changed.wait(lock, [&] { return v->closing || Pending(*v); });
        if (v->closing) return;
        std::shared_ptr<const std::string> message;
        int opcode = MG_WEBSOCKET_OPCODE_TEXT;
        bool isFrame = false;
        if (description && v->descriptionSent != descriptionSeq) {
            message = description;
            v->descriptionSent = descriptionSeq;
        } else if (!v->replies.empty()) {
            message = std::make_shared<const std::string>(std::move(v->replies.front()));
            v->replies.pop_front();
        } else if (status && v->statusSent != statusSeq) {
            message = status;
            v->statusSent = statusSeq;
        } else {
            message = frame;
            v->frameSent = frameSeq;
            v->ready = false;
            opcode = MG_WEBSOCKET_OPCODE_BINARY;
            isFrame = true;
        }
        lock.unlock();
        const int written = mg_websocket_write(v->conn, opcode, message->data(), message->size());
        if (isFrame && written > 0) ++framesSent;
        lock.lock();
        if (written <= 0) {
            // The page stopped reading (the write timed out) or went away: a
            // message may be cut, so nothing more goes to it. Its reading
            // side ends the connection.
            v->ready = false;
            changed.wait(lock, [&] { return v->closing; });
            return;
        }
    }
}

namespace {

int OnHttp(mg_connection* conn, void* impl) {
    return static_cast<WebServer::Impl*>(impl)->ServeFile(conn);
}
int OnSocketConnect(const mg_connection* conn, void* impl) {
    return static_cast<WebServer::Impl*>(impl)->AcceptSocket(conn);
}
void OnSocketReady(mg_connection* conn, void* impl) {
    static_cast<WebServer::Impl*>(impl)->SocketReady(conn);
}
int OnSocketData(mg_connection* conn, int bits, char* data, size_t length, void* impl) {
    return static_cast<WebServer::Impl*>(impl)->SocketData(conn, bits, data, length);
}
void OnSocketClose(const mg_connection* conn, void* impl) {
    static_cast<WebServer::Impl*>(impl)->SocketClosed(conn);
}
// The server library's own messages (a refused request, a failed write) are
// about single connections; the program reports what matters itself.
int OnLog(const mg_connection*, const char*) {
    return 1;
}

}  // namespace

WebServer::WebServer() : impl_(std::make_unique<Impl>()) {}

WebServer::~WebServer() {
    Stop();
}

bool WebServer::Start(const ServerOptions& options, std::string* error) {
    Stop();
    impl_ = std::make_unique<Impl>();
    impl_->options = options;
    if (!impl_->LoadFiles(error)) return false;

    const std::string listen = options.address + ":" + std::to_string(options.port);
    const std::string threads = std::to_string(kMaxViewers + 8);  // one per page, some for files
    const char* config[] = {"listening_ports", listen.c_str(), "num_threads", threads.c_str(),
                            // Bounds every write, so a page that stops reading
                            // holds its sender for this long at most.
                            "request_timeout_ms", "3000",
                            // A silent page is pinged after this; one that never
                            // answers is closed.
                            "websocket_timeout_ms", "2000", "enable_websocket_ping_pong", "yes", "enable_keep_alive",
                            "no",
                            // Names as sent: an encoded name matches no file.
                            "decode_url", "no",
                            // A frame goes out as soon as the page asks, not
                            // after the page's delayed acknowledgement.
                            "tcp_nodelay", "1", nullptr};
    mg_callbacks callbacks;
    std::memset(&callbacks, 0, sizeof callbacks);
    callbacks.log_message = OnLog;
    mg_init_data init;
    init.callbacks = &callbacks;
    init.user_data = impl_.get();
    init.configuration_options = config;
    char text[256] = "";
    unsigned code = 0;
    mg_error_data failure;
    failure.code = &code;
    failure.text = text;
    failure.text_buffer_size = sizeof text;
    mg_init_library(0);
    impl_->ctx = mg_start2(&init, &failure);
    if (!impl_->ctx) {
        mg_exit_library();
        *error = "cannot serve the web view on " + listen + ": " + (text[0] ? text : "the server did not start") +
                 " (is the port taken? choose another with --web ADDR:PORT)";
        return false;
    }
    mg_server_port ports[4];
    std::memset(ports, 0, sizeof ports);
    const int n = mg_get_server_ports(impl_->ctx, 4, ports);
    impl_->port = n > 0 ? ports[0].port : options.port;

    static const char* protocols[] = {kProtocol};
    static mg_websocket_subprotocols subprotocols = {1, protocols};
    mg_set_websocket_handler_with_subprotocols(impl_->ctx, "/ws", &subprotocols, OnSocketConnect, OnSocketReady,
                                               OnSocketData, OnSocketClose, impl_.get());
    mg_set_request_handler(impl_->ctx, "/", OnHttp, impl_.get());
    return true;
}

void WebServer::Stop() {
    if (!impl_ || !impl_->ctx) return;
    // Closes every connection; each close joins its page's sender.
    mg_stop(impl_->ctx);
    impl_->ctx = nullptr;
    mg_exit_library();
}

int WebServer::Port() const {
    return impl_->port;
}

bool WebServer::HasViewers() const {
    return impl_->viewerCount.load() > 0;
}

int WebServer::Viewers() const {
    return impl_->viewerCount.load();
}

uint64_t WebServer::FramesSent() const {
    return impl_->framesSent.load();
}

void WebServer::Impl::Publish(std::shared_ptr<const std::string>* slot, uint64_t* sequence, std::string message) {
    auto m = std::make_shared<const std::string>(std::move(message));
    {
        std::lock_guard<std::mutex> lock(stateMutex);
        *slot = std::move(m);
        ++*sequence;
    }
    changed.notify_all();
}

void WebServer::PublishFrame(std::string message) {
    impl_->Publish(&impl_->frame, &impl_->frameSeq, std::move(message));
}

void WebServer::PublishDescription(std::string message) {
    impl_->Publish(&impl_->description, &impl_->descriptionSeq, std::move(message));
}

void WebServer::PublishStatus(std::string message) {
    impl_->Publish(&impl_->status, &impl_->statusSeq, std::move(message));
}

std::vector<PageCommand> WebServer::TakeCommands() {
    std::lock_guard<std::mutex> lock(impl_->stateMutex);
    std::vector<PageCommand> out(impl_->commands.begin(), impl_->commands.end());
    impl_->commands.clear();
    return out;
}

void WebServer::Reply(uint64_t viewer, std::string message) {
    std::lock_guard<std::mutex> lock(impl_->stateMutex);
    auto it = impl_->viewers.find(viewer);
    if (it != impl_->viewers.end()) impl_->QueueReply(it->second, std::move(message));
}

std::string FindPageDir() {
    char exe[PATH_MAX];
    const ssize_t n = readlink("/proc/self/exe", exe, sizeof exe - 1);
    if (n <= 0) return "";
    exe[n] = '\0';
    std::string dir(exe);
    dir.resize(dir.rfind('/'));
    for (const std::string& candidate : {dir + "/web", dir + "/" + KESTRO_WEB_SHARE_FROM_BIN}) {
        std::ifstream probe(candidate + "/index.html");
        if (probe) return candidate;
    }
    return "";
}

}  // namespace kestro_web
