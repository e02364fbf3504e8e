#pragma once
// What the cluster modules read of a host list: its version, the cluster's
// fault domain id and, per host, its id, name, addresses, TLS thumbprint and
// kernel NICs. An immutable value shared by counted reference, so readers
// take a snapshot and never hold a lock while they use it.

#include <sys/socket.h>

#include <cstdint>
#include <memory>
#include <set>
#include <string>
#include <vector>

namespace Brix {
class HostList;
}
namespace Quillet {
class Writer;
}

namespace Brix::Cluster {

// One resolved address: the socket address as the resolver gave it and the
// text it came from.
struct ResolvedAddress {
    sockaddr_storage address{};
    socklen_t length = 0;
    std::string text;
};

struct ClusterHostEntry {
    std::string hostId;
    std::string hostName;
    // The numeric IPv4 or IPv6 texts that resolved, in the list's order.
    std::vector<std::string> addresses;
    std::string sslThumbprint;
    bool hasZukNics = false;  // the entry carries a NIC array (possibly empty)
    std::vector<std::string> zukNics;
    std::vector<ResolvedAddress> resolved;  // one per entry of addresses
    std::vector<std::string> heartbeatDatastores;
    // Keys of the host's heartbeat slots on a cluster file system.
    std::vector<std::string> macs;

    // Whether address (any text of it) is one of the host's addresses.
    bool HasAddress(const std::string& address) const;
};

struct ClusterHostList {
    int64_t version = 0;
    std::string faultDomainId;
    // Only hosts with at least one usable address; a later entry with the
    // same id replaces an earlier one in place.
    std::vector<ClusterHostEntry> hosts;
    // The thumbprint of every host of the list, left-out hosts included.
    std::set<std::string> thumbprints;

    const ClusterHostEntry* Find(const std::string& hostId) const {
        for (const ClusterHostEntry& host : hosts)
            if (host.hostId == hostId) return &host;
        return nullptr;
    }
    bool HasHost(const std::string& hostId) const { return Find(hostId) != nullptr; }
    // Lists built by hand may leave thumbprints empty: the hosts count too.
    bool HasThumbprint(const std::string& thumbprint) const {
        if (thumbprint.empty()) return false;
        if (thumbprints.count(thumbprint)) return true;
        for (const ClusterHostEntry& host : hosts)
            if (host.sslThumbprint == thumbprint) return true;
        return false;
    }
    // The first host whose thumbprint it is; null for none.
    const ClusterHostEntry* FindThumbprint(const std::string& thumbprint) const {
        if (thumbprint.empty()) return nullptr;
        for (const ClusterHostEntry& host : hosts)
            if (host.sslThumbprint == thumbprint) return &host;
        return nullptr;
    }
    // Whether a host at that address has that thumbprint: a certificate
    // speaks for a host only from one of that host's addresses.
    bool HasThumbprintAt(const std::string& thumbprint, const std::string& address) const {
        if (thumbprint.empty()) return false;
        for (const ClusterHostEntry& host : hosts)
            if (host.sslThumbprint == thumbprint && host.HasAddress(address)) return true;
        return false;
    }
    // Every address of every host, in the list's order.
    std::vector<std::string> AllAddresses() const {
        std::vector<std::string> all;
        for (const ClusterHostEntry& host : hosts)
            all.insert(all.end(), host.addresses.begin(), host.addresses.end());
        return all;
    }
    // "%1ClusterHostList:\n", the version line, then one line per host.
    void Print(Quillet::Writer& writer, const std::string& prefix) const;
};

using HostListRef = std::shared_ptr<const ClusterHostList>;

}  // namespace Brix::Cluster
