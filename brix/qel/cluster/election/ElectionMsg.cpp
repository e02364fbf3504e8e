#include "brix/qel/cluster/election/ElectionMsg.h"

#include <algorithm>
#include <cstring>

#include "quillet/system/Format.h"
#include "quillet/system/Logger.h"

namespace Level = Quillet::Service::Level;

namespace Brix::Cluster {

namespace {

constexpr size_t kTypeAt = 0, kBuildAt = 8, kSequenceAt = 16, kFaultDomainLengthAt = 24,
                 kFaultDomainAt = 28, kHostIdLengthAt = 132, kHostIdAt = 136,
                 kElectionIdAt = 240, kRemainingAt = 248, kGoodnessAt = 256,
                 kTcpPortAt = 264, kVersionsAt = 272, kDegradedAt = 304;

template <class T>
void Put(std::string& out, size_t at, T value) {
    std::memcpy(&out[at], &value, sizeof value);
}

template <class T>
T Get(const char* data, size_t at) {
    T value;
    std::memcpy(&value, data + at, sizeof value);
    return value;
}

void PutText(std::string& out, size_t lengthAt, size_t textAt, const std::string& text,
             size_t limit) {
    const size_t length = std::min(text.size(), limit);
    Put<uint32_t>(out, lengthAt, static_cast<uint32_t>(length));
    std::memcpy(&out[textAt], text.data(), length);
}

// The bytes before the first zero, at most limit of them.
std::string GetText(const char* data, size_t at, size_t limit) {
    const char* text = data + at;
    return std::string(text, ::strnlen(text, limit));
}

template <class... Args>
MsgCheck Drop(int32_t level, std::string_view format, const Args&... args) {
    return MsgCheck::Fail(false, level, Quillet::FormatString(format, args...));
}

}  // namespace

const char* GetElectionMsgTypeName(uint32_t type) {
    static const char* const names[] = {"StartupMsg", "StartElectionMsg", "AmMasterMsg",
                                        "HostListVersionMsg", "ForceMasterMsg"};
    return type < 5 ? names[type] : "Unknown";
}

std::string EncodeElectionMsg(const ElectionMsg& msg) {
    std::string out(kElectionMsgLength, '\0');
    Put(out, kTypeAt, msg.type);
    Put(out, kBuildAt, msg.build);
    Put(out, kSequenceAt, msg.sequence);
    PutText(out, kFaultDomainLengthAt, kFaultDomainAt, msg.faultDomainId,
            kElectionTextField - 1);
    PutText(out, kHostIdLengthAt, kHostIdAt, msg.hostId, kMaxHostIdLength);
    Put(out, kElectionIdAt, msg.electionId);
    Put(out, kRemainingAt, msg.remaining);
    Put(out, kGoodnessAt, msg.goodness);
    Put(out, kTcpPortAt, msg.tcpPort);
    for (uint32_t i = 0; i < kVersionCount; ++i)
        Put(out, kVersionsAt + 8 * i, msg.versions[i]);
    Put<uint8_t>(out, kDegradedAt, msg.degraded ? 1 : 0);
    return out;
}

MsgCheck DecodeElectionMsg(const char* data, size_t length,
                           const std::string& ownFaultDomainId, const std::string& prefix,
                           const std::string& address, ElectionMsg& out) {
    if (length != kElectionMsgLength) {
        return Drop(Level::Error, "%1Bad msg length (%2 != %3) from %4", prefix,
                    static_cast<uint64_t>(length), kElectionMsgLength, address);
    }
    const uint32_t hostIdLength = Get<uint32_t>(data, kHostIdLengthAt);
    if (hostIdLength > kMaxHostIdLength) {
        return Drop(Level::Error, "%1Bad hostid length %2 from %3", prefix, hostIdLength,
                    address);
    }
    const uint64_t build = Get<uint64_t>(data, kBuildAt);
    if (build != kElectionBuild) {
        return Drop(Level::Warning,
                    "%1Build mismatch (%2 != %3) from host %4 - dropping message", prefix,
                    build, kElectionBuild, address);
    }
    const std::string faultDomainId =
        GetText(data, kFaultDomainAt,
                std::min<size_t>(Get<uint32_t>(data, kFaultDomainLengthAt),
                                 kElectionTextField - 1));
    if (std::strncmp(faultDomainId.c_str(), ownFaultDomainId.c_str(), kMaxHostIdLength) !=
        0) {
        return Drop(Level::Error, "ReadMsg: %1Wrong fault domain ID: %2 != %3 from %4",
                    prefix, faultDomainId, ownFaultDomainId, address);
    }
    out.type = Get<uint32_t>(data, kTypeAt);
    out.build = build;
    out.sequence = Get<uint64_t>(data, kSequenceAt);
    out.faultDomainId = faultDomainId;
    out.hostId = GetText(data, kHostIdAt, hostIdLength);
    out.electionId = Get<uint64_t>(data, kElectionIdAt);
    out.remaining = Get<uint64_t>(data, kRemainingAt);
    out.goodness = Get<uint64_t>(data, kGoodnessAt);
    out.tcpPort = Get<uint32_t>(data, kTcpPortAt);
    for (uint32_t i = 0; i < kVersionCount; ++i)
        out.versions[i] = Get<uint64_t>(data, kVersionsAt + 8 * i);
    out.degraded = Get<uint8_t>(data, kDegradedAt) == 1;
    return MsgCheck::Ok();
}

bool IsBetter(const ElectionMsg& other, const ElectionMsg& reference) {
    if (other.degraded != reference.degraded) return !other.degraded;
    if (other.goodness != reference.goodness) return other.goodness > reference.goodness;
    return std::strncmp(other.hostId.c_str(), reference.hostId.c_str(),
                        kMaxHostIdLength) > 0;
}

}  // namespace Brix::Cluster
