// Functions with C linkage over KestroClient and the helpers. Each one checks
// its arguments in a fixed order and answers the first bad one with a logged
// error and Result_BadArgument, writing no output. The name at the start of
// each message is a fixed literal that callers match on, so a few of them
// differ from the function that prints them.
#include <exception>

#include "KestroLib.h"
#include "api/CApiGuard.h"
#include "api/EngineThreads.h"
#include "api/StreamArguments.h"
#include "log/Log.h"

using kestro::LogApiError;

KestroClient* FromHandle(KestroClientHandle_t* handle) {
    return reinterpret_cast<KestroClient*>(handle);
}
KestroClientHandle_t* HandleFrom(KestroClient* client) {
    return reinterpret_cast<KestroClientHandle_t*>(client);
}

// ---------------------------------------------------------------------------
// Library functions: no checks of their own.

KESTRO_C_API ResultCode Kestro_SetLogCallback(KestroLogCallback callback) {
    return KestroHelper::SetErrorMsgHandlerFunc(callback);
}

KESTRO_C_API ResultCode Kestro_GetVersion(unsigned char version[4]) {
    return KestroHelper::KestroVersion(version);
}

KESTRO_C_API void Kestro_DecodeID(int id, int* upper, int* lower) {
    KestroHelper::DecodeID(id, upper, lower);
}

KESTRO_C_API ResultCode Kestro_DecodeTimecode(unsigned int timecode, unsigned int subframe, int* hour, int* minute,
                                              int* second, int* frame, int* subframeOut) {
    KestroHelper::DecodeTimecode(timecode, subframe, hour, minute, second, frame, subframeOut);
    return Result_Ok;
}

KESTRO_C_API ResultCode Kestro_TimecodeStringify(unsigned int timecode, unsigned int subframe, char* buffer,
                                                 int bufferSize) {
    return KestroHelper::TimecodeStringify(timecode, subframe, buffer, bufferSize);
}

KESTRO_C_API ResultCode Kestro_CopyFrame(const sFrameOfMocapData* source, sFrameOfMocapData* target) {
    // The copy allocates the target's arrays; running out of memory must not
    // unwind into a C caller.
    return kestro::GuardedCall("Kestro_CopyFrame", [&] {
        KestroHelper::CopyFrame(source, target);
        return Result_Ok;
    });
}

KESTRO_C_API ResultCode Kestro_FreeFrame(sFrameOfMocapData* frame) {
    KestroHelper::FreeFrame(frame);
    return Result_Ok;
}

KESTRO_C_API ResultCode Kestro_FreeDescriptions(sDataDescriptions* descriptions) {
    return KestroHelper::FreeDescriptions(descriptions);
}

// ---------------------------------------------------------------------------
// Client functions. A handle is the client's address; only null is detected.

namespace {

// The client behind a handle; for a null handle, null and the error line
// "NAME: Invalid client handle.".
KestroClient* ClientOf(KestroClientHandle_t* handle, const char* name) {
    KestroClient* c = FromHandle(handle);
    if (!c) LogApiError("%s: Invalid client handle.", name);
    return c;
}

}  // namespace

KESTRO_C_API ResultCode Kestro_Client_Create(KestroClientHandle_t** outClient) {
    if (!outClient) {
        LogApiError("Kestro_Client_Create: Pointer receiving created client handle cannot be null.");
        return Result_BadArgument;
    }
    *outClient = nullptr;
    return kestro::GuardedCall("Kestro_Client_Create", [&] {
        *outClient = HandleFrom(new KestroClient());
        return Result_Ok;
    });
}

KESTRO_C_API ResultCode Kestro_Client_Destroy(KestroClientHandle_t* client) {
    KestroClient* c = ClientOf(client, "Kestro_Client_Init");
    if (!c) return Result_BadArgument;
    if (kestro::RefusedOnEngineThread(c->core, "Kestro_Client_Destroy")) return Result_BadState;
    delete c;  // the destructor stops and joins every thread of the engine
    return Result_Ok;
}

KESTRO_C_API ResultCode Kestro_Client_Connect(KestroClientHandle_t* client, const sKestroClientConnectParams* params) {
    KestroClient* c = ClientOf(client, "Kestro_Client_Connect");
    if (!c) return Result_BadArgument;
    if (!params) {
        LogApiError("Kestro_Client_Connect: Connect params cannot be null.");
        return Result_BadArgument;
    }
    // Starting the engine's threads can throw; the engine has unwound by then.
    return kestro::GuardedCall("Kestro_Client_Connect", [&] { return c->Connect(*params); });
}

KESTRO_C_API ResultCode Kestro_Client_Disconnect(KestroClientHandle_t* client) {
    KestroClient* c = ClientOf(client, "Kestro_Client_Disconnect");
    if (!c) return Result_BadArgument;
    return kestro::GuardedCall("Kestro_Client_Disconnect", [&] { return c->Disconnect(); });
}

KESTRO_C_API ResultCode Kestro_Client_SetFrameReceivedCallback(KestroClientHandle_t* client,
                                                               KestroFrameCallback callback) {
    KestroClient* c = ClientOf(client, "Kestro_Client_SetFrameReceivedCallback");
    if (!c) return Result_BadArgument;
    // C callers have no context of their own here; the callback gets null.
    return c->SetFrameReceivedCallback(callback, nullptr);
}

KESTRO_C_API ResultCode Kestro_Client_SetPacketTap(KestroClientHandle_t* client, KestroPacketTap tap, void* context) {
    KestroClient* c = ClientOf(client, "Kestro_Client_SetPacketTap");
    if (!c) return Result_BadArgument;
    return c->SetPacketTap(tap, context);
}

KESTRO_C_API ResultCode Kestro_Client_GetDataDescriptionList(KestroClientHandle_t* client,
                                                             sDataDescriptions** outDescriptions) {
    KestroClient* c = ClientOf(client, "Kestro_Client_GetDataDescriptions");
    if (!c) return Result_BadArgument;
    if (!outDescriptions) {
        LogApiError("Kestro_Client_GetDataDescriptions: Pointer receiving pointer to descriptions cannot be null.");
        return Result_BadArgument;
    }
    // Cleared first so that a failed request leaves null, never a stale pointer.
    *outDescriptions = nullptr;
    return kestro::GuardedCall("Kestro_Client_GetDataDescriptions",
                               [&] { return c->GetDataDescriptionList(outDescriptions); });
}

KESTRO_C_API ResultCode Kestro_Client_GetServerDescription(KestroClientHandle_t* client,
                                                           sServerDescription* outDescription) {
    KestroClient* c = ClientOf(client, "Kestro_Client_GetServerDescription");
    if (!c) return Result_BadArgument;
    if (!outDescription) {
        LogApiError("Kestro_Client_GetServerDescription: Pointer receiving the server description cannot be null.");
        return Result_BadArgument;
    }
    return kestro::GuardedCall("Kestro_Client_GetServerDescription",
                               [&] { return c->GetServerDescription(outDescription); });
}

KESTRO_C_API ResultCode Kestro_Client_SendMessageAndWait(KestroClientHandle_t* client, const char* command,
                                                         int attempts, int timeoutMs, void** outReply,
                                                         int* outReplyLength) {
    KestroClient* c = ClientOf(client, "Kestro_Client_SendMessageAndWait");
    if (!c) return Result_BadArgument;
    if (!outReply || !outReplyLength) {
        LogApiError("Kestro_Client_SendMessageAndWait: Pointers receiving the reply and its length cannot be null.");
        return Result_BadArgument;
    }
    if (!command) {
        LogApiError("Kestro_Client_SendMessageAndWait: Command text cannot be null.");
        return Result_BadArgument;
    }
    if (attempts < 1 || timeoutMs < 0) {
        LogApiError(
            "Kestro_Client_SendMessageAndWait: %d attempts of %d ms cannot be sent; give at least 1 attempt and a "
            "time-out of 0 ms or more.",
            attempts, timeoutMs);
        return Result_BadArgument;
    }
    *outReply = nullptr;
    *outReplyLength = 0;
    return kestro::GuardedCall("Kestro_Client_SendMessageAndWait", [&] {
        return c->SendMessageAndWait(command, attempts, timeoutMs, outReply, outReplyLength);
    });
}

KESTRO_C_API ResultCode Kestro_Client_SecondsSinceHostTimestamp(KestroClientHandle_t* client, uint64_t hostTimestamp,
                                                                double* outSeconds) {
    KestroClient* c = ClientOf(client, "Kestro_Client_SecondsSinceHostTimestamp");
    if (!c) return Result_BadArgument;
    if (!outSeconds) {
        LogApiError("Kestro_Client_SecondsSinceHostTimestamp: Pointer receiving the seconds cannot be null.");
        return Result_BadArgument;
    }
    return kestro::GuardedCall("Kestro_Client_SecondsSinceHostTimestamp", [&] {
        *outSeconds = c->SecondsSinceHostTimestamp(hostTimestamp);
        return Result_Ok;
    });
}

KESTRO_C_API ResultCode Kestro_Client_GetStreamStats(KestroClientHandle_t* client, sKestroStreamStats* outStats) {
    KestroClient* c = ClientOf(client, "Kestro_Client_GetStreamStats");
    if (!c) return Result_BadArgument;
    if (!kestro::StreamStatsArgumentValid("Kestro_Client_GetStreamStats", outStats)) return Result_BadArgument;
    return kestro::GuardedCall("Kestro_Client_GetStreamStats", [&] { return c->GetStreamStats(outStats); });
}

KESTRO_C_API ResultCode Kestro_Client_WaitForFrame(KestroClientHandle_t* client, sFrameOfMocapData* outFrame,
                                                   int timeoutMs) {
    KestroClient* c = ClientOf(client, "Kestro_Client_WaitForFrame");
    if (!c) return Result_BadArgument;
    if (!kestro::WaitForFrameArgumentsValid("Kestro_Client_WaitForFrame", outFrame, timeoutMs))
        return Result_BadArgument;
    // The first call allocates the pull's buffers; the decode allocates the frame's arrays.
    return kestro::GuardedCall("Kestro_Client_WaitForFrame", [&] { return c->WaitForFrame(outFrame, timeoutMs); });
}

// ---------------------------------------------------------------------------
// Frame accessors: read the frame in place; indexes are checked for being
// negative first, then against the count the frame holds right now. The
// frame's own counts are checked against the record's capacity before any of
// them bounds a read: a frame the caller built, or never initialised, may
// hold any count, and trusting it would read past the inline arrays.

namespace {

// True when `count`, a count read from the frame, lies within 0..capacity;
// otherwise logs which count is wrong under `name` and what to pass instead.
bool FrameCountValid(const char* name, const char* what, int count, int capacity) {
    if (count >= 0 && count <= capacity) return true;
    LogApiError(
        "%s: The frame's %s count (%d) is invalid; outside 0 to %d. Pass a frame from the frame callback or from "
        "Kestro_CopyFrame.",
        name, what, count, capacity);
    return false;
}

}  // namespace

KESTRO_C_API ResultCode Kestro_Frame_GetRigidBodyCount(const sFrameOfMocapData* frame, int* outCount) {
    if (!frame) {
        LogApiError("Kestro_Frame_GetRigidBodyCount: Pointer to data frame cannot be null.");
        return Result_BadArgument;
    }
    if (!outCount) {
        LogApiError("Kestro_Frame_GetRigidBodyCount: Pointer receiving rigid body count cannot be null.");
        return Result_BadArgument;
    }
    if (!FrameCountValid("Kestro_Frame_GetRigidBodyCount", "rigid body", frame->rigidBodyCount, kMaxRigidBodies))
        return Result_BadArgument;
    *outCount = frame->rigidBodyCount;
    return Result_Ok;
}

KESTRO_C_API ResultCode Kestro_Frame_GetRigidBody(const sFrameOfMocapData* frame, int index,
                                                  sRigidBodyData* outRigidBody) {
    if (!frame) {
        LogApiError("Kestro_Frame_GetRigidBody: Pointer to data frame cannot be null.");
        return Result_BadArgument;
    }
    if (!outRigidBody) {
        LogApiError("Kestro_Frame_GetRigidBody: Pointer receiving rigid body data cannot be null.");
        return Result_BadArgument;
    }
    if (index < 0) {
        LogApiError("Kestro_Frame_GetRigidBody: Specified rigid body index (%d) is invalid; less than zero.", index);
        return Result_BadArgument;
    }
    if (!FrameCountValid("Kestro_Frame_GetRigidBody", "rigid body", frame->rigidBodyCount, kMaxRigidBodies))
        return Result_BadArgument;
    if (index >= frame->rigidBodyCount) {
        LogApiError(
            "Kestro_Frame_GetRigidBody: Specified rigid body index (%d) is invalid; >= total rigid body count "
            "(%d).",
            index, frame->rigidBodyCount);
        return Result_BadArgument;
    }
    *outRigidBody = frame->rigidBodies[index];
    return Result_Ok;
}

KESTRO_C_API ResultCode Kestro_Frame_GetSkeletonCount(const sFrameOfMocapData* frame, int* outCount) {
    if (!frame) {
        LogApiError("Kestro_Frame_GetSkeletonCount: Pointer to data frame cannot be null.");
        return Result_BadArgument;
    }
    if (!outCount) {
        LogApiError("Kestro_Frame_GetSkeletonCount: Pointer receiving skeleton count cannot be null.");
        return Result_BadArgument;
    }
    if (!FrameCountValid("Kestro_Frame_GetSkeletonCount", "skeleton", frame->skeletonCount, kMaxSkeletons))
        return Result_BadArgument;
    *outCount = frame->skeletonCount;
    return Result_Ok;
}

namespace {

// The skeleton index test shared by the three skeleton accessors; `name` is
// the literal their messages start with.
bool SkeletonIndexValid(const char* name, const sFrameOfMocapData* frame, int skeletonIndex) {
    if (skeletonIndex < 0) {
        LogApiError("%s: Specified skeleton index (%d) is invalid; less than zero.", name, skeletonIndex);
        return false;
    }
    if (!FrameCountValid(name, "skeleton", frame->skeletonCount, kMaxSkeletons)) return false;
    if (skeletonIndex >= frame->skeletonCount) {
        LogApiError("%s: Specified skeleton index (%d) is invalid; >= total skeleton count (%d).", name, skeletonIndex,
                    frame->skeletonCount);
        return false;
    }
    return true;
}

}  // namespace

KESTRO_C_API ResultCode Kestro_Frame_Skeleton_GetId(const sFrameOfMocapData* frame, int skeletonIndex, int* outId) {
    if (!frame) {
        LogApiError("Kestro_Frame_GetSkeletonId: Pointer to data frame cannot be null.");
        return Result_BadArgument;
    }
    if (!outId) {
        LogApiError("Kestro_Frame_GetSkeletonId: Pointer receiving skeleton ID cannot be null.");
        return Result_BadArgument;
    }
    if (!SkeletonIndexValid("Kestro_Frame_GetSkeletonId", frame, skeletonIndex)) return Result_BadArgument;
    *outId = frame->skeletons[skeletonIndex].id;
    return Result_Ok;
}

KESTRO_C_API ResultCode Kestro_Frame_Skeleton_GetRigidBodyCount(const sFrameOfMocapData* frame, int skeletonIndex,
                                                                int* outCount) {
    if (!frame) {
        LogApiError("Kestro_Frame_GetSkeletonRigidBodyCount: Pointer to data frame cannot be null.");
        return Result_BadArgument;
    }
    if (!outCount) {
        LogApiError(
            "Kestro_Frame_GetSkeletonRigidBodyCount: Pointer receiving skeleton rigid body count cannot be "
            "null.");
        return Result_BadArgument;
    }
    if (!SkeletonIndexValid("Kestro_Frame_GetSkeletonRigidBodyCount", frame, skeletonIndex)) return Result_BadArgument;
    *outCount = frame->skeletons[skeletonIndex].rigidBodyCount;
    return Result_Ok;
}

KESTRO_C_API ResultCode Kestro_Frame_Skeleton_GetRigidBody(const sFrameOfMocapData* frame, int skeletonIndex,
                                                           int rigidBodyIndex, sRigidBodyData* outRigidBody) {
    if (!frame) {
        LogApiError("Kestro_Frame_GetSkeletonRigidBody: Pointer to data frame cannot be null.");
        return Result_BadArgument;
    }
    if (!outRigidBody) {
        LogApiError("Kestro_Frame_GetSkeletonRigidBody: Pointer receiving rigid body data cannot be null.");
        return Result_BadArgument;
    }
    if (!SkeletonIndexValid("Kestro_Frame_GetSkeletonRigidBody", frame, skeletonIndex)) return Result_BadArgument;
    const sSkeletonData& skeleton = frame->skeletons[skeletonIndex];
    if (rigidBodyIndex < 0) {
        LogApiError(
            "Kestro_Frame_GetSkeletonRigidBody: Specified skeleton rigid body index (%d) is invalid; less than "
            "zero.",
            rigidBodyIndex);
        return Result_BadArgument;
    }
    if (rigidBodyIndex >= skeleton.rigidBodyCount) {
        LogApiError(
            "Kestro_Frame_GetSkeletonRigidBody: Specified skeleton rigid body index (%d) is invalid; >= total "
            "skeleton rigid body count (%d).",
            rigidBodyIndex, skeleton.rigidBodyCount);
        return Result_BadArgument;
    }
    // The bones live in a heap array of the skeleton's own, with no capacity
    // to check against; a count without an array is the one fault visible.
    if (!skeleton.rigidBodies) {
        LogApiError(
            "Kestro_Frame_GetSkeletonRigidBody: Skeleton %d counts %d rigid bodies but holds no rigid body array. "
            "Pass a frame from the frame callback or from Kestro_CopyFrame.",
            skeletonIndex, skeleton.rigidBodyCount);
        return Result_BadArgument;
    }
    *outRigidBody = skeleton.rigidBodies[rigidBodyIndex];
    return Result_Ok;
}
