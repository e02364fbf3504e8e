#pragma once
// The host abstraction's objects, one set per connection to lumd: the host,
// its datastores, its VMs and its root resource pool follow their parts of
// the host as listeners of the connection's update chain and hand each
// update set to their monitor; the datastore object also reads a single
// datastore.

#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "bindings/zund/zund.h"
#include "bindings/zund/zund.host.h"
#include "brix/qel/inventory/hal/HalVm.h"
#include "brix/qel/inventory/hal/QelInvtHost.h"

// The host's network system; the connection's lumd is asked on every call.
class HalNetworkSystem : public Quillet::ObjectImpl {
  public:
    // The default gateways lumd reports (either may be unset); null when
    // the host has no network system. Throws when lumd cannot be asked.
    Quillet::Ref<Zund::Host::IpRouteConfig> GetIpRouteConfig(HalConnection& connection);

  private:
    ~HalNetworkSystem() override = default;
};

class HalHost : public HalMonitoredListener {
  public:
    HalHost();
    void HandleUpdates(Ostik::DataArray<Ostik::Core::PropertyCollector_::ObjectUpdate>*
                           updates) override;
    Quillet::Ref<Ostik::Core::PropertyCollector_::FilterSpec> GetFilterSpec() override;
    bool WantsPartialUpdates() override { return false; }

    // The last capability lumd reported; null before the first.
    Quillet::Ref<Zund::Host::Capability> GetCapability();
    HalNetworkSystem* GetNetworkSystem() { return _networkSystem.GetPtr(); }

    // Host operations on connection's lumd (HalHostOps.cpp), on the
    // caller's thread.
    // lumd's faults pass; a missing object throws HostCommunication unless
    // said otherwise.
    //
    // Registers the VM of the configuration path into the compute
    // resource's root pool on this host, for failover where the host
    // knows of it; pool only names the caller's pool in the failures.
    static void RegisterVm(HalConnection& connection, const std::string& path,
                           const Quillet::Optional<std::string>& name, Ostik::MoRef* pool,
                           Quillet::Ref<Ostik::MoRef>& task);
    static void StartSecondaryOnRemoteHost(HalConnection& connection,
                                           const std::string& vmId,
                                           const std::string& secondaryPath,
                                           const std::string& host, int32_t port,
                                           const std::string& sslThumbprint,
                                           Quillet::Ref<Ostik::MoRef>& task);
    static void UpdateSslThumbprintInfo(HalConnection& connection,
                                        Zund::Host::SslThumbprintInfo* info,
                                        const std::string& action);
    // A port that lumd already holds counts as loaded; DvsFault without the
    // host's switch manager.
    static void LoadDvPort(HalConnection& connection, const std::string& switchUuid,
                           const std::string& portKey, const std::string& location);
    // Nothing without a firmware system.
    static void SyncConfiguration(HalConnection& connection);
    static void GetSystemResources(HalConnection& connection,
                                   Quillet::Ref<Zund::Host::SystemResourceInfo>& out);
    static void UpdateSystemResources(HalConnection& connection,
                                      Zund::Host::SystemResourceInfo* info);
    static void GetHostSystem(HalConnection& connection,
                              Quillet::Ref<Zund::HostSystemStub>& out);
    // The memory overhead of a VM of that configuration on this host.
    static int64_t QueryOverheadEx(HalConnection& connection,
                                   Zund::Vm::ConfigInfo* config);

    // Opens or closes the agent's ruleset "qel" for its ports (the
    // fault-tolerance ruleset is opened with it, never closed). Never
    // throws: false, logged, when lumd refused or failed a step; true
    // without a firewall system.
    static bool ConfigureFirewall(HalConnection& connection, bool open, uint32_t tcpPort,
                                  uint32_t udpPort);

  private:
    ~HalHost() override = default;
    std::mutex _lock;
    Quillet::Ref<Zund::Host::Capability> _capability;
    const Quillet::Ref<HalNetworkSystem> _networkSystem;
};

class HalDatastore : public HalMonitoredListener {
  public:
    void HandleUpdates(Ostik::DataArray<Ostik::Core::PropertyCollector_::ObjectUpdate>*
                           updates) override;
    Quillet::Ref<Ostik::Core::PropertyCollector_::FilterSpec> GetFilterSpec() override;
    bool WantsPartialUpdates() override { return false; }

    // Whether the datastore filter follows "info" as well.
    void SetFollowInfo(std::function<bool()> followInfo) {
        _followInfo = std::move(followInfo);
    }

    // Reads on connection's lumd. False (logged) when lumd cannot be asked
    // or answers no single mount.
    static bool GetHostMount(HalConnection& connection, Ostik::MoRef* datastore,
                             Quillet::Ref<Zund::Host::MountInfo>& out);
    static bool GetInfo(HalConnection& connection, Ostik::MoRef* datastore,
                        Quillet::Ref<Zund::Datastore_::Info>& out);
    static bool GetSummary(HalConnection& connection, Ostik::MoRef* datastore,
                           Quillet::Ref<Zund::Datastore_::Summary>& out);

  private:
    ~HalDatastore() override = default;
    std::function<bool()> _followInfo;
};

class HalResourcePool : public HalMonitoredListener {
  public:
    void HandleUpdates(Ostik::DataArray<Ostik::Core::PropertyCollector_::ObjectUpdate>*
                           updates) override;
    Quillet::Ref<Ostik::Core::PropertyCollector_::FilterSpec> GetFilterSpec() override;
    bool WantsPartialUpdates() override { return false; }

    // Both are always 0: the root pool's children are not summed.
    static void QueryChildTotals(HalConnection& connection, int64_t& cpu,
                                 int64_t& memory);

  private:
    ~HalResourcePool() override = default;
};

// One connection's host objects, made together by Hal::Init.
struct HalHostObjects {
    Quillet::Ref<HalHost> host;
    Quillet::Ref<HalVm> vm;
    Quillet::Ref<HalDatastore> datastore;
    Quillet::Ref<HalResourcePool> pool;
};

namespace Hal {
// Creates connection's objects and registers the host, datastore, VM and
// pool listeners in this order on it; a later call on the same connection
// replaces its objects, which stop listening. Each agent's connection has
// its own.
void Init(HalConnection& connection);
// On the installed connection (HalCnx::Get).
void Init();
// The objects of the installed connection (HalCnx::Get); null before its
// Init.
HalHost* GetHost();
HalVm* GetVm();
HalDatastore* GetDatastore();
HalResourcePool* GetResourcePool();
// connection's; null before its Init. Counted, so a replacing Init leaves
// them to their holder.
Quillet::Ref<HalHost> GetHost(HalConnection& connection);
Quillet::Ref<HalVm> GetVm(HalConnection& connection);
}  // namespace Hal
