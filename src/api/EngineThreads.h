// The calls that stop a client's threads (Connect, Disconnect, destruction)
// are refused on those very threads. The frame callback, the log callback and
// the packet tap run there, and a stop called from inside one of them would
// wait for the thread it runs on.
#pragma once

#include "client/ClientCore.h"
#include "client/Worker.h"
#include "log/Log.h"

namespace kestro {

// True, with an error line naming `function`, when the calling thread is one
// of `engine`'s own.
inline bool RefusedOnEngineThread(const ClientCore* engine, const char* function) {
    if (Worker::OwnerOfThisThread() != engine) return false;
    LogApiError(
        "%s: refused inside one of this client's callbacks (frame, log or packet tap): it would have to stop the "
        "thread the callback runs on. The client was left as it was; make the call from a thread of your own, for "
        "example one the callback signals.",
        function);
    return true;
}

}  // namespace kestro
