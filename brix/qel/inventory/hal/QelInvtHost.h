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
#include "quillet/system/WeakLink.h"

namespace Brix {
class AgentContext;
}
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
class LumdEndpoints;  // LumdEndpoints.h
class QelTaskInfoPublisher;
struct HalHostObjects;  // HalObjects.h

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

class HalConnection;

// The host objects' logger "Hal" and the connection's "HalCnx".
Quillet::Service::Logger* HalLogger();
Quillet::Service::Logger* HalCnxLogger();

// The process-wide accessors: each call resolves to the installed
// connection, the one that the inventory made for the process's agent
// (Install, at start-up, before the SOAP service takes logins; another
// agent's inventory installs none, and reaches its own directly); with none
// installed, Init makes one with the process's context
// (MakeProcessAgentContext). Get answers a counted reference, which keeps
// its connection for its holder across a later Install.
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

    // Installs a connection on the process's clock unless one is installed.
    static void Init();
    // Makes connection the process's; null uninstalls.
    static void Install(Quillet::Ref<HalConnection> connection);
    // The installed connection (Init first when none is), counted: a
    // holder keeps it across a later Install.
    static Quillet::Ref<HalConnection> Get();

    static bool CreateStubAdapter(Quillet::Http::ConnectionSpec* spec,
                                  Quillet::Ref<Ostik::SoapStubAdapter>& out);
    static bool GetStubAdapter(Quillet::Ref<Ostik::SoapStubAdapter>& out);
    template <class Stub>
    static Quillet::Ref<Stub> GetStub(const Ostik::Type* type, Ostik::MoRef* reference);
    static Quillet::Ref<Ostik::MoRef> GetEntry(Entry entry);
    static Quillet::Ref<Zund::ServiceInstanceContent> GetServiceContent();

    static bool Login();
    // Holds no connection state.
    static bool AcquireLocalTicket(Zund::SessionManager* sessionManager,
                                   std::string& userName, std::string& ticket);
    static bool LoadServiceContent();
    static void Disconnected();
    static void Reset();
    static bool Authenticate(const std::string& userName, const std::string& password,
                             int32_t port, bool& isAdministrator);
    static uint32_t GetHttpProxyPort();
    // Brings the agent's entries in the reverse proxy's endpoint list up to
    // date: a changed one is replaced, a missing one created. Holds no
    // connection state.
    static void UpdateProxyEndpoints(Zund::ProxyServiceStub* proxy);
    static Quillet::Ref<Ostik::Version> GetNegotiatedVersion();
    static Quillet::Ref<Zund::AboutInfo> GetAboutInfo();

    static void RegisterListener(QelHalPropertyListener* listener);
    static void UnregisterListener(QelHalPropertyListener* listener);
    static bool StartListener();
    static void StopUpdates();
    static bool IsUpdateChainStarted();
    static Quillet::Ref<Ostik::Core::PropertyCollectorStub> GetPropertyCollector();
    static void SetMaxObjectUpdates(int32_t value);
    static void SetWaitCompletionHook(std::function<void()> hook);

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
};

// A host object's listener that hands every update set to its monitor.
class HalMonitoredListener : public QelHalPropertyListener, public Quillet::ObjectImpl {
  public:
    // Set before the first connection: the chain reads it unlocked.
    void SetUpdateHandler(HalUpdateHandler handler) { _handler = std::move(handler); }
    // The connection whose directory its filter names (else the installed
    // one); set before it is registered there. The connection holds its
    // listeners, so the listener's link does not hold it back: a connection
    // whose listeners were never unregistered still goes with its last
    // holder.
    void SetConnection(HalConnection& connection);

  protected:
    ~HalMonitoredListener() override = default;
    void Forward(
        Ostik::DataArray<Ostik::Core::PropertyCollector_::ObjectUpdate>* updates) {
        if (_handler) _handler(updates);
    }
    // An entry of its connection's directory; null once that connection
    // has gone, never one of another connection's.
    Quillet::Ref<Ostik::MoRef> DirectoryEntry(HalCnx::Entry entry);

  private:
    HalUpdateHandler _handler;
    Quillet::Ref<Quillet::WeakLink> _connection;
};

class QelInvtHost {
  public:
    enum class ConnectState : uint32_t { NotConnected = 0, Connected = 1 };
    using StateCallback = std::function<void(ConnectState)>;

    // The installed connection's (HalCnx::Get).
    static void Init();
    static void Start(StateCallback callback);
    static bool Connect();
    static void OnDisconnect();
    static void SetConnectState(ConnectState state);
    static bool IsConnected();
    static const char* ConnectStateToString(ConnectState state);
};

// One agent's connection to lumd: the adapter and the endpoint it was built
// for, the directory of managed objects, the update chain, the reconnecting
// monitor and the connection state with its callback. The inventory makes
// it with the agent's context and hands it to the host objects; two of them
// in one process share nothing but the process's TLS contexts and host
// certificate (both agents are of this host).
//
// Time: the reconnection is a one-shot timer of the context's timers, so a
// stepped clock drives it; the timer holds the connection until it fires.
// Threads and locks: as the accessors above say; connects run one at a time,
// a second waiting for the first through the context's timers under
// "QelInvtHost::connectLock", which is never held across a lumd call, and
// "HalCnx::Connect" and "HalCnx:Listener" are never held together.
class HalConnection : public Quillet::WeakLinkableImpl<Quillet::ObjectImpl> {
  public:
    using Entry = HalCnx::Entry;
    using ConnectState = QelInvtHost::ConnectState;

    explicit HalConnection(Quillet::Ref<Brix::AgentContext> context);
    // How it reaches lumd from its next adapter on (null: the network's).
    void SetEndpoints(std::shared_ptr<LumdEndpoints> endpoints);
    // Its agent's timers: where the work for this connection is queued.
    KvxScheduler& Timers();

    // The adapter for the default endpoint (built when the endpoint changed),
    // or a new one for spec.
    bool CreateStubAdapter(Quillet::Http::ConnectionSpec* spec,
                           Quillet::Ref<Ostik::SoapStubAdapter>& out);
    bool GetStubAdapter(Quillet::Ref<Ostik::SoapStubAdapter>& out);
    // A stub of Stub's type for reference over the current adapter:
    // HostNotReachable without an adapter, HostCommunication without a
    // reference.
    template <class Stub>
    Quillet::Ref<Stub> GetStub(const Ostik::Type* type, Ostik::MoRef* reference) {
        Quillet::Ref<Ostik::SoapStubAdapter> adapter = RequireAdapter();
        Quillet::Ref<Ostik::MoRef> typed = RetypeReference(type, reference);
        return Quillet::Ref<Stub>(new Stub(typed.GetPtr(), adapter.GetPtr(), nullptr));
    }
    // A directory entry; null when the walk has not found it.
    Quillet::Ref<Ostik::MoRef> GetEntry(Entry entry);
    Quillet::Ref<Zund::ServiceInstanceContent> GetServiceContent();

    bool Login();
    bool LoadServiceContent();
    void Disconnected();
    void Reset();
    // The management server's login check against lumd on port; on success
    // lumd is reached on that port from then on.
    bool Authenticate(const std::string& userName, const std::string& password,
                      int32_t port, bool& isAdministrator);
    uint32_t GetHttpProxyPort();
    // The API version of the current connection; null without one.
    Quillet::Ref<Ostik::Version> GetNegotiatedVersion();
    Quillet::Ref<Zund::AboutInfo> GetAboutInfo();

    // The property-collector update chain.
    void RegisterListener(QelHalPropertyListener* listener);
    void UnregisterListener(QelHalPropertyListener* listener);
    bool StartListener();
    void StopUpdates();
    // Whether the update chain was started on the current connection.
    bool IsUpdateChainStarted();
    Quillet::Ref<Ostik::Core::PropertyCollectorStub> GetPropertyCollector();
    // Bounds the object updates of one update set.
    void SetMaxObjectUpdates(int32_t value);
    // Tests: runs first in every completion of a wait, before any lock, so
    // that a test can hold a completion back.
    void SetWaitCompletionHook(std::function<void()> hook);
    QelTaskInfoPublisher* GetPublisher();
    // The host objects registered on this connection (Hal::Init); null
    // before. Any thread.
    std::shared_ptr<const HalHostObjects> HostObjects();
    void SetHostObjects(std::shared_ptr<const HalHostObjects> objects);

    // The monitor: reconnects every qel.lumdMonitorPeriod seconds while lumd
    // is away.
    void MonitorConnect();
    void ScheduleReconnect();
    bool IsLumdConnected();
    void SetLumdConnected(bool connected);
    int32_t GetFailureCount();
    int64_t GetPeriodUs();

    // Whether lumd answers its calls (LumdCallWatch). Once a callback is
    // set, the watch is read every few seconds, a probe goes out while
    // connected so that an agent with nothing to ask notices too, and each
    // change reaches the callback on the timer's thread. Set before Start.
    void SetAnswerCallback(std::function<void(bool answering)> callback);
    // Called once per connection, on the completion thread with
    // "HalCnx:Listener" held, once the listeners have had the update chain's
    // first complete update set (everything their filters cover). Set
    // before Start.
    void SetLoadedCallback(std::function<void()> callback);
    bool IsLumdAnswering();

    // The connection state. Start stores the callback and makes the first
    // attempt on the calling thread.
    void Start(QelInvtHost::StateCallback callback);
    bool Connect();
    void OnDisconnect();
    void SetConnectState(ConnectState state);
    bool IsConnected();

  private:
    struct State;
    struct ListenerEntry;
    ~HalConnection() override;

    Quillet::Ref<Ostik::SoapStubAdapter> RequireAdapter();
    static Quillet::Ref<Ostik::MoRef> RetypeReference(const Ostik::Type* type,
                                                      Ostik::MoRef* reference);
    Quillet::Ref<Ostik::MoRef>& Slot(Entry entry);
    Quillet::Ref<Quillet::Http::ConnectionSpec> DirectEndpoint(Ostik::StubAdapter* adapter);
    // The update chain's steps; those marked Locked need "HalCnx:Listener".
    void EndChain();
    void CreateFilterLocked(ListenerEntry& entry);
    void StartUpdatesLocked(bool force);
    void DispatchLocked(Ostik::Core::PropertyCollector_::UpdateSet* set);
    void IssueWaitLocked();
    void OnWaitDone(uint64_t generation, Quillet::Exception* error, Ostik::Any* result);
    void ScheduleAnswerCheck();
    void CheckAnswers();

    const Quillet::Ref<Brix::AgentContext> _context;
    const std::unique_ptr<State> _state;
};

template <class Stub>
Quillet::Ref<Stub> HalCnx::GetStub(const Ostik::Type* type, Ostik::MoRef* reference) {
    return Get()->GetStub<Stub>(type, reference);
}
