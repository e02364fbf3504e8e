#pragma once
// What the cluster modules read of a host list: its version, the cluster's
// fault domain id and, per host, its id, name, addresses, TLS thumbprint and
// kernel NICs. An immutable value shared by counted reference, so readers
// take a snapshot and never hold a lock while they use it.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace Brix::Cluster {

struct ClusterHostEntry {
    std::string hostId;
    std::string hostName;
    std::vector<std::string> addresses;  // numeric IPv4 or IPv6 text
    std::string sslThumbprint;
    bool hasZukNics = false;  // the entry carries a NIC array (possibly empty)
    std::vector<std::string> zukNics;
};

struct ClusterHostList {
    int64_t version = 0;
    std::string faultDomainId;
    std::vector<ClusterHostEntry> hosts;

    const ClusterHostEntry* Find(const std::string& hostId) const {
        for (const ClusterHostEntry& host : hosts)
            if (host.hostId == hostId) return &host;
        return nullptr;
    }
};

using HostListRef = std::shared_ptr<const ClusterHostList>;

}  // namespace Brix::Cluster
