#pragma once
// The agent's one connection to the host management service lumd on its own
// host: an HTTPS stub adapter to "localhost" that accepts only the host's own
// certificate, a local-ticket login that moves to lumd's direct endpoint, the
// walk of the service content into a directory of managed objects, the
// property-collector update chain that feeds the host objects' listeners,
// and the monitor that reconnects while lumd is away.

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "bindings/pravl/pravl.query.fwd.h"
#include "kvx/common/KvxMutex.h"
#include "kvx/common/KvxScheduler.h"
#include "ostik/soap/client/SoapStubAdapter.h"
#include "ostik/typeSystem/MoRef.h"
#include "ostik/typeSystem/Type.h"
#include "ostik/typeSystem/Values.h"
#include "quillet/system/Object.h"
#include "quillet/system/Ref.h"

namespace Quillet::Http {
class ConnectionSpec;
}
namespace Quillet::Service {
class Logger;
}
namespace Zund {
class AboutInfo;
class SessionManager;
class ServiceInstanceContent;
class ProxyServiceStub;
}  // namespace Zund

// What a host object follows through the property collector.
class QelHalPropertyListener : public virtual Quillet::Object {
  public:
    // The object updates of this listener's filter in one update set; never
    // empty. Runs under "HalCnx:Listener" on the SOAP completion thread.
    virtual void HandleUpdates(
        Ostik::DataArray<Ostik::Core::PropertyCollector_::ObjectUpdate>* updates) = 0;
    virtual Quillet::Ref<Ostik::Core::PropertyCollector_::FilterSpec> GetFilterSpec() = 0;
    virtual bool WantsPartialUpdates() = 0;

  protected:
    virtual ~QelHalPropertyListener() = default;
};

// Where a host object's update sets go: the monitor of its kind.
using HalUpdateHandler =
    std::function<void(Ostik::DataArray<Ostik::Core::PropertyCollector_::ObjectUpdate>*)>;

// A host object's listener that hands every update set to its monitor.
class HalMonitoredListener : public QelHalPropertyListener, public Quillet::ObjectImpl {
  public:
    // Set before the first connection: the chain reads it unlocked.
    void SetUpdateHandler(HalUpdateHandler handler) { _handler = std::move(handler); }

  protected:
    ~HalMonitoredListener() override = default;
    void Forward(
        Ostik::DataArray<Ostik::Core::PropertyCollector_::ObjectUpdate>* updates) {
        if (_handler) _handler(updates);
    }

  private:
    HalUpdateHandler _handler;
};

// The host objects' logger "Hal" and the connection's "HalCnx".
Quillet::Service::Logger* HalLogger();
Quillet::Service::Logger* HalCnxLogger();

class HalCnx {
  public:
    // The managed objects that the content walk finds.
    enum class Entry {
        ServiceInstance,
        SessionManager,
        PerfManager,
        Datacenter,
        VmFolder,
        ComputeResource,
        ResourcePool,
        HostSystem,
        FirewallSystem,
        FirmwareSystem,
        ServiceSystem,
        DatastoreSystem,
        MemoryManager,
        SystemDebugManager,
        ServiceManager,
        FtManager,
        DvsManager,
        ProxyService,
        VmMetadataManager,
        NetworkSystem,
        Count
    };

    // Creates the process-wide connection state and its monitor; once.
    static void Init();

    // The adapter for the default endpoint (built when the endpoint changed),
    // or a new one for spec.
    static bool CreateStubAdapter(Quillet::Http::ConnectionSpec* spec,
                                  Quillet::Ref<Ostik::SoapStubAdapter>& out);
    static bool GetStubAdapter(Quillet::Ref<Ostik::SoapStubAdapter>& out);
    // A stub of Stub's type for reference over the current adapter:
    // HostNotReachable without an adapter, HostCommunication without a
    // reference.
    template <class Stub>
    static Quillet::Ref<Stub> GetStub(const Ostik::Type* type, Ostik::MoRef* reference) {
        Quillet::Ref<Ostik::SoapStubAdapter> adapter = RequireAdapter();
        Quillet::Ref<Ostik::MoRef> typed = RetypeReference(type, reference);
        return Quillet::Ref<Stub>(new Stub(typed.GetPtr(), adapter.GetPtr(), nullptr));
    }
    // A directory entry; null when the walk has not found it.
    static Quillet::Ref<Ostik::MoRef> GetEntry(Entry entry);
    static Quillet::Ref<Zund::ServiceInstanceContent> GetServiceContent();

    static bool Login();
    static bool AcquireLocalTicket(Zund::SessionManager* sessionManager,
                                   std::string& userName, std::string& ticket);
    static bool LoadServiceContent();
    static void Disconnected();
    static void Reset();
    // The management server's login check against lumd on port; on success
    // lumd is reached on that port from then on.
    static bool Authenticate(const std::string& userName, const std::string& password,
                             int32_t port, bool& isAdministrator);
    static uint32_t GetHttpProxyPort();
    // Brings the agent's entries in the reverse proxy's endpoint list up to
    // date: a changed one is replaced, a missing one created.
    static void UpdateProxyEndpoints(Zund::ProxyServiceStub* proxy);
    // The API version of the current connection; null without one.
    static Quillet::Ref<Ostik::Version> GetNegotiatedVersion();
    static Quillet::Ref<Zund::AboutInfo> GetAboutInfo();

    // The property-collector update chain.
    static void RegisterListener(QelHalPropertyListener* listener);
    static void UnregisterListener(QelHalPropertyListener* listener);
    static bool StartListener();
    static void StopUpdates();
    // Whether the update chain was started on the current connection.
    static bool IsUpdateChainStarted();
    static Quillet::Ref<Ostik::Core::PropertyCollectorStub> GetPropertyCollector();
    // Bounds the object updates of one update set.
    static void SetMaxObjectUpdates(int32_t value);
    // Tests: runs first in every completion of a wait, before any lock, so
    // that a test can hold a completion back.
    static void SetWaitCompletionHook(std::function<void()> hook);

    // Reconnects every qel.lumdMonitorPeriod seconds while lumd is away.
    class LumdMonitor {
      public:
        static void Connect();
        static void ConnectNow() { Connect(); }
        static void ScheduleReconnect();
        static bool IsConnected();
        static void SetConnected(bool connected);
        static int32_t GetFailureCount();
        static int64_t GetPeriodUs();
    };

  private:
    static Quillet::Ref<Ostik::SoapStubAdapter> RequireAdapter();
    static Quillet::Ref<Ostik::MoRef> RetypeReference(const Ostik::Type* type,
                                                      Ostik::MoRef* reference);
};

class QelInvtHost {
  public:
    enum class ConnectState : uint32_t { NotConnected = 0, Connected = 1 };
    using StateCallback = std::function<void(ConnectState)>;

    static void Init();
    // Stores the callback and makes the first attempt on the calling thread.
    static void Start(StateCallback callback);
    static bool Connect();
    static void OnDisconnect();
    static void SetConnectState(ConnectState state);
    static bool IsConnected();
    static const char* ConnectStateToString(ConnectState state);
};
