/*
 * Builds the host list, cluster configuration and VM metadata that a management server would push,
 * and hands them to a cluster manager as a work item on its host's agent. The objects are built in
 * full on the caller's side before the work item is queued, so the item only makes the calls. Its
 * result comes back through a shared ProtectPush, which the caller polls while it keeps the
 * cluster running. Protect does that polling itself; the two Start functions leave it to their
 * caller.
 */
#include "brix/qel/cluster/test/InProcessProtection.h"

#include <exception>
#include <memory>

#include "bindings/brix/brix.h"
#include "bindings/zund/zund.cluster.h"
#include "bindings/zund/zund.h"
#include "brix/qel/cluster/test/DictionaryEntries.h"
#include "brix/qel/cluster/test/InProcessCluster.h"
#include "ostik/typeSystem/MoRef.h"
#include "ostik/typeSystem/Type.h"

namespace InProcess {

using Quillet::Ref;

namespace {

// Turns the test's plain host list into the binding object, one HostInfo per entry in the same
// order. Every host gets the same single heartbeat datastore.
Ref<Brix::HostList> HostListOf(const Brix::Cluster::ClusterHostList& hosts,
                               const std::string& datastore) {
    Ref<Brix::HostList> list(new Brix::HostList());
    list->faultDomainId = hosts.faultDomainId;
    // The caller's list is const and keeps its version: one at version 4 is pushed as 5, and
    // pushed again unchanged it is 5 again.
    list->version = hosts.version + 1;
    for (const Brix::Cluster::ClusterHostEntry& entry : hosts.hosts) {
        Ref<Brix::HostInfo> host(new Brix::HostInfo());
        host->hostId = entry.hostId;
        host->hostName = entry.hostName;
        host->sslThumbprint = entry.sslThumbprint;
        host->GetIpAddress()->elements = entry.addresses;
        // A list without them would switch the storage heartbeats off.
        host->GetHeartbeatDatastore()->elements = {datastore};
        host->lumdPort = 443;
        host->version = "1.0";
        host->build = "1";
        list->GetHost()->Append(host.GetPtr());
    }
    return list;
}

// Builds a fresh configuration whose version is 1 on every call, unlike the metadata, whose
// version the caller passes in.
Ref<Brix::ConfigInfoEx> ConfigOf(const std::string& domain,
                                 const std::vector<std::string>& vmPaths) {
    Ref<Brix::ConfigInfoEx> config(new Brix::ConfigInfoEx());
    config->faultDomainId = domain;
    config->version = 1;
    config->vmSwapPlacement = std::string("vmDirectory");
    config->hovaConfig = new Zund::Cluster::HovaConfigInfo();
    config->hovaConfig->enabled = 1;
    config->hovaConfig->vmMonitoring = std::string("vmMonitoringDisabled");
    config->hovaConfig->hostMonitoring = std::string("enabled");
    config->hovaConfig->vmComponentProtecting = std::string("disabled");
    config->hovaConfig->defaultVmSettings = new Zund::Cluster::HovaVmSettings();
    config->hovaConfig->defaultVmSettings->restartPriority = std::string("medium");
    config->hovaConfig->defaultVmSettings->isolationResponse = std::string("powerOff");
    for (const std::string& path : vmPaths) {
        Ref<Brix::HovaVmConfigInfo> vm(new Brix::HovaVmConfigInfo());
        // The server's own name of the VM, which the agent does not read.
        vm->key = Ostik::MoRef::Create(
            Ostik::AsManagedObjectType(Zund::VirtualMachine::_GetStaticType()),
            "vm-" + std::to_string(config->GetHovaVmConfig()->elements.size() + 1));
        vm->cfgFilePath = path;
        // Appended after its key is made: the key takes the list's size plus one, so the first VM
        // is vm-1 and the second vm-2.
        config->GetHovaVmConfig()->Append(vm.GetPtr());
    }
    config->vantleConfig = new Zund::Cluster::VantleConfigInfo();
    config->vantleFlattenSharesEnabled = false;
    return config;
}

// Hosts and VMs are named once in the dictionary; the compatibility masks and the protection list
// refer to them only by number.
Ref<Brix::VirtualMachineMetadata> MetadataOf(const Brix::Cluster::ClusterHostList& hosts,
                                             const std::vector<std::string>& vmPaths,
                                             int64_t version) {
    Ref<Brix::VirtualMachineMetadata> metadata(new Brix::VirtualMachineMetadata());
    metadata->faultDomainId = hosts.faultDomainId;
    metadata->version = version;
    std::vector<std::pair<int32_t, std::string>> hostEntries, vmEntries;
    // A host's number is the count of entries before it, so it equals its position in hosts.hosts.
    // The mask loop below relies on that.
    for (const Brix::Cluster::ClusterHostEntry& entry : hosts.hosts)
        hostEntries.emplace_back(static_cast<int32_t>(hostEntries.size()), entry.hostId);
    for (const std::string& path : vmPaths)
        vmEntries.emplace_back(static_cast<int32_t>(vmEntries.size()), path);
    metadata->dictionary = new Brix::HostVmDictionary();
    metadata->dictionary->hosts = ClusterTest::Entries(hostEntries);
    metadata->dictionary->vms = ClusterTest::Entries(vmEntries);
    // Bit i of the mask: host number i.
    std::vector<unsigned char> everywhere(hosts.hosts.size() / 8 + 1);
    // With 10 hosts the mask has 10 / 8 + 1 = 2 bytes, and host 9 sets bit 1 of byte 1, giving
    // 0xff, 0x03. With 8 hosts the second byte stays zero.
    for (size_t i = 0; i < hosts.hosts.size(); ++i)
        everywhere[i / 8] =
            static_cast<unsigned char>(everywhere[i / 8] | (1u << (i % 8)));
    metadata->compatMatrix = new Brix::VmCompatMatrix();
    metadata->protectionList = new Brix::VmProtectionList();
    // The index must be the one the dictionary gave this path, or the mask and the protection
    // entry would apply to another VM.
    for (const auto& [index, path] : vmEntries) {
        Ref<Brix::VmCompatibility> compat(new Brix::VmCompatibility());
        compat->index = index;
        compat->compatMask = everywhere;
        metadata->compatMatrix->GetRestartCompat()->Append(compat.GetPtr());
        metadata->protectionList->GetVms()->elements.push_back(index);
    }
    return metadata;
}

}  // namespace

// Returns as soon as the work item is queued. A null hosts means the cluster's own list, and the
// reference to either is used only before the return.
std::shared_ptr<ProtectPush> StartProtect(InProcessCluster& cluster, Host& master,
                                          const std::vector<std::string>& vmPaths,
                                          const Brix::Cluster::ClusterHostList* hosts) {
    auto outcome = std::make_shared<ProtectPush>();
    Ref<Brix::Cluster::ClusterManagerImpl> cm = master.cm;
    const std::string id = master.id;
    const Brix::Cluster::ClusterHostList& pushed = hosts ? *hosts : *cluster.list;
    Ref<Brix::HostList> list = HostListOf(pushed, cluster.datastore);
    Ref<Brix::ConfigInfoEx> config = ConfigOf(pushed.faultDomainId, vmPaths);
    // The counter lives in the cluster and rises with each call, so a later push carries a higher
    // metadata version even when an earlier one failed.
    Ref<Brix::VirtualMachineMetadata> metadata =
        MetadataOf(pushed, vmPaths, ++cluster.metadataVersion);
    // Everything is captured by value: the item may run after this function has returned, and the
    // shared outcome outlives whichever side lets go first.
    cluster.scheduler.Agent(master.id).RunNamedWorkItem(
        "Protect", [outcome, cm, id, list, config, metadata] {
            try {
                // The first call that throws skips the rest: if SetClusterConfig fails, the host
                // list has been handed over but the metadata never is.
                cm->SetHostId(id);
                cm->SetHostList(list);
                cm->SetClusterConfig(config);
                cm->SetVmMetadata(metadata, false);
            } catch (const std::exception& e) {
                outcome->error = e.what();
            } catch (...) {
                outcome->error = "a fault";
            }
            // Set last and outside the try, after a failure too, so whoever sees done finds the
            // final error.
            outcome->done = true;
        });
    return outcome;
}

// Pushes only the host ID and host list, with no configuration or metadata, and leaves the
// cluster's metadata version alone.
std::shared_ptr<ProtectPush> StartHostList(InProcessCluster& cluster, Host& host,
                                           const Brix::Cluster::ClusterHostList& hosts) {
    auto outcome = std::make_shared<ProtectPush>();
    Ref<Brix::Cluster::ClusterManagerImpl> cm = host.cm;
    const std::string id = host.id;
    Ref<Brix::HostList> list = HostListOf(hosts, cluster.datastore);
    cluster.scheduler.Agent(host.id).RunNamedWorkItem("HostList", [outcome, cm, id, list] {
        try {
            cm->SetHostId(id);
            cm->SetHostList(list);
        } catch (const std::exception& e) {
            outcome->error = e.what();
        }
        outcome->done = true;
    });
    return outcome;
}

std::string Protect(InProcessCluster& cluster, Host& master,
                    const std::vector<std::string>& vmPaths) {
    const std::shared_ptr<ProtectPush> outcome = StartProtect(cluster, master, vmPaths);
    // Advances the cluster at most 60 times and stops once the item has ended. On giving up, the
    // item still holds its own share of the outcome and may finish later.
    for (int second = 0; second < 60 && !outcome->done; ++second) cluster.Second();
    if (!outcome->done) return "the pushes did not end";
    return outcome->error;
}

}  // namespace InProcess
