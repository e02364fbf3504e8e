#pragma once
// The host monitor: turns lumd's updates of this host (and of its root
// resource pool's reservations) into one host change record per update set
// for the inventory's update queue. It keeps the host's last network
// configuration to name the physical NICs behind switches and opaque
// networks, and answers whether the host tells distributed-storage
// identities apart (its product version is 7.0.1 or later).
//
// OnUpdate runs only on the thread that delivers lumd's updates, the only
// writer of the network configuration; IsZezSupported on any thread.

#include <functional>
#include <string>

#include "bindings/pravl/pravl.query.h"
#include "bindings/zund/zund.host.h"
#include "brix/public/HostStateChange.h"
#include "kvx/common/KvxMutex.h"
#include "quillet/system/Optional.h"
#include "quillet/system/Ref.h"

class HalConnection;

namespace Brix {

class HalHostMonitor {
  public:
    using ObjectUpdates = Ostik::DataArray<Ostik::Core::PropertyCollector_::ObjectUpdate>;

    struct Sources {
        // lumd's product version; unset while lumd has not said.
        std::function<Quillet::Optional<std::string>()> productVersion;
        std::function<void(Brix::Notifications::HostStateChange*)> queueHostChange;
    };

    // What connection reports; the sources keep it.
    static Sources ConnectionSources(HalConnection& connection);
    explicit HalHostMonitor(Sources sources);
    void SetSources(Sources sources);

    void OnUpdate(ObjectUpdates* updates);
    // Once answered, the answer stays for the life of the monitor (its
    // agent's).
    bool IsZezSupported();

    Quillet::Ref<Brix::Inventory::Host::ProxySwitchInfo> HandleProxySwitch(
        Zund::Host::HostProxySwitch* proxySwitch);
    void HandleOpaqueNetwork(Zund::Host::OpaqueNetworkInfo* network,
                             std::vector<std::string>& pnics);

  private:
    Sources GetSources();

    Quillet::Ref<Zund::Host::NetworkInfo> _networkInfo;
    Quillet::Ref<KvxMutex> _lock;  // guards _zezSupported and _sources
    Quillet::Optional<bool> _zezSupported;
    Sources _sources;
};

}  // namespace Brix
