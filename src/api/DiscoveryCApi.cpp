// Functions with C linkage over KestroServerDiscovery.
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <memory>
#include <thread>
#include <vector>

#include "KestroLib.h"
#include "api/CApiGuard.h"
#include "discovery/DiscoveryImpl.h"
#include "log/Log.h"

using kestro::LogApiError;

KestroServerDiscovery* FromHandle(KestroDiscovery_t* handle) {
    return reinterpret_cast<KestroServerDiscovery*>(handle);
}
KestroDiscovery_t* HandleFrom(KestroServerDiscovery* discovery) {
    return reinterpret_cast<KestroDiscovery_t*>(discovery);
}

KESTRO_C_API ResultCode Kestro_BroadcastServerDiscovery(sKestroDiscoveredServer* outServers, int* inOutServerCount,
                                                        unsigned int timeoutMillisec) {
    if (!outServers) {
        LogApiError("Kestro_BroadcastServerDiscovery: Server output array cannot be null.");
        return Result_BadArgument;
    }
    if (!inOutServerCount) {
        LogApiError("Kestro_BroadcastServerDiscovery: In/out server count cannot be null.");
        return Result_BadArgument;
    }
    const int capacity = *inOutServerCount;
    if (capacity <= 0) {
        LogApiError("Kestro_BroadcastServerDiscovery: Max server count (array size) must be greater than zero.");
        return Result_BadArgument;
    }
    return kestro::GuardedCall("Kestro_BroadcastServerDiscovery", [&] {
        std::vector<sKestroDiscoveredServer> found;
        {
            KestroServerDiscovery discovery;
            discovery.StartDiscovery(0);  // a start without interfaces still waits and reports none
            if (timeoutMillisec != 0) std::this_thread::sleep_for(std::chrono::milliseconds(timeoutMillisec));
            discovery.EndDiscovery();
            found = discovery.GetAllDiscoveredServers();
        }
        // The full count goes back even when it exceeds the array, so the
        // caller learns how large an array would have held every host.
        *inOutServerCount = static_cast<int>(std::min<size_t>(found.size(), INT32_MAX));
        std::copy_n(found.begin(), std::min(found.size(), static_cast<size_t>(capacity)), outServers);
        return Result_Ok;
    });
}

KESTRO_C_API ResultCode Kestro_CreateAsyncServerDiscovery(KestroDiscovery_t** outDiscovery,
                                                          KestroDiscoveryCallback callback, void* context) {
    if (!outDiscovery) {
        LogApiError("Kestro_CreateAsyncServerDiscovery: Out pointer for handle cannot be null.");
        return Result_BadArgument;
    }
    if (!callback) {
        LogApiError("Kestro_CreateAsyncServerDiscovery: Callback cannot be null.");
        return Result_BadArgument;
    }
    // The handle is published before the callback is installed and before
    // discovery starts, as callers may look at it from the first callback on.
    // Should the start throw (no thread), the handle is taken back.
    std::unique_ptr<KestroServerDiscovery> discovery;
    ResultCode result = kestro::GuardedCall("Kestro_CreateAsyncServerDiscovery", [&] {
        discovery.reset(new KestroServerDiscovery());
        *outDiscovery = HandleFrom(discovery.get());
        discovery->SetServerDiscoveredCallback(callback, context);
        // A start without interfaces still gives a valid handle that never
        // calls back.
        discovery->StartDiscovery(0);
        return Result_Ok;
    });
    if (result != Result_Ok) {
        *outDiscovery = nullptr;
        return result;
    }
    discovery.release();  // now owned by the caller's handle
    return Result_Ok;
}

KESTRO_C_API ResultCode Kestro_FreeAsyncServerDiscovery(KestroDiscovery_t* discovery) {
    KestroServerDiscovery* d = FromHandle(discovery);
    if (!d) {
        LogApiError("Kestro_FreeAsyncServerDiscovery: Invalid handle.");
        return Result_BadArgument;
    }
    // From inside its own callback, ending the discovery would wait for the
    // very thread that is making the call; refused, and nothing is freed.
    if (kestro::discovery::OnOwnThread(d)) {
        LogApiError(
            "Kestro_FreeAsyncServerDiscovery: Called from the discovery's own callback, which runs on the thread "
            "that freeing waits for; nothing was freed. Free the handle from another thread.");
        return Result_BadState;
    }
    return kestro::GuardedCall("Kestro_FreeAsyncServerDiscovery", [&] {
        d->EndDiscovery();  // no callback runs once this returns
        delete d;
        return Result_Ok;
    });
}
