#include "brix/qel/service/QelDump.h"

#include <algorithm>
#include <cstring>
#include <string>

#include "brix/qel/common/AgentContext.h"
#include "brix/qel/common/QelPaths.h"
#include "brix/qel/service/QelServiceImpl.h"
#include "kvx/common/KvxWorkItem.h"
#include "quillet/system/Exception.h"
#include "quillet/system/ScopeGuard.h"

namespace Brix::Service::DumpQelState {

const char* ReasonName(uint32_t reason) {
    static const char* const names[] = {"User", "FailoverStart", "FailoverEnd", "Isolation",
                                        "Partition"};
    return reason < 5 ? names[reason] : "User";
}

void ProcessStateDumpRequest(Quillet::Ref<Brix::AgentContext> agent) {
    if (QelDumpRequested) {
        QelDumpRequested = 0;
        if (QelServiceImpl* service = agent->Peers().Service()) {
            try {
                service->DumpDebugInfo(Quillet::Optional<std::string>());
            } catch (const std::exception& e) {
                QUILLET_LOG(QelServiceLogger(), Quillet::Service::Level::Error,
                            "State dump failed: %1", e.what());
            }
        }
    }
    const uint32_t interval = QelServiceImpl::GetDumpPollInterval();
    agent->Timers().ScheduleTimer([agent] { ProcessStateDumpRequest(agent); },
                                  static_cast<int64_t>(interval) * 1000000);
}

}  // namespace Brix::Service::DumpQelState

void QelDumpWriter::Log(const char* data, uint32_t length) {
    if (_logger)
        QUILLET_LOG(_logger.GetPtr(), Quillet::Service::Level::Info, "%1",
                    std::string(data, length));
}

void QelDumpWriter::Write(const char* data, int32_t length) {
    if (length <= 0) return;
    const uint32_t size = static_cast<uint32_t>(length);
    if (static_cast<uint64_t>(_used) + size >= kBufferSize - 1) FlushLines();
    if (size > kBufferSize - 2) {
        Log(data, size);
        return;
    }
    // A kept partial line that still leaves no room goes out as it stands,
    // so that the buffer is never overrun.
    if (_used + size > kBufferSize) {
        Log(_buffer, _used);
        _used = 0;
    }
    std::memcpy(_buffer + _used, data, size);
    _used += size;
}

void QelDumpWriter::FlushLines() {
    uint32_t cut = _used;
    for (uint32_t i = _used; i > 1; --i)
        if (_buffer[i - 1] == '\n') {
            cut = i - 1;
            break;
        }
    Log(_buffer, cut);
    if (cut == _used) {
        _used = 0;
        return;
    }
    std::memmove(_buffer, _buffer + cut, _used - cut);
    _used -= cut;
}

void QelDumpWriter::Flush() {
    if (_used > 0) FlushLines();
}

QelDumpCallback::QelDumpCallback(Function function, KvxScheduler* timers)
    : _function(std::move(function)),
      _timers(timers ? *timers : Brix::ProcessTimers()),
      _mutex(new KvxMutex("QelDumpCallback", 0)) {
    // The timer's call holds the runs, which hold this object: it lives
    // until that call has run.
    Quillet::Ref<QelDumpCallback> self(this);
    _runs = new KvxScheduledSingleCallback([self] { self->Run(); }, &_timers);
}

void QelDumpCallback::SetFunction(Function function) {
    KvxMutex::Locker hold(_mutex.GetPtr());
    _function = std::move(function);
}

void QelDumpCallback::SetMinInterval(int64_t us) {
    KvxMutex::Locker hold(_mutex.GetPtr());
    _minInterval = us;
}

int64_t QelDumpCallback::GetMinInterval() {
    KvxMutex::Locker hold(_mutex.GetPtr());
    return _minInterval;
}

bool QelDumpCallback::Request(int64_t nowUs, int64_t spacingUs) {
    KvxMutex::Locker hold(_mutex.GetPtr());
    if (_stopped) return false;
    if (_runs->IsScheduled()) return true;
    if (_lastStart && nowUs < *_lastStart + spacingUs) return false;
    return _runs->ScheduleInt(0);
}

void QelDumpCallback::Stop() {
    _runs->Stop();
    KvxMutex::Locker hold(_mutex.GetPtr());
    _stopped = true;
    while (_running) _mutex->Wait(0);
}

void QelDumpCallback::Run() {
    Function function;
    {
        KvxMutex::Locker hold(_mutex.GetPtr());
        if (_stopped) return;
        _running = true;
        _lastStart = _timers.NowUs();
        function = _function;
    }
    Quillet::ScopeGuard finished([this] {
        KvxMutex::Locker hold(_mutex.GetPtr());
        _running = false;
        _mutex->NotifyAll();
    });
    if (function) function();
}
