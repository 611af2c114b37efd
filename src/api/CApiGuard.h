// Keeps C++ exceptions from crossing into C callers. Each function with C
// linkage that can reach an allocation or a thread start runs its body here.
#pragma once

#include <exception>
#include <new>

#include "KestroLib.h"
#include "log/Log.h"

namespace kestro {

// Runs `body` (returning a ResultCode). An exception escaping it, such as
// std::bad_alloc or the std::system_error of a failed thread start, is logged
// under `function` and answered with Result_Failed. Whatever the body had
// started has already unwound through its own destructors by then.
template <class Body>
ResultCode GuardedCall(const char* function, Body&& body) noexcept {
    try {
        return body();
    } catch (const std::bad_alloc&) {
        LogApiError("%s: Out of memory; the operation was not completed.", function);
    } catch (const std::exception& e) {
        LogApiError("%s: Operation failed (%s); the operation was not completed.", function, e.what());
    } catch (...) {
        LogApiError("%s: Operation failed with an unknown error; the operation was not completed.", function);
    }
    return Result_Failed;
}

}  // namespace kestro
