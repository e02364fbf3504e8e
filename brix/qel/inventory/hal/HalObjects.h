#pragma once
// The host abstraction's process-wide objects: the host, its datastores, its
// VMs and its root resource pool follow their parts of the host as listeners
// of the update chain and hand each update set to their monitor; the
// datastore object also reads a single datastore.

#include <functional>
#include <mutex>

#include "bindings/zund/zund.h"
#include "bindings/zund/zund.host.h"
#include "brix/qel/inventory/hal/HalVm.h"
#include "brix/qel/inventory/hal/QelInvtHost.h"

// Where a listener's update sets go: the monitor of its kind.
using HalUpdateHandler =
    std::function<void(Ostik::DataArray<Ostik::Core::PropertyCollector_::ObjectUpdate>*)>;

class HalHost : public QelHalPropertyListener, public Quillet::ObjectImpl {
  public:
    void HandleUpdates(Ostik::DataArray<Ostik::Core::PropertyCollector_::ObjectUpdate>*
                           updates) override;
    Quillet::Ref<Ostik::Core::PropertyCollector_::FilterSpec> GetFilterSpec() override;
    bool WantsPartialUpdates() override { return false; }

    // Set before the first connection: the chain reads it unlocked.
    void SetUpdateHandler(HalUpdateHandler handler) { _handler = std::move(handler); }
    // The last capability lumd reported; null before the first.
    Quillet::Ref<Zund::Host::Capability> GetCapability();

  private:
    ~HalHost() override = default;
    std::mutex _lock;
    Quillet::Ref<Zund::Host::Capability> _capability;
    HalUpdateHandler _handler;
};

class HalDatastore : public QelHalPropertyListener, public Quillet::ObjectImpl {
  public:
    void HandleUpdates(Ostik::DataArray<Ostik::Core::PropertyCollector_::ObjectUpdate>*
                           updates) override;
    Quillet::Ref<Ostik::Core::PropertyCollector_::FilterSpec> GetFilterSpec() override;
    bool WantsPartialUpdates() override { return false; }

    // Set before the first connection: the chain reads it unlocked.
    void SetUpdateHandler(HalUpdateHandler handler) { _handler = std::move(handler); }
    // Whether the datastore filter follows "info" as well.
    void SetFollowInfo(std::function<bool()> followInfo) {
        _followInfo = std::move(followInfo);
    }

    // False (logged) when lumd cannot be asked or answers no single mount.
    static bool GetHostMount(Ostik::MoRef* datastore,
                             Quillet::Ref<Zund::Host::MountInfo>& out);
    static bool GetInfo(Ostik::MoRef* datastore,
                        Quillet::Ref<Zund::Datastore_::Info>& out);
    static bool GetSummary(Ostik::MoRef* datastore,
                           Quillet::Ref<Zund::Datastore_::Summary>& out);

  private:
    ~HalDatastore() override = default;
    HalUpdateHandler _handler;
    std::function<bool()> _followInfo;
};

class HalResourcePool : public QelHalPropertyListener, public Quillet::ObjectImpl {
  public:
    void HandleUpdates(Ostik::DataArray<Ostik::Core::PropertyCollector_::ObjectUpdate>*
                           updates) override;
    Quillet::Ref<Ostik::Core::PropertyCollector_::FilterSpec> GetFilterSpec() override;
    bool WantsPartialUpdates() override { return false; }

    // Set before the first connection: the chain reads it unlocked.
    void SetUpdateHandler(HalUpdateHandler handler) { _handler = std::move(handler); }
    // Both are always 0: the root pool's children are not summed.
    static void QueryChildTotals(int64_t& cpu, int64_t& memory);

  private:
    ~HalResourcePool() override = default;
    HalUpdateHandler _handler;
};

namespace Hal {
// Creates the objects and registers the host, datastore, VM and pool
// listeners in this order; each call replaces the objects of the last.
void Init();
HalHost* GetHost();
HalVm* GetVm();
HalDatastore* GetDatastore();
HalResourcePool* GetResourcePool();
}  // namespace Hal
