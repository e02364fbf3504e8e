#include "quillet/system/ResourceChecker.h"

#include <sys/resource.h>

#include <cerrno>
#include <climits>
#include <cstdio>

#include "quillet/system/Exception.h"
#include "quillet/system/Locker.h"
#include "quillet/system/Logger.h"
#include "quillet/system/Panic.h"
#include "quillet/system/ScheduledItem.h"
#include "quillet/system/SettingSource.h"
#include "quillet/system/SystemFactory.h"
#include "quillet/system/ThreadPool.h"

namespace Quillet::System {

namespace {

using Service::Level::Error;
using Service::Level::Info;
using Service::Level::Trivia;
using Service::Level::Warning;

constexpr int64_t kQuestionableTotal = 0x1900000000;  // 100 GiB
constexpr int64_t kJump = 0x3fffffff;
constexpr int kSkipPerLine = 4096;

template <class... Args>
void LogIf(Service::Logger* logger, int32_t level, std::string_view format, const Args&... args) {
    if (!logger->IsEnabled(level)) return;
    if constexpr (sizeof...(Args) == 0) {
        Service::Log(logger, level, std::string(format));
    } else {
        Service::Log(logger, level, format, args...);
    }
}

bool SetLimit(int resource, rlim_t value, int& error) {
    rlimit limit{value, value};
    if (::setrlimit(resource, &limit) == 0) return true;
    error = errno;
    return false;
}

std::string ReadWholeFile(const std::string& path, bool& opened) {
    std::string text;
    FILE* file = std::fopen(path.c_str(), "r");
    opened = file != nullptr;
    if (!file) return text;
    char buffer[4096];
    size_t n;
    while ((n = std::fread(buffer, 1, sizeof buffer, file)) > 0) text.append(buffer, n);
    std::fclose(file);
    return text;
}

int32_t MiBToKiB(int64_t mib) {
    if (mib > (INT32_MAX >> 10)) return INT32_MAX;
    if (mib < (INT32_MIN >> 10)) return INT32_MIN;
    return static_cast<int32_t>(mib * 1024);
}

}  // namespace

ResourceChecker::ResourceChecker(const std::string& loggerName) {
    Service::CreateLogger(_logger, loggerName);
}

ResourceChecker::~ResourceChecker() {
    Locker hold(*this);
    StopLocked();
}

void ResourceChecker::Init(int32_t periodSecs, int32_t softLimit, int32_t hardLimit,
                           int32_t systemLimit) {
    Locker hold(*this);
    _periodSecs = periodSecs;
    SetSoftLimit(softLimit);
    SetHardLimit(hardLimit);
    if (systemLimit > 0) {
        LogIf(GetLogger(), Info, "Setting system limit of %1", systemLimit);
        SetSystemLimit(systemLimit);
    }
}

void ResourceChecker::Start() {
    Locker hold(*this);
    LogIf(GetLogger(), Info, "Check resources every %1 secs, soft limit %2, hard limit %3.",
          _periodSecs, GetSoftLimit(), GetHardLimit());
    if (_periodSecs > 0 && (GetSoftLimit() >= 1 || GetHardLimit() >= 1)) ScheduleLocked();
}

void ResourceChecker::ScheduleLocked() {
    ThreadPool* pool = GetThreadPool();
    if (!pool) throw NotInitializedException("thread pool", "for the resource checker");
    Ref<ResourceChecker> self(this);
    Ref<ScheduledItem> next;
    pool->ScheduleTimer([self](ScheduledItem*) { self->DoCheck(); },
                        static_cast<int64_t>(_periodSecs) * 1000000, next);
    // One chain of checks: a check made outside it does not start another.
    if (_scheduled) _scheduled->Cancel();
    _scheduled = next;
}

void ResourceChecker::Stop() {
    Locker hold(*this);
    StopLocked();
}

void ResourceChecker::StopLocked() {
    if (!_scheduled) return;
    LogIf(GetLogger(), Info, "Resource checker stopped.");
    Ref<ScheduledItem> item = _scheduled;
    _scheduled = nullptr;
    item->Cancel();
}

bool ResourceChecker::IsScheduled() {
    Locker hold(*this);
    return static_cast<bool>(_scheduled);
}

void ResourceChecker::DoCheck() {
    Locker hold(*this);
    int64_t current = GetCurrentValue();
    int64_t hard = GetHardLimit();
    int64_t soft = GetSoftLimit();
    if (hard > 0 && current > hard) {
        LogIf(GetLogger(), Error, "Current value %1 exceeds hard limit %2. Shutting down process.",
              current, hard);
        Panic("Memory exceeds hard limit. Panic");
    }
    if (soft > 0 && current > soft) {
        LogIf(GetLogger(), Warning, "Current value %1 exceeds soft limit %2.", current, soft);
    } else {
        LogIf(GetLogger(), Trivia, "Current usage is %1. Hardlimit %2", current, hard);
    }
    if (_scheduled) ScheduleLocked();
}

HandleChecker::HandleChecker() : ResourceChecker("Handle checker") {}

void HandleChecker::SetSystemLimit(int32_t limit) {
    int error = 0;
    if (!SetLimit(RLIMIT_NOFILE, static_cast<rlim_t>(static_cast<int64_t>(limit)), error)) {
        LogIf(GetLogger(), Error, "Failed to set system limit to %1, reason: %2", limit,
              GetErrorText(error));
    } else {
        LogIf(GetLogger(), Info, "Set system limit to %1", limit);
    }
}

MemoryChecker::MemoryChecker() : ResourceChecker("Memory checker") {}

void MemoryChecker::SetSystemLimit(int32_t limit) {
    int error = 0;
    if (!SetLimit(RLIMIT_AS, static_cast<rlim_t>(static_cast<int64_t>(limit)), error)) {
        LogIf(GetLogger(), Error, "Failed to set system limit to %1, reason: %2\n", limit,
              GetErrorText(error));
    } else {
        LogIf(GetLogger(), Info, "Set system limit to %1\n", limit);
    }
}

int64_t MemoryChecker::GetCurrentValue() {
    int64_t value = GetMappedMemoryKb("/proc/self/maps");
    if (value == -1) {
        LogIf(GetLogger(), Error, "Unable to retrieve memory usage.Stopping memory checker.");
        // DoCheck holds the lock already.
        if (IsLockedByCurrentThread()) {
            StopLocked();
        } else {
            Stop();
        }
    }
    return value;
}

void CreateHandleChecker(Ref<ResourceChecker>& out) { out = new HandleChecker(); }

void CreateMemoryChecker(Ref<ResourceChecker>& out) { out = new MemoryChecker(); }

int64_t GetMappedMemoryKb(const std::string& path) {
    Service::Logger* logger = Service::GetDefaultLogger();
    FILE* file = std::fopen(path.c_str(), "r");
    if (!file) {
        LogIf(logger, Error, "Memory size calculation failed - cannot open %1", path);
        return -1;
    }
    int64_t total = 0;
    for (;;) {
        unsigned long start = 0, end = 0;
        if (std::fscanf(file, "%lx", &start) != 1) break;
        int c = std::fgetc(file);
        if (c != '-') {
            LogIf(logger, Warning,
                  "Memory size calculation questionable: unexpected character %1 after range "
                  "start address %2",
                  static_cast<char>(c), start);
        } else if (std::fscanf(file, "%lx", &end) != 1) {
            LogIf(logger, Warning,
                  "Memory size calculation questionable: Failed to read end for range starting "
                  "with %1",
                  start);
        } else if (char flag = 0; std::fscanf(file, " %c", &flag) == 1 && flag == 'r') {
            int64_t size = static_cast<int64_t>(end - start);
            if (size > kJump) {
                LogIf(logger, Warning, "1 GB jump in  memory usage reported");
                LogIf(logger, Warning, "Range End : %1\nRange Start : %2", end, start);
            }
            total += size;
        }
        for (int skipped = 0; skipped < kSkipPerLine; ++skipped) {
            c = std::fgetc(file);
            if (c == '\n' || c == EOF) break;
        }
    }
    std::fclose(file);
    if (total == 0) {
        LogIf(logger, Error, "Memory size calculation questionable: 0 memory usage reported");
    } else if (total >= kQuestionableTotal) {
        LogIf(logger, Error, "Memory size calculation questionable: 100 GB memory usage reported");
        bool opened = false;
        std::string text = ReadWholeFile(path, opened);
        if (!opened) {
            LogIf(logger, Error, "Memory size calculation failed - cannot open %1", path);
            text = "Proc maps not available";
        }
        LogIf(logger, Error, "The contents of proc/self/maps: %1", text);
    }
    return total / 1024;
}

void StartAgentResourceCheckers(const Service::SettingSource& settings,
                                Ref<ResourceChecker>& memoryChecker,
                                Ref<ResourceChecker>& handleChecker) {
    int64_t warnMb = 200, stopMb = 250, maxFds = 1024;
    int32_t periodSecs = 0;
    settings.GetInt64("qel.WarnMemInMB", warnMb);
    settings.GetInt64("qel.StopMemInMB", stopMb);
    settings.GetInt("qel.memoryCheckerTimeInSecs", periodSecs);
    settings.GetInt64("qel.maxFds", maxFds);
    CreateMemoryChecker(memoryChecker);
    memoryChecker->Init(periodSecs, MiBToKiB(warnMb), MiBToKiB(stopMb), 0);
    memoryChecker->Start();
    CreateHandleChecker(handleChecker);
    int32_t fds = maxFds > INT32_MAX ? INT32_MAX : maxFds < INT32_MIN ? INT32_MIN
                                                                      : static_cast<int32_t>(maxFds);
    handleChecker->Init(0, 0, 0, fds);
}

}  // namespace Quillet::System
