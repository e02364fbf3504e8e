#pragma once
// The agent's own ICMP echo packets: requests carry a private payload that
// names the pinger and the address pinged, and a reply counts only when it
// echoes that payload under this process's identifier and a sequence the
// pinger has sent.

#include <cstdint>
#include <string>
#include <vector>

#include "brix/qel/common/AgentPings.h"

namespace Brix::Cluster {

using PingerControl = Brix::PingerControl;

// The payload after the 8-byte ICMP header: 64 fixed bytes and the name.
struct ClusterPingData {
    uint64_t sendTimeUs = 0;
    uint32_t pingerId = 0;
    std::string address;  // at most 46 characters
    std::string name;
};
constexpr size_t kPingDataFixed = 64;
constexpr size_t kPingAddressField = 46;

// RFC 1071 over the bytes as they stand.
uint16_t InternetChecksum(const uint8_t* data, size_t length);

// An echo request (type 8, or 128 for ICMPv6); withChecksum false leaves the
// checksum to the kernel.
void BuildEchoRequest(bool ipv6, uint16_t identifier, uint16_t sequence,
                      const ClusterPingData& data, bool withChecksum,
                      std::vector<uint8_t>& out);

// An echo reply as read: the ICMP header fields and the echoed payload.
struct EchoReply {
    uint16_t identifier = 0;
    uint16_t sequence = 0;
    ClusterPingData data;
};
// The IPv4 socket's buffer starts with the IP header, the IPv6 one with the
// ICMPv6 message. False for anything that is not one of our echo replies.
bool ParseEchoReply(bool ipv6, const uint8_t* packet, size_t length, EchoReply& out);
// The payload check alone: the fixed part and a name length that fills the
// rest exactly.
bool ProcessReply(const uint8_t* data, size_t length, ClusterPingData& out);

// Whether a reply's sequence is one a pinger that has sent `sent` passes
// may have sent (16-bit counter, accepted within the last half range).
bool SequenceWasSent(uint16_t sequence, uint32_t sent);

}  // namespace Brix::Cluster
