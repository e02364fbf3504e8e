/*
 * Builds ICMP echo requests for IPv4 and IPv6 and recovers the payload from the replies.
 * BuildEchoRequest and ProcessReply must keep to one payload layout, the first counting offsets
 * from the ICMP header, the second from 8 bytes later. ParseEchoReply skips the headers for
 * ProcessReply; matching the identifier and sequence is left to its caller, with SequenceWasSent
 * for the latter.
 */
#include "brix/qel/cluster/membership/ClusterPing.h"

#include <cstring>

#include "brix/qel/cluster/ClusterLoggers.h"
#include "quillet/system/Logger.h"

namespace Level = Quillet::Service::Level;

namespace Brix::Cluster {

namespace {
uint16_t Be16(const uint8_t* p) {
    return static_cast<uint16_t>(p[0] << 8 | p[1]);
}
template <typename T>
T Host(const uint8_t* p) {
    T v;
    std::memcpy(&v, p, sizeof v);
    return v;
}
}  // namespace

// Sums words in host byte order: a one's complement sum swaps bytes with its input, so a result
// stored by memcpy is right on the wire.
uint16_t InternetChecksum(const uint8_t* data, size_t length) {
    uint32_t sum = 0;
    size_t i = 0;
    for (; i + 1 < length; i += 2) {
        uint16_t word;
        std::memcpy(&word, data + i, 2);
        sum += word;
    }
    if (i < length) {
        uint16_t word = 0;
        std::memcpy(&word, data + i, 1);
        sum += word;
    }
    while (sum >> 16) sum = (sum & 0xffff) + (sum >> 16);
    return static_cast<uint16_t>(~sum);
}

void BuildEchoRequest(bool ipv6, uint16_t identifier, uint16_t sequence,
                      const ClusterPingData& data, bool withChecksum,
                      std::vector<uint8_t>& out) {
    out.assign(8 + kPingDataFixed + data.name.size(), 0);
    out[0] = ipv6 ? 128 : 8;
    out[4] = identifier >> 8;
    out[5] = identifier & 0xff;
    out[6] = sequence >> 8;
    out[7] = sequence & 0xff;
    // Host byte order, unlike the header, as ProcessReply reads it.
    std::memcpy(&out[8], &data.sendTimeUs, 8);
    std::memcpy(&out[16], &data.pingerId, 4);
    // Cut at 46 bytes; bytes 66 and 67 stay zero before the name length.
    std::memcpy(&out[20], data.address.data(),
                std::min(data.address.size(), kPingAddressField));
    const uint32_t nameLength = static_cast<uint32_t>(data.name.size());
    std::memcpy(&out[68], &nameLength, 4);
    std::memcpy(&out[72], data.name.data(), data.name.size());
    if (withChecksum) {
        // The checksum field must still be zero here.
        const uint16_t sum = InternetChecksum(out.data(), out.size());
        std::memcpy(&out[2], &sum, 2);
    }
}

bool ProcessReply(const uint8_t* data, size_t length, ClusterPingData& out) {
    if (length < kPingDataFixed) {
        QUILLET_LOG(Log(), Level::Verbose,
                    "ICMP data length %1 smaller than sizeof(ClusterPingData) %2", length,
                    kPingDataFixed);
        return false;
    }
    const uint32_t nameLength = Host<uint32_t>(data + 60);
    // Added in 64 bits so a huge name length cannot wrap; a name of 5 needs length 69.
    if (static_cast<uint64_t>(length) != kPingDataFixed + uint64_t{nameLength}) return false;
    out.sendTimeUs = Host<uint64_t>(data);
    out.pingerId = Host<uint32_t>(data + 8);
    const char* text = reinterpret_cast<const char*>(data + 12);
    out.address.assign(text, strnlen(text, kPingAddressField));
    out.name.assign(reinterpret_cast<const char*>(data + kPingDataFixed), nameLength);
    return true;
}

bool ParseEchoReply(bool ipv6, const uint8_t* packet, size_t length, EchoReply& out) {
    size_t header = 0;
    if (!ipv6) {
        if (length < 1) return false;
        // The low four bits count 32-bit words: 5 means a 20-byte IP header, hence at least 28
        // bytes in all.
        header = 4u * (packet[0] & 15);
        if (length < header + 8) {
            QUILLET_LOG(Log(), Level::Verbose, "ICMP packet length %1 too short", length);
            return false;
        }
    } else if (length < 8) {
        return false;
    }
    const uint8_t* icmp = packet + header;
    if (icmp[0] != (ipv6 ? 129 : 0)) return false;
    out.identifier = Be16(icmp + 4);
    out.sequence = Be16(icmp + 6);
    return ProcessReply(icmp + 8, length - header - 8, out.data);
}

bool SequenceWasSent(uint16_t sequence, uint32_t sent) {
    if (sent == 0) return false;
    const uint16_t last = static_cast<uint16_t>(sent - 1);
    // The distance wraps at 16 bits: after 65537 passes last is 0, so sequence 65535 is 1 back and
    // accepted; after 3 passes, sequence 3 is 65535 back and refused.
    const uint16_t back = static_cast<uint16_t>(last - sequence);
    return back < 0x8000 && back < sent;
}

}  // namespace Brix::Cluster
