// Internal logging shorthands over KestroHelper::LogMessage.
#pragma once

#include "KestroLib.h"

namespace kestro {

// Argument errors of the C functions: one line at Verbosity_Error.
void LogApiError(const char* format, ...) __attribute__((format(printf, 1, 2)));

}  // namespace kestro

#define KLOG_DEBUG(...) ::KestroHelper::LogMessage(Verbosity_Debug, __VA_ARGS__)
#define KLOG_INFO(...) ::KestroHelper::LogMessage(Verbosity_Info, __VA_ARGS__)
#define KLOG_WARNING(...) ::KestroHelper::LogMessage(Verbosity_Warning, __VA_ARGS__)
#define KLOG_ERROR(...) ::KestroHelper::LogMessage(Verbosity_Error, __VA_ARGS__)
