#pragma once
// The tracking settings that KvxLRO::ReadSettings reads once at start-up.

#include <cstdint>

namespace KvxLroSettings {
extern int64_t g_timeoutMs;          // "task.timeout"
extern int64_t g_pollingIntervalMs;  // "task.fallbackPollingInterval"
extern bool g_distributedBacktrace;  // "distributedBacktrace.enabled"
}  // namespace KvxLroSettings
