/*
 * Answers the service object's cluster calls from plain fields, with no network, thread or
 * election behind them. Most pushes leave a short text in calls, in order, while verifications and
 * power-off file calls have records of their own. SetHostList also applies a version rule and
 * changes what later reads return. Just the power-off file records are guarded by a lock, so a
 * test must not change the other fields while another thread uses them.
 */
#pragma once
// A cluster manager that keeps what the service object pushes and answers
// the reads from fields a test sets.

#include <functional>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "bindings/brix/brix.h"
#include "bindings/zund/zund.h"
#include "brix/qel/cluster/ClusterManager.h"
#include "kvx/common/KvxLro.h"
#include "quillet/system/Logger.h"

namespace QelTest {

// Methods without a field behind them give a fixed answer and record nothing; AllHostsLive, for
// example, says true whatever the slaves are.
class FakeCluster final : public Brix::Cluster::ClusterManager, public Quillet::ObjectImpl {
  public:
    void Start() override {}
    void SetHostId(const std::string& id) override { hostId = id; }
    void GetHostId(std::string& out) override { out = hostId; }
    // Also notes the operation that asked and the user it runs for.
    std::string GetFaultDomainId() override {
        // Both the operation id and the current operation belong to the calling thread, so they
        // have to be picked up here, during the call.
        askedByOpId = Quillet::Service::GetThreadLogContext("opID");
        // Outside an operation askedForUser keeps its earlier value; inside one whose reason is
        // not a user it becomes empty.
        if (KvxLRO* operation = KvxLRO::GetCurrent()) {
            Quillet::Ref<Zund::TaskReason> reason = operation->GetReason();
            auto* user = dynamic_cast<Zund::TaskReasonUser*>(reason.GetPtr());
            askedForUser = user ? user->userName : std::string();
        }
        return faultDomainId;
    }
    // Null even when a list was pushed; the pushed list can be read through CopyHostList.
    Brix::Cluster::HostListRef GetHostList() override { return nullptr; }
    // Hands out the stored object itself, not a copy, so a change made through it shows in later
    // reads.
    Quillet::Ref<Brix::HostList> CopyHostList() override { return hostList; }
    int64_t GetHostListVersion() override { return hostListVersion; }
    void GetHostIndex(std::unordered_map<std::string, Brix::Cluster::ClusterHostEntry>&) override {}
    int64_t GetClusterConfigVersion() override { return clusterConfigVersion; }
    int64_t GetVmMetadataVersion() override { return vmMetadataVersion; }
    void GetHbDatastoreCounts(uint32_t& total, uint32_t& active) override { total = active = 0; }
    bool IsInTemporalCache(const std::string& path) override {
        return recentlyLocked.count(path) != 0;
    }
    void GetMaster(Quillet::Ref<Brix::Cluster::ClusterMaster>& out) override { out = master; }
    void GetSlaves(std::map<std::string, Quillet::Ref<Brix::Cluster::ClusterSlave>>& out) override {
        out = slaves;
    }
    bool LookupKvStore(const std::string&, std::string&) override { return false; }
    bool GetHostInfo(const std::string&, Brix::Cluster::ClusterHostEntry&) override {
        return false;
    }
    void GetIsolationAddresses(std::set<std::string>&) override {}
    bool IsIsolated() override { return false; }
    bool AllHostsLive() override { return true; }
    bool SlavePartitionedOrIsolated() override { return false; }
    bool HasLiveSlave() override { return false; }
    void SetCandidacyAllowed(bool) override {}
    void ForceMaster() override {}
    void SetElectionFlag(bool) override {}
    void GetLocalZuknics(std::vector<std::string>&) override {}
    std::shared_ptr<Brix::AgentPings> GetPingService() override { return nullptr; }
    bool CreatePowerOffFile(const std::string&, PowerOffCallback) override { return false; }
    uint32_t CancelPowerOffFile(const std::string&) override { return 1; }
    bool CheckPowerOffFile(const std::string&, PowerOffCallback) override { return false; }
    bool RemovePowerOffFile(const std::string& vmPath) override {
        NotePowerOffFileCall("remove " + vmPath);
        return false;
    }
    bool RemoveLeftPowerOffFile(const std::string& vmPath) override {
        NotePowerOffFileCall("removeLeft " + vmPath);
        return false;
    }
    // Taken only while takesChecks is set; the answer waits in checks.
    bool CheckIfPowerOffFileExists(const std::string& vmPath,
                                   PowerOffFileCheck callback) override {
        std::lock_guard<std::mutex> hold(powerOffFileLock);
        // A refused check leaves no record, and its callback is dropped without being called.
        if (!takesChecks) return false;
        powerOffFileCalls.push_back("check " + vmPath);
        // The callback is kept and not run, so the test decides when the answer comes and what it
        // is.
        checks.emplace_back(vmPath, std::move(callback));
        return true;
    }
    bool CheckDatastoreLock(const std::string&, LockCallback) override { return false; }
    uint32_t VerifyProtection(const std::set<std::string>& vms, const std::string& datastore,
                              const std::optional<int64_t>& startTime,
                              const std::optional<std::string>& host) override {
        // Noted before the answer is chosen, so calls answered with 0 are recorded too.
        verifications.push_back({vms, datastore, startTime, host});
        return verifies ? 1 : 0;
    }
    // The version rule: a list of another fault domain, a newer one, or a
    // version 0 over a version 0 is taken, with the host id given.
    bool SetHostList(Quillet::Ref<Brix::HostList> list,
                     const std::optional<std::string>& id) override {
        // Written before the version rule, so refused lists appear in calls as well.
        calls.push_back("hostList " + std::to_string(list->version));
        // With version 5 held, the same fault domain's 5 is refused and its 6 is taken. A list of
        // another fault domain is taken even at version 1, so the held version can go down.
        if (list->faultDomainId == faultDomainId && list->version <= hostListVersion &&
            !(list->version == 0 && hostListVersion == 0))
            return false;
        hostListVersion = list->version;
        faultDomainId = list->faultDomainId;
        hostList = list;
        // Without an id the host id known so far stays.
        if (id) hostId = *id;
        return true;
    }
    void SetVmMetadata(Quillet::Ref<Brix::VirtualMachineMetadata> m, bool skip) override {
        // Just the text is kept. vmMetadataVersion does not follow the push, so reads keep
        // returning what the test set; the cluster config below works the same way.
        calls.push_back("vmMetadata " + std::to_string(m->version) + (skip ? " skip" : ""));
    }
    void SetClusterConfig(Quillet::Ref<Brix::ConfigInfoEx> c) override {
        calls.push_back("clusterConfig " + std::to_string(c->version));
    }
    bool SetKvStore(Quillet::Ref<Brix::KvStore>, const std::string&, bool) override {
        calls.push_back("kvStore");
        return true;
    }
    bool SetKey(const std::string&, const std::string&) override { return false; }
    bool DeleteKey(const std::string&) override { return false; }
    // The watcher is dropped, so no key change is ever reported through it.
    void WatchKey(const std::string&, KvWatcher, bool) override {}

    std::string hostId, faultDomainId;
    std::string askedByOpId, askedForUser;
    int64_t hostListVersion = 0, clusterConfigVersion = 0, vmMetadataVersion = 0;
    Quillet::Ref<Brix::HostList> hostList;  // the last one pushed
    Quillet::Ref<Brix::Cluster::ClusterMaster> master;
    std::map<std::string, Quillet::Ref<Brix::Cluster::ClusterSlave>> slaves;
    // Host list, VM metadata, cluster config and key store pushes in the order they came, for
    // tests that check the order.
    std::vector<std::string> calls;
    struct Verification {
        std::set<std::string> vms;
        std::string datastore;
        std::optional<int64_t> startTime;
        std::optional<std::string> host;
    };
    std::vector<Verification> verifications;
    bool verifies = false;
    std::set<std::string> recentlyLocked;  // datastores in the temporal cache
    // The power-off file calls, in order: a check taken ("check"), "remove"
    // or "removeLeft", then the VM path; the checks' answers, for the test
    // to give.
    std::mutex powerOffFileLock;
    // Read under the lock above, so a test that changes it while checks may be coming in has to
    // hold that lock.
    bool takesChecks = false;
    std::vector<std::string> powerOffFileCalls;
    std::vector<std::pair<std::string, PowerOffFileCheck>> checks;  // VM path, answer

  private:
    // Takes the lock itself. It must not be called with the lock held, since a std::mutex cannot
    // be locked twice by one thread.
    void NotePowerOffFileCall(std::string call) {
        std::lock_guard<std::mutex> hold(powerOffFileLock);
        powerOffFileCalls.push_back(std::move(call));
    }
};

}  // namespace QelTest
