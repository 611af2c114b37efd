// KestroClient: one engine behind one pointer. Its only decision of its own is
// which transport the engine serves; everything else forwards.
#include <atomic>
#include <cstdint>
#include <cstring>
#include <mutex>

#include "KestroLib.h"
#include "api/EngineThreads.h"
#include "api/StreamArguments.h"
#include "client/ClientCore.h"
#include "client/UnicastClientCore.h"
#include "log/Log.h"

namespace {

using LegacyMessageCallback = void (*)(int level, char* message);

// The older message callback takes (int, char*). Calling it through the log
// callback's (Verbosity, const char*) type would be undefined, so the log path
// gets this trampoline and the user's pointer lives here. Process-wide, like
// the log callback itself.
std::atomic<LegacyMessageCallback> gLegacyMessageCallback{nullptr};

void LegacyMessageTrampoline(Verbosity level, const char* message) {
    LegacyMessageCallback callback = gLegacyMessageCallback.load();
    // The text lives in the logger's writable stack buffer, so handing it on
    // as char* is sound even if the callback writes to it.
    if (callback) callback(static_cast<int>(level), const_cast<char*>(message));
}

ClientCore* NewEngine(bool unicast) {
    if (unicast) return new UnicastClientCore();
    return new ClientCore();
}

}  // namespace

KestroClient::KestroClient() : core(NewEngine(false)) {}

KestroClient::KestroClient(int type) : core(NewEngine(type != 0)) {}

KestroClient::~KestroClient() {
    // Exit is virtual, so a unicast engine stops its keep-alive thread too
    // before any of its memory goes away. It wakes a WaitForFrame under way
    // and returns once that call has left.
    core->Exit();
    delete core;
}

ResultCode KestroClient::Connect(const sKestroClientConnectParams& params) {
    if (kestro::RefusedOnEngineThread(core, "KestroClient::Connect")) return Result_BadState;
    // C callers may store any 32-bit value in the field. Loading a value the
    // enumeration cannot hold is undefined in C++, so the raw word is read.
    static_assert(sizeof(params.connectionType) == sizeof(int32_t), "ConnectionType is a 32-bit enumeration");
    int32_t type;
    std::memcpy(&type, &params.connectionType, sizeof(type));
    const bool wantUnicast = type == ConnectionType_Unicast;
    const bool haveUnicast = !core->Internal_IsMulticast();
    if (wantUnicast != haveUnicast) {
        KLOG_INFO("KestroClient::Connect: Switching client to %s based on sKestroClientConnectParams::connectionType.",
                  wantUnicast ? "unicast" : "multicast");
        // Made first: if allocation fails, the client keeps its old engine.
        ClientCore* next = NewEngine(wantUnicast);
        KestroFrameCallback callback = nullptr;
        void* context = nullptr;
        core->GetUserFrameReceivedCallback(&callback, &context);
        next->SetUserFrameReceivedCallback(callback, context);
        KestroPacketTap tap = nullptr;
        void* tapContext = nullptr;
        core->GetPacketTap(&tap, &tapContext);
        next->SetPacketTap(tap, tapContext);
        core->Exit();
        delete core;
        core = next;
    }
    return core->Initialize(params.localAddress, params.serverAddress, params.serverCommandPort, params.serverDataPort,
                            params.multicastAddress);
}

ResultCode KestroClient::Disconnect() {
    if (kestro::RefusedOnEngineThread(core, "KestroClient::Disconnect")) return Result_BadState;
    return core->Exit();
}

ResultCode KestroClient::Initialize(const char* localAddress, const char* serverAddress, int commandPort,
                                    int dataPort) {
    sKestroClientConnectParams params{};
    // The current transport, so that this older form never switches engines.
    params.connectionType = core->Internal_IsMulticast() ? ConnectionType_Multicast : ConnectionType_Unicast;
    // Cut to 16 bits: 0 still selects the default port, -1 becomes 65535.
    params.serverCommandPort = static_cast<uint16_t>(commandPort);
    params.serverDataPort = static_cast<uint16_t>(dataPort);
    params.serverAddress = serverAddress;
    params.localAddress = localAddress;
    params.multicastAddress = nullptr;
    return Connect(params);
}

ResultCode KestroClient::SetFrameReceivedCallback(KestroFrameCallback callback, void* context) {
    core->SetUserFrameReceivedCallback(callback, context);
    return Result_Ok;
}

ResultCode KestroClient::SetPacketTap(KestroPacketTap tap, void* context) {
    return core->SetPacketTap(tap, context);
}

ResultCode KestroClient::SetMessageCallback(void (*callback)(int level, char* message)) {
    // Store the user's pointer before the trampoline can see it; a later
    // Kestro_SetLogCallback simply replaces the trampoline, so whichever
    // setter ran last decides.
    gLegacyMessageCallback.store(callback);
    return KestroHelper::SetErrorMsgHandlerFunc(callback ? LegacyMessageTrampoline : nullptr);
}

void KestroClient::SetVerbosityLevel(int /*level*/) {
    KLOG_WARNING(
        "KestroClient::SetVerbosityLevel is no longer supported; implement filtering logic in your log callback "
        "handler instead.");
}

ResultCode KestroClient::GetServerDescription(sServerDescription* description) {
    return core->GetServerDescription(description);
}

ResultCode KestroClient::GetDataDescriptionList(sDataDescriptions** descriptions) {
    return core->GetDataDescriptionList(descriptions);
}

int KestroClient::GetDataDescriptions(sDataDescriptions** descriptions) {
    // The count is read only from a list that actually arrived. Without an
    // out pointer the caller wants the count alone, so the list is released.
    sDataDescriptions* list = nullptr;
    if (core->GetDataDescriptionList(&list) != Result_Ok) list = nullptr;
    const int count = list ? list->descriptionCount : 0;
    if (descriptions)
        *descriptions = list;
    else
        KestroHelper::FreeDescriptions(list);
    return count;
}

ResultCode KestroClient::SendMessageAndWait(const char* command, void** reply, int* replyLength) {
    return core->Request(command, 10, 20, reply, replyLength, false);
}

ResultCode KestroClient::SendMessageAndWait(const char* command, int attempts, int timeoutMs, void** reply,
                                            int* replyLength) {
    return core->Request(command, attempts, timeoutMs, reply, replyLength, false);
}

sFrameOfMocapData* KestroClient::GetLastFrameOfData() {
    return core->RequestFrame();
}

double KestroClient::SecondsSinceHostTimestamp(uint64_t hostTimestamp) const {
    return core->SecondsSinceHostTimestamp(hostTimestamp);
}

ResultCode KestroClient::GetStreamStats(sKestroStreamStats* stats) const {
    if (!kestro::StreamStatsArgumentValid("KestroClient::GetStreamStats", stats)) return Result_BadArgument;
    sKestroStreamStats all;
    std::memset(&all, 0, sizeof(all));
    core->ReadStreamStats(&all);
    kestro::CopyStreamStats(all, stats);
    return Result_Ok;
}

ResultCode KestroClient::WaitForFrame(sFrameOfMocapData* frame, int timeoutMs) {
    if (!kestro::WaitForFrameArgumentsValid("KestroClient::WaitForFrame", frame, timeoutMs)) return Result_BadArgument;
    return core->WaitForFrame(frame, timeoutMs);
}

ResultCode KestroClient::KestroVersion(unsigned char version[4]) {
    return KestroHelper::KestroVersion(version);
}

bool KestroClient::DecodeTimecode(unsigned int timecode, unsigned int subframe, int* hour, int* minute, int* second,
                                  int* frame, int* subframeOut) {
    return KestroHelper::DecodeTimecode(timecode, subframe, hour, minute, second, frame, subframeOut);
}

bool KestroClient::TimecodeStringify(unsigned int timecode, unsigned int subframe, char* buffer, int bufferSize) {
    return KestroHelper::TimecodeStringify(timecode, subframe, buffer, bufferSize) == Result_Ok;
}

void KestroClient::DecodeID(unsigned int id, int* upper, int* lower) {
    KestroHelper::DecodeID(static_cast<int>(id), upper, lower);
}

void KestroClient::CopyFrame(sFrameOfMocapData* source, sFrameOfMocapData* target) {
    KestroHelper::CopyFrame(source, target);
}

void KestroClient::FreeFrame(sFrameOfMocapData* frame) {
    KestroHelper::FreeFrame(frame);
}

ResultCode KestroClient::FreeDescriptions(sDataDescriptions* descriptions) {
    return KestroHelper::FreeDescriptions(descriptions);
}
