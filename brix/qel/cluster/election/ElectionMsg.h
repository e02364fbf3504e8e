#pragma once
// The election datagram: 312 bytes, sent and received whole, integers in the
// sender's byte order (little-endian on every supported host), reserved
// bytes zero. Text fields are zero-terminated inside their 104 bytes; a host
// id is at most 100 bytes.
//
// Ordering of candidates: a healthy host beats a degraded one (a host that
// runs without its host-agent connection); otherwise the greater goodness
// wins, then the byte-wise greater host id. Two degraded hosts compare like
// two healthy ones, so a cluster of degraded hosts still agrees on one
// winner.

#include <cstdint>
#include <string>

#include "brix/qel/transport/QelMsgs.h"

namespace Brix::Cluster {

inline constexpr uint32_t kElectionMsgLength = 312;
inline constexpr uint32_t kElectionTextField = 104;
inline constexpr uint32_t kMaxHostIdLength = 100;
inline constexpr uint32_t kVersionCount = 4;
// Changes whenever the datagram or the election's rules change between
// builds; receivers drop datagrams of another value.
inline constexpr uint64_t kElectionBuild = 0x71656c0000000001ULL;

enum class ElectionMsgType : uint32_t {
    Startup = 0,
    StartElection = 1,
    AmMaster = 2,
    HostListVersion = 3,
    ForceMaster = 4,
};
// "StartupMsg" ... "ForceMasterMsg"; "Unknown" for another number.
const char* GetElectionMsgTypeName(uint32_t type);

struct ElectionMsg {
    uint32_t type = 0;
    uint64_t build = kElectionBuild;
    uint64_t sequence = 0;
    std::string faultDomainId;
    std::string hostId;
    uint64_t electionId = 0;
    uint64_t remaining = 0;
    uint64_t goodness = 0;
    uint32_t tcpPort = 0;
    uint64_t versions[kVersionCount] = {};
    bool degraded = false;

    bool Is(ElectionMsgType t) const { return type == static_cast<uint32_t>(t); }
};

// Exactly kElectionMsgLength bytes. Texts longer than their field are cut
// (fault domain id at 103 bytes, host id at 100).
std::string EncodeElectionMsg(const ElectionMsg& msg);

// The receive checks in order: length, host-id length, build, fault domain
// id (compared over at most 100 bytes). On failure the check carries the
// log line with prefix (the per-address throttle's) and address filled in;
// the datagram is dropped, never closed.
MsgCheck DecodeElectionMsg(const char* data, size_t length,
                           const std::string& ownFaultDomainId, const std::string& prefix,
                           const std::string& address, ElectionMsg& out);

// True when other wins over reference.
bool IsBetter(const ElectionMsg& other, const ElectionMsg& reference);

}  // namespace Brix::Cluster
