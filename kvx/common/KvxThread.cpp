#include "kvx/common/KvxThread.h"

#include <sys/syscall.h>
#include <unistd.h>

namespace {

uint32_t Step(uint64_t& state) {
    uint64_t old = state;
    uint64_t increment = reinterpret_cast<uintptr_t>(&state) | 1u;
    state = old * 6364136223846793005ULL + increment;
    uint32_t xorshifted = static_cast<uint32_t>(((old >> 18u) ^ old) >> 27u);
    uint32_t rot = static_cast<uint32_t>(old >> 59u);
    return (xorshifted >> rot) | (xorshifted << ((32u - rot) & 31u));
}

struct RecordHolder {
    KvxThreadRecord record;
    RecordHolder() {
        record.randomState = static_cast<uint64_t>(::syscall(SYS_gettid));
        Step(record.randomState);
        Step(record.randomState);
    }
};

}  // namespace

KvxThreadRecord& KvxThread_GetRecord() {
    thread_local RecordHolder holder;
    return holder.record;
}

KvxScopedOperation::KvxScopedOperation(const std::string* opId,
                                       Quillet::PerfCounter::LwStatsBuilderImpl* stats) {
    KvxThreadRecord& record = KvxThread_GetRecord();
    _previousOpId = record.opId;
    _previousStats = record.stats;
    record.opId = opId;
    record.stats = stats;
}

KvxScopedOperation::~KvxScopedOperation() {
    KvxThreadRecord& record = KvxThread_GetRecord();
    record.opId = _previousOpId;
    record.stats = _previousStats;
}

const std::string& KvxUtil_GetCurrentOpId() {
    static const std::string empty;
    const std::string* id = KvxThread_GetRecord().opId;
    return id ? *id : empty;
}

uint32_t KvxUtil_Random32() {
    return Step(KvxThread_GetRecord().randomState);
}
