/*
 * Builds plain host and VM records, turns host sets and a load table into candidate lists, and
 * answers the placement code's questions about the inventory. A test fills the public fields of a
 * FakeSource and passes it on as a PlacementSource, whose overrides return copies of those fields.
 * Requests to clear a history are noted for the test to read afterwards.
 */
#pragma once
// Small host and VM records and a scripted placement source for the tests.

#include <string>

#include "brix/qel/placement/GroupPlacement.h"
#include "brix/qel/placement/HostModel.h"
#include "quillet/system/Ref.h"

namespace Brix::Placement::Test {

constexpr int64_t kMB = 1048576;

// A host of 4 cores at 2 GHz and 16 GB with the given load and room.
inline Quillet::Ref<Inventory::Host> MakeHost(const std::string& id, int64_t cpuLoadMHz = 0,
                                              int64_t memLoadMB = 0,
                                              int64_t unreservedCpu = 8000,
                                              int64_t unreservedMem = 16384 * kMB) {
    auto host = Quillet::MakeRef<Inventory::Host>(id);
    host->numCpuCores = 4;
    host->cpuFrequencyHz = 2000000000;
    host->totalMemoryBytes = 16384 * kMB;
    host->cpuLoadMHz = cpuLoadMHz;
    host->memLoadMB = memLoadMB;
    // The default room matches the hardware above: 4 cores at 2000 MHz give 8000, and 16384 MB
    // times kMB is the whole memory in bytes. Room is not derived from the load, so a caller that
    // sets a load passes the matching room as well.
    host->unreservedCpu = unreservedCpu;
    host->unreservedMem = unreservedMem;
    return host;
}

inline Quillet::Ref<Inventory::Vm> MakeVm(const std::string& id, int64_t cpuRes = 0,
                                          int64_t memResMB = 0, int64_t overhead = 0) {
    auto vm = Quillet::MakeRef<Inventory::Vm>(id);
    vm->cpuRes = cpuRes;
    // Kept in megabytes, unlike the host's unreservedMem, which is in bytes.
    vm->memRes = memResMB;
    vm->overhead = overhead;
    vm->numCpu = 1;
    vm->configuredMemoryMB = 1024;
    return vm;
}

// The host choice's candidates, pointing into `sets` and `table`.
inline CandidateMap Candidates(const HostSetMap& sets, HostLoadTable& table) {
    CandidateMap out;
    for (const auto& [vm, hosts] : sets) {
        CandidateList& list = out[vm];
        for (const auto& host : hosts) {
            auto load = table.find(host);
            // Both pointers borrow from the arguments, so `sets` and `table` must outlive the
            // result. A host missing from the table stays a candidate with a null load.
            list.push_back({&host, load == table.end() ? nullptr : &load->second});
        }
    }
    return out;
}

class FakeSource : public PlacementSource {
  public:
    std::vector<Quillet::Ref<Inventory::Host>> GetHosts() override { return hosts; }
    HostSet GetFailoverHosts() override { return failover; }
    HostSetMap GetFailedHosts(const std::vector<std::string>&) override { return failed; }
    // Indexing adds an empty set for an unknown key, so a VM without an entry simply has no such
    // hosts.
    HostSet GetFaultDomainHosts(const std::string& key) override { return faultDomains[key]; }
    HostSet GetMosselHosts() override { return mosselHosts; }
    std::string GetLocalHostId() override { return "host-local"; }
    std::string GetMyHostId() override { return "cluster-id-local"; }
    bool MultiFdSupport() override { return multiFd; }
    bool ClearExecutionHistory(const std::string& key) override {
        cleared.push_back(key);
        return true;
    }
    std::optional<HostSet> GetPmemDatastoreHosts(const std::string& ds) override {
        auto it = pmem.find(ds);
        // Tells a datastore without an entry (nullopt) from one whose host set is empty.
        if (it == pmem.end()) return std::nullopt;
        return it->second;
    }

    std::vector<Quillet::Ref<Inventory::Host>> hosts;
    HostSet failover;
    HostSetMap failed;
    HostSetMap faultDomains;
    HostSet mosselHosts;
    bool multiFd = false;
    std::vector<std::string> cleared;
    HostSetMap pmem;
};

}  // namespace Brix::Placement::Test
