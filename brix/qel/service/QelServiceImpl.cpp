/*
 * Runs the agent's root service object: it logs callers in against the host, hands cluster
 * settings to the cluster manager, and serves the cluster state, slaves, protected VMs, locked
 * datastores and events as properties. Init makes and installs the object, and StartInstance later
 * puts it at the root of the SOAP layer. Notifications from the agent's bus change the collections
 * under the object's write lock, and most changes are written to the property journal in the same
 * hold. The master-only collections are fed while the role is master and emptied when it is lost.
 * Where both are needed, _eventOrder is locked before the object's own lock.
 */
#include "brix/qel/service/QelServiceImpl.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <stdexcept>

#include "bindings/zund/zund.fault.h"
#include "brix/qel/cluster/ClusterManager.h"
#include "brix/qel/cluster/protection/ProtectedList.h"
#include "brix/qel/common/BrixUtil.h"
#include "brix/qel/common/PlacementForService.h"
#include "brix/qel/common/QelPaths.h"
#include "brix/qel/events/EventManager.h"
#include "brix/qel/inventory/hal/QelInvtHost.h"
#include "brix/qel/service/QelDiagnostics.h"
#include "brix/qel/service/QelDump.h"
#include "kvx/common/KvxOstik.h"
#include "kvx/common/KvxWorkItem.h"
#include "lib/misc/featureState.h"
#include "ostik/rpc/Activation.h"
#include "ostik/typeSystem/FrameworkFaults.h"
#include "quillet/system/DateTime.h"
#include "quillet/system/Exception.h"
#include "quillet/system/Format.h"
#include "quillet/system/Logger.h"
#include "quillet/system/RWLock.h"

namespace Level = Quillet::Service::Level;
using Brix::Cluster::ClusterState;
using Quillet::Ref;

namespace {

// A plain static reference would be released during process exit and could run the service's
// destructor while other statics are being torn down. The pointer is not deleted, so that does not
// happen.
Quillet::Ref<QelServiceImpl>& Singleton() {
    static auto* instance = new Quillet::Ref<QelServiceImpl>;  // kept until the process ends
    return *instance;
}

Quillet::Service::Logger* Log() { return QelServiceLogger(); }

void LogVerbose(const char* text, const std::string& argument) {
    QUILLET_LOG(Log(), Level::Verbose, text, argument);
}

// The names stand in the order of the enum's numbers, so a new state needs its name at the same
// place. The state arrives as a bare number in HandleClusterStateChange, which is why one past the
// table is caught here: 3 gives "Master", 7 gives "Uninitialized".
const char* StateName(ClusterState state) {
    static const char* const names[] = {"Uninitialized", "Startup", "Slave", "Master",
                                        "IsolatedMaster"};
    const auto index = static_cast<uint32_t>(state);
    return index < 5 ? names[index] : "Uninitialized";
}

// Builds the journal path of one element of a keyed property: "slave" and "host-7" give
// slave["host-7"].
std::string Element(const char* array, const std::string& key) {
    return std::string(array) + "[\"" + key + "\"]";
}

// Event keys are numbers and stand without quotes, as in event[42].
std::string EventPath(const Zund::Event::Event& event) {
    return "event[" + std::to_string(event.key) + "]";
}

// The agent's host connection, which its inventory makes after the service
// started: until then none, never the installed one (another agent's in a
// process of several).
Ref<HalConnection> HostConnectionOf(const Brix::AgentPeers& peers) {
    // The exception is caught in the links made by QelDefaultServiceLinks, which answer false for
    // it.
    Ref<HalConnection> connection(peers.HostConnection());
    if (!connection) throw Quillet::InvalidStateException("The agent has no host connection yet");
    return connection;
}

// A name from outside as a log line shows it: printable, and short.
std::string Shown(const std::string& name) {
    constexpr size_t kMost = 64;
    std::string out;
    for (size_t i = 0; i < name.size() && i < kMost; ++i) {
        const unsigned char c = static_cast<unsigned char>(name[i]);
        // Line breaks and other control characters, and all bytes from 0x7f up, become '?', so a
        // name cannot begin a log line of its own. A name of 70 bytes shows its first 64 followed
        // by "...".
        out += c >= 0x20 && c < 0x7f ? static_cast<char>(c) : '?';
    }
    if (name.size() > kMost) out += "...";
    return out;
}

// Called from the constructor's initializer list, so a missing context ends the construction
// before a member is made from it.
const Ref<Brix::AgentContext>& AgentOf(const QelServiceLinks& links) {
    if (!links.context) throw std::invalid_argument("QelServiceImpl: no agent context");
    return links.context;
}

}  // namespace

QelServiceLinks QelDefaultServiceLinks(Ref<Brix::AgentContext> context) {
    if (!context) throw std::invalid_argument("QelDefaultServiceLinks: no agent context");
    // The peers are looked up at each call: they start after the service.
    const Ref<Brix::AgentPeers> peers(&context->Peers());
    QelServiceLinks links;
    // The peers were taken above because the move leaves this context reference empty.
    links.context = std::move(context);
    links.checkCredentials = [peers](const std::string& user, const std::string& password,
                                     int32_t port, bool& admin) {
        // Any Quillet exception, a host connection that is not there yet included, reads as
        // credentials not accepted.
        try {
            return HostConnectionOf(*peers)->Authenticate(user, password, port, admin);
        } catch (const Quillet::Exception& e) {
            QUILLET_LOG(Log(), Level::Verbose, "Credential check failed: %1", e);
            return false;
        }
    };
    links.connect = [peers] {
        // Turns just the invalid-state case, such as a missing connection, into false. Other
        // exceptions go on to the caller.
        try {
            return HostConnectionOf(*peers)->Connect();
        } catch (const Quillet::InvalidStateException& e) {
            QUILLET_LOG(Log(), Level::Verbose, "Connect failed: %1", e);
            return false;
        }
    };
    links.cluster = [peers] { return peers->Cluster(); };
    links.inventory = QelFollowInventoryMarks(peers);
    links.queueStmAttributes = [peers](const std::vector<std::string>& vms,
                                       const QelStmAttributes& attributes) {
        // Without an inventory the change is dropped silently; the caller learns of it when its
        // check of the protected lists fails.
        if (Brix::Inventory::InventoryManager* inventory = peers->Inventory())
            QelQueueStmAttributes(vms, attributes, *inventory);
    };
    return links;
}

bool QelServiceImpl::Init(QelServiceLinks links) {
    Log();
    Ref<QelServiceImpl> made(new QelServiceImpl(std::move(links)));
    // The object replaced here may be another agent's, which keeps its own
    // timed dumps: its destructor stops them once nothing holds it.
    Singleton() = made;
    // Registered with its own agent's peers before Initialize, so the agent's modules reach this
    // object and not whichever one was installed last in the process.
    made->Peers().Install(made.GetPtr());
    return made->Initialize();
}

QelServiceImpl* QelServiceImpl::GetInstance() { return Singleton().GetPtr(); }

bool QelServiceImpl::StartInstance() {
    // Fails when Init has not run. Kept apart from Init so that the object can exist and collect
    // state before callers can reach it as the root object.
    QelServiceImpl* service = GetInstance();
    if (!service) return false;
    KvxOstik::SetRootObject(service);
    Brix::Service::DumpQelState::ProcessStateDumpRequest(service->_context);
    return true;
}

int32_t QelServiceImpl::GetLumdPort() {
    const QelServiceImpl* service = GetInstance();
    // 443 stands in while there is no service object.
    return service ? service->LumdPort() : 443;
}

// Members are set in the order the class declares them, whatever the order here: _context is read
// out of _links and _checks out of _context, so the declarations must keep that sequence.
QelServiceImpl::QelServiceImpl(QelServiceLinks links)
    : KvxMoMutexed(kId),
      _links(std::move(links)),
      _context(AgentOf(_links)),
      _checks(_context->Timers()),
      _taskManager(new QelMoTaskManager()) {
    QelMoTaskManager::Install(_taskManager);
    UpdateEventLimits();
    // GetAbout hands out this same object rather than a copy, so it is filled here before anyone
    // can read it and must not be changed later.
    _about = new Zund::AboutInfo();
    _about->name = kQelProductName;
    _about->fullName = std::string(kQelProductName) + " Server";
    _about->vendor = "Tolvex";
    _about->version = QelVersionText();
    _about->build = QelVersionText();
    _about->osType = "tolvex-x86";
    _about->productLineId = "kvx";
    _about->apiType = "QelvarAvailabilityAgent";
    _about->apiVersion = "1.0";
}

// Takes the object out of everything that holds a plain pointer to it: the dump callback, the
// agent's peers and the bus listeners. That must happen before the members go. Each listener is
// tested because an object whose Initialize did not run, or which is not master, has none.
QelServiceImpl::~QelServiceImpl() {
    if (_dumpCallback) _dumpCallback->Stop();  // its runs dump this object
    _context->Peers().Uninstall(this);
    if (_masterListeners) QelUnfollowMasterFeeds(_masterListeners.GetPtr());
    if (_clusterStateListener) QelUnfollowClusterState(_clusterStateListener.GetPtr());
    if (_configListener) QelUnfollowClusterConfig(_configListener.GetPtr());
    if (_dumpListener) QelUnfollowDumps(_dumpListener.GetPtr());
    if (_eventListener)
        _context->Notifications().RemoveListener<Zund::Event::Event>(_eventListener.GetPtr());
}

bool QelServiceImpl::Initialize() {
    {
        Quillet::System::WriteLocker lock(*this);
        // Set before the cluster listener is registered, so that the first reported state is
        // compared with a known one.
        SetClusterStateLocked(ClusterState::Uninitialized);
        Ref<Brix::PlacementRequest> empty(new Brix::PlacementRequest());
        // A placeholder with id -1 stands until a request is published, so readers can look
        // through _placementRequest without testing it for null.
        empty->requestId = -1;
        _placementRequest = empty;
    }
    _clusterStateListener =
        QelFollowClusterState(_context->Notifications(),
                              [this](uint32_t state) { HandleClusterStateChange(state); });
    SetupDumpLog();
    ReadDumpPollInterval();
    // A plain pointer: the destructor stops the runs.
    _dumpCallback = new QelDumpCallback(
        [this] { DumpToWriter(Quillet::Optional<std::string>(), 0); }, &_context->Timers());
    _dumpCallback->SetMinInterval(3'600'000'000);  // one hour
    // This object's section reaches a dump over the bus, like every other module's: DumpToWriter
    // publishes and this listener answers.
    _dumpListener = QelFollowDumps(_context->Notifications(),
                                   [this](Quillet::Writer& writer, uint32_t reason) {
                                       DumpState(writer, reason);
                                   });
    _configListener =
        QelFollowClusterConfig(_context->Notifications(), [this] { UpdateEventLimits(); });
    _eventListener = new Listener<Zund::Event::Event>(
        [this](const Brix::Notifications::Notification<Zund::Event::Event>* n) {
            if (!n->changes.empty()) HandleEvent(n->changes.front().GetPtr());
        });
    _context->Notifications().AddListener<Zund::Event::Event>(_eventListener.GetPtr());
    return true;
}

Brix::Cluster::ClusterManager* QelServiceImpl::Cluster() {
    // Callers use the result unchecked, as a missing cluster manager ends the call with an
    // InvalidState fault. HandleClusterStateChange asks the link itself, because it has to carry
    // on without one.
    Brix::Cluster::ClusterManager* cluster = _links.cluster ? _links.cluster() : nullptr;
    if (!cluster) {
        throw Zund::Fault::InvalidState::Exception();
    }
    return cluster;
}

// The caller holds the write lock, which keeps the number and the name in step for readers under
// the lock. Some checks read the number alone without it, so the two must not be compared there.
void QelServiceImpl::SetClusterStateLocked(ClusterState state) {
    _clusterState = state;
    _clusterStateName = StateName(state);
}

// The answer may be out of date as soon as it is returned. Code that changes master-only
// collections tests the role under the write lock instead.
bool QelServiceImpl::IsMaster() {
    Quillet::System::ReadLocker lock(*this);
    return _clusterState == ClusterState::Master;
}

bool QelServiceImpl::UpdateEventLimits() {
    int64_t master = 1000, slave = 600;
    {
        // The limits are copied out, updated from the configuration without the lock, and stored
        // again. The starting values above are overwritten here. A lowered limit does not shorten
        // the event list at once: that happens with the next event, or when the master role is
        // lost.
        Quillet::System::ReadLocker lock(*this);
        master = _maxMasterEvents;
        slave = _maxSlaveEvents;
    }
    Brix::UpdateFromConfig("qel.event.maxMasterEvents", 1000, 1, master);
    Brix::UpdateFromConfig("qel.event.maxSlaveEvents", 600, 1, slave);
    Quillet::System::WriteLocker lock(*this);
    _maxMasterEvents = master;
    _maxSlaveEvents = slave;
    return true;
}

// --- properties ------------------------------------------------------------------------

void QelServiceImpl::GetDebugManager(Ref<Ostik::MoRef>& result) { result = nullptr; }

void QelServiceImpl::GetAbout(Ref<Zund::AboutInfo>& result) {
    Quillet::System::ReadLocker lock(*this);
    result = _about;
}

Quillet::System::DateTime QelServiceImpl::GetServerTime() {
    return Quillet::System::DateTime(_context->UtcUs(), false);
}

void QelServiceImpl::GetSlave(Ref<Ostik::DataArray<Brix::SlaveInfo>>& result) {
    Quillet::System::ReadLocker lock(*this);
    // A new array with new entries is filled under the lock, so later changes to _slaves do not
    // reach a result already handed out. The map makes the order that of the host ids.
    result = Ostik::DataArray<Brix::SlaveInfo>::CreateEmpty();
    for (const auto& [hostId, state] : _slaves) {
        Ref<Brix::SlaveInfo> info(new Brix::SlaveInfo());
        info->key = hostId;
        info->state = state;
        result->Append(info.GetPtr());
    }
}

std::string QelServiceImpl::GetClusterState() {
    Quillet::System::ReadLocker lock(*this);
    return _clusterStateName;
}

void QelServiceImpl::GetProtectedVm(Ref<Ostik::Array<std::string>>& result) {
    Quillet::System::ReadLocker lock(*this);
    // The set is copied into the array, so the answer stays as it was when the lock was taken.
    result = new Ostik::Array<std::string>(
        std::vector<std::string>(_protectedVms.begin(), _protectedVms.end()));
}

void QelServiceImpl::GetVmUnprotectRequest(Ref<Ostik::Array<std::string>>& result) {
    Quillet::System::ReadLocker lock(*this);
    result = new Ostik::Array<std::string>(
        std::vector<std::string>(_unprotectRequests.begin(), _unprotectRequests.end()));
}

void QelServiceImpl::GetLockedDatastore(
    Ref<Ostik::DataArray<Brix::LockedDatastoreInfo>>& result) {
    Quillet::System::ReadLocker lock(*this);
    result = Ostik::DataArray<Brix::LockedDatastoreInfo>::CreateEmpty();
    for (const auto& [path, owned] : _lockedDatastores) {
        Ref<Brix::LockedDatastoreInfo> info(new Brix::LockedDatastoreInfo());
        info->key = path;
        info->lockedByCurrentMaster = owned;
        result->Append(info.GetPtr());
    }
}

void QelServiceImpl::GetEvent(Ref<Ostik::DataArray<Zund::Event::Event>>& result) {
    Quillet::System::ReadLocker lock(*this);
    result = Ostik::DataArray<Zund::Event::Event>::CreateEmpty();
    // Oldest first. The array is new, but its entries are the event objects held in _events.
    for (const Ref<Zund::Event::Event>& event : _events) result->Append(event.GetPtr());
}

void QelServiceImpl::GetVmPlacementRequest(Ref<Brix::PlacementRequest>& result) {
    // Published requests are replaced, never changed.
    Quillet::System::ReadLocker lock(*this);
    result = _placementRequest;
}

void QelServiceImpl::GetProfileManager(Ref<Ostik::MoRef>& result) { result = nullptr; }

// Unset until the profiler module has started.
void QelServiceImpl::GetProfiler(Ref<Ostik::MoRef>& result) {
    QelMoProfiler* profiler = QelMoProfiler::GetInstance();
    result = profiler ? profiler->GetMoRef() : nullptr;
}

// --- methods ---------------------------------------------------------------------------

void QelServiceImpl::QelServiceLogin(const std::string& username, const std::string& password,
                                     int32_t lumdPort) {
    // With no current activation or no session the source is the empty string, and Login later
    // refuses a missing session without checking the password.
    Ostik::Activation* activation = Ostik::Activation::GetCurrent();
    Quillet::Session* session = activation ? activation->GetSession() : nullptr;
    const std::string source = session ? session->GetUserBinding() : std::string();
    const int64_t nowUs = MonotonicUs();
    // Asked before any password is looked at. The answer says whether the login may be checked at
    // all, the earliest time for it, and whether the source counts as known good.
    const QelLoginThrottle::Admission admitted = _logins.Admit(source, nowUs);
    if (!admitted.admitted) {
        if (admitted.log)
            QUILLET_LOG(Log(), Level::Warning,
                        "%1Refusing the login of user %2 from %3 unchecked: %4", admitted.prefix,
                        Shown(username), Shown(source), admitted.reason);
        // The same fault as for wrong credentials, so the reply does not tell the caller that the
        // password was left unchecked.
        throw Ostik::Fault::HostCommunication::Exception();
    }
    if (!activation || !activation->GetResponse()) {
        // The object browser's login cannot be answered later: checked on
        // this thread, one at a time, and only when its source's turn is now.
        int64_t waitUs = admitted.checkAtUs - nowUs;
        // A source that is not known good also needs the turn shared by all such sources. It is
        // asked for only when the source's own wait is over, so a login refused for that wait uses
        // up no shared turn.
        if (waitUs <= 0 && !admitted.knownGood) waitUs = _logins.TakeSharedTurn(nowUs) - nowUs;
        // The order of the two tests matters: a login that would have to wait stops at the first
        // and leaves the flag alone. exchange sets the flag and returns its old value in one step,
        // so of two logins arriving together just one sees false and goes on.
        if (waitUs > 0 || _browserChecking.exchange(true)) {
            // This login was admitted but ends without Failed or Succeeded, so the throttle is
            // told separately.
            _logins.Dropped(source);
            if (waitUs > 0)
                QUILLET_LOG(Log(), Level::Warning,
                            "Refusing the login of user %1 from %2 unchecked: after its failed "
                            "logins it waits %3 ms more",
                            Shown(username), Shown(source), waitUs / 1000);
            else
                QUILLET_LOG(Log(), Level::Warning,
                            "Refusing the login of user %1 from %2 unchecked: another login of "
                            "the object browser is being checked",
                            Shown(username), Shown(source));
            throw Ostik::Fault::HostCommunication::Exception();
        }
        // Clears the flag on every way out, the faults thrown by Login included. It is made only
        // after this call has set the flag itself; any earlier and a refused login would clear the
        // flag of the one being checked.
        struct Release {
            std::atomic<bool>& flag;
            ~Release() { flag.store(false); }
        } release{_browserChecking};
        return Login(session, source, username, password, lumdPort);
    }
    // Answered once checked; until then no thread is held for it.
    activation->MarkReplyDeferred();
    // The two references keep the service and the activation alive until the check has run, which
    // may be after a timer and a queue. The lambda holds copies of the strings, since the
    // parameters are gone by then.
    Ref<QelServiceImpl> self(this);
    Ref<Ostik::Activation> held(activation);
    QelLoginChecks::Check check = [self, held, source, username, password, lumdPort] {
        self->AnswerLogin(held, source, username, password, lumdPort);
    };
    // In microseconds. A source that may be checked 2 seconds from now gives 2,000,000 and goes
    // through the timer; zero or less goes on at once.
    const int64_t waitUs = admitted.checkAtUs - nowUs;
    const bool knownGood = admitted.knownGood;
    if (waitUs <= 0) return CheckAtTurn(std::move(check), knownGood);
    _context->Timers().ScheduleGuardedTimer(
        [self, check = std::move(check), knownGood]() mutable {
            self->CheckAtTurn(std::move(check), knownGood);
        },
        waitUs);
}

// The second stage of a deferred login, reached once the source's own wait is over. A known good
// source goes straight to the queue, so that a crowd of unknown ones does not hold it up.
void QelServiceImpl::CheckAtTurn(QelLoginChecks::Check check, bool knownGood) {
    if (knownGood) return _checks.Enqueue(std::move(check), true);
    const int64_t nowUs = MonotonicUs();
    // Taken now and not on arrival, so that a login still serving its own wait does not occupy a
    // place in the shared sequence.
    const int64_t waitUs = _logins.TakeSharedTurn(nowUs) - nowUs;
    if (waitUs <= 0) return _checks.Enqueue(std::move(check), false);
    Ref<QelServiceImpl> self(this);
    _context->Timers().ScheduleGuardedTimer(
        [self, check = std::move(check)]() mutable {
            // Queues directly: the shared turn is already taken, and going through CheckAtTurn
            // again would take a second one.
            self->_checks.Enqueue(std::move(check), false);
        },
        waitUs);
}

void QelServiceImpl::AnswerLogin(const Ref<Ostik::Activation>& activation,
                                 const std::string& source, const std::string& user,
                                 const std::string& password, int32_t lumdPort) {
    // Makes the activation current on this thread while the check runs, as it would be on the
    // request thread.
    Ostik::ActivationScope current(activation.GetPtr(), nullptr);
    Ostik::ActivationResponse* response = activation->GetResponse();
    // The reply was deferred, so each way through must set a result or an error; a path that sets
    // neither leaves the caller waiting. Method faults are caught first and keep their type, while
    // other standard exceptions are wrapped in a SystemError with their text as the reason.
    try {
        Login(activation->GetSession(), source, user, password, lumdPort);
        response->SetResult(nullptr);
    } catch (const Ostik::MethodFault::Exception& e) {
        response->SetError(e.GetFault());
    } catch (const std::exception& e) {
        QUILLET_LOG(Log(), Level::Error, "Login failed: %1", e.what());
        Ref<Ostik::Fault::SystemError> fault(new Ostik::Fault::SystemError());
        fault->reason = e.what();
        response->SetError(fault.GetPtr());
    }
}

// Checks one login for both paths: directly on the object browser's thread, or through
// AnswerLogin. It returns on success and throws otherwise, and it reports the outcome of the check
// to the throttle, which sets the waits of later logins from the same source.
void QelServiceImpl::Login(Quillet::Session* session, const std::string& source,
                           const std::string& username, const std::string& password,
                           int32_t lumdPort) {
    bool admin = false;
    bool accepted = false;
    try {
        // The tests run left to right, so without a session or a credential check nothing is asked
        // of the host and the login counts as failed. An exception from the check counts the same
        // way.
        accepted = session && _links.checkCredentials &&
                   _links.checkCredentials(username, password, lumdPort, admin);
    } catch (const std::exception& e) {
        QUILLET_LOG(Log(), Level::Verbose, "Credential check failed: %1", e.what());
    }
    if (!accepted) {
        // Reported before the fault is thrown, so that the next login from this source already
        // meets the longer count. A next wait of 4,000,000 microseconds is logged as 4000 ms.
        const QelLoginThrottle::Failure failed = _logins.Failed(source, MonotonicUs());
        if (failed.log)
            QUILLET_LOG(Log(), Level::Warning,
                        "%1Failed login of user %2 from %3: %4 in a row, the next waits %5 ms",
                        failed.prefix, Shown(username), Shown(source), failed.failures,
                        failed.nextWaitUs / 1000);
        QUILLET_LOG(Log(), Level::Verbose, "Failed to perform agent authentication");
        throw Ostik::Fault::HostCommunication::Exception();
    }
    // Reported before the connection is tried: a host that cannot be reached is not held against a
    // source whose password was right.
    _logins.Succeeded(source, MonotonicUs());
    // The credentials hold whether or not the agent's own connection comes
    // up: the session stays logged in, and a later call finds the host
    // unreachable until it does.
    Ref<QelSessionAuthData> auth(new QelSessionAuthData(username, admin));
    session->SetAuthData(auth.GetPtr());
    // The caller gets the same fault as for a refused password, but here the session has its login
    // data already.
    if (!_links.connect || !_links.connect()) {
        QUILLET_LOG(Log(), Level::Verbose, "Failed to connect to host");
        throw Ostik::Fault::HostCommunication::Exception();
    }
    // Reached only after both the check and the connection succeeded, so a failed login does not
    // change the port.
    _lumdPort.store(lumdPort);
}

void QelServiceImpl::QelServiceLogout() {
    Ostik::Activation* activation = Ostik::Activation::GetCurrent();
    Quillet::Session* session = activation ? activation->GetSession() : nullptr;
    // Without a session there is nothing to end, and the call succeeds quietly, as it does for a
    // session that is not logged in.
    if (!session) return;
    Ref<Quillet::SessionAuthData> auth;
    session->GetAuthData(auth);
    if (!auth) {
        QUILLET_LOG(Log(), Level::Verbose, "Session %1 is not logged in - nothing to do",
                    session->GetLogName());
        return;
    }
    QUILLET_LOG(Log(), Level::Verbose, "Logging out of session (id=%1, user=%2)",
                session->GetLogName(), auth->GetUserName());
    // Ends the login of this session alone; the agent's host connection and the stored port stay
    // as they are.
    session->SetAuthData(nullptr);
}

void QelServiceImpl::SetHostList(Brix::HostList* hostList,
                                 const Quillet::Optional<std::string>& hostId) {
    if (!hostList) {
        throw Ostik::Fault::InvalidArgument::Exception(Quillet::Optional<std::string>("hostList"));
    }
    Brix::Cluster::ClusterManager* cluster = Cluster();
    // The old domain and host id are read now because SetHostList replaces them, and the steps
    // below compare old with new.
    const std::string oldDomain = cluster->GetFaultDomainId();
    std::string oldHostId;
    cluster->GetHostId(oldHostId);
    // With the switch on (as delivered) an empty host id is no host id.
    FeatureState_Init();
    const uint8_t* required = FeatureState_Lookup("QEL_HostIdRequired");
    const bool idRequired = required && *required;
    std::optional<std::string> givenId;
    // Traced for an empty host id: with the switch on, givenId stays unset; with it off, givenId
    // is the empty string and goes to the cluster manager as given. A name the feature table does
    // not know counts as off.
    if (hostId.IsSet() && (!idRequired || !hostId->empty())) givenId = *hostId;
    // The cluster manager takes the host id with the list: a list it refuses
    // (an old version) changes neither, nor anything here.
    if (!cluster->SetHostList(Ref<Brix::HostList>(hostList), givenId)) return;
    // Events belong to the fault domain they were raised in. They are dropped when one named
    // domain replaces another: "fd-1" to "fd-2" clears them, while a first assignment (empty to
    // "fd-1") and leaving ("fd-1" to empty) keep them.
    if (!oldDomain.empty() && !hostList->faultDomainId.empty() &&
        oldDomain != hostList->faultDomainId) {
        QUILLET_LOG(Log(), Level::Verbose, "Changing fault domain id (%1 -> %2)", oldDomain,
                    hostList->faultDomainId);
        Quillet::System::WriteLocker lock(*this);
        if (!_events.empty()) {
            QUILLET_LOG(Log(), Level::Verbose, "Removing %1 events", _events.size());
            _events.clear();
            // One entry for the whole property replaces a removal entry for each event.
            RecordOp(Ostik::PropertyJournal::ASSIGN, "event");
        }
    }
    if (givenId && !givenId->empty() && oldHostId != *givenId) {
        Quillet::System::WriteLocker lock(*this);
        for (Ref<Zund::Event::Event>& event : _events) {
            // Events that FixEvent leaves alone get no journal entry, so property readers are told
            // just of those it altered.
            if (!EventManager::FixEvent(*givenId, event.GetPtr())) continue;
            QUILLET_LOG(Log(), Level::Verbose, "Fixed event with tag %1", *event->changeTag);
            RecordOp(Ostik::PropertyJournal::ASSIGN, EventPath(*event));
        }
    }
    if (hostList->version == 0 && hostList->faultDomainId.empty()) {
        // The host left the cluster: its cluster objects go with it. Named
        // with an empty host id, it keeps its VMs protected meanwhile.
        Ref<Brix::VirtualMachineMetadata> metadata(new Brix::VirtualMachineMetadata());
        metadata->version = 0;
        // The last argument is true only with the switch on and a host id that was given but
        // empty. Left out, or empty with the switch off, it is false.
        cluster->SetVmMetadata(metadata, idRequired && hostId.IsSet() && hostId->empty());
        Ref<Brix::ConfigInfoEx> config(new Brix::ConfigInfoEx());
        // Version 0 with empty configuration objects puts the cluster configuration back to that
        // of a host in no cluster.
        config->version = 0;
        config->hovaConfig = new Zund::Cluster::HovaConfigInfo();
        config->vantleConfig = new Zund::Cluster::VantleConfigInfo();
        cluster->SetClusterConfig(config);
    }
}

namespace {

constexpr int64_t kStmWaitDefaultSecs = 120;
// With the default of 120 seconds this allows up to about 1200 checks, fewer as each check takes
// time itself.
constexpr int64_t kStmWaitPauseMs = 100;

// The wait of an attribute update: the caller's time-out up to the default,
// which also stands for none; a negative one stands and so waits not at all.
int64_t StmWaitSecs(int64_t timeoutSecs) {
    // Worked through: 30 stays 30, 0 becomes 120, 500 becomes 120, and -5 stays -5.
    return timeoutSecs != 0 && timeoutSecs <= kStmWaitDefaultSecs ? timeoutSecs
                                                                    : kStmWaitDefaultSecs;
}

}  // namespace

void QelServiceImpl::UpdateSuspendToMemoryVMsHAAttributes(Ostik::Array<std::string>* vmCfgPaths,
                                                          const std::string& hostId,
                                                          int64_t timeoutSecs,
                                                          bool clearFailoverDelay) {
    // Taken before the lock, so the placement module gets the start of the call and not a time
    // after waiting for the lock.
    const int64_t begunUs = MonotonicUs();
    std::vector<std::string> given;
    std::set<std::string> handled;
    std::map<std::string, std::set<std::string>> groups;  // datastore -> its VMs
    {
        // The role and the protected list are read in one hold, so the VMs are chosen from the
        // list of the same mastership that was tested.
        Quillet::System::ReadLocker lock(*this);
        if (_clusterState != ClusterState::Master) {
            QUILLET_LOG(Log(), Level::Error,
                        "Ignoring UpdateSuspendToMemoryVMsHAAttributes since this host (%1) is "
                        "not a master",
                        _clusterStateName);
            throw Zund::Fault::InvalidState::Exception();
        }
        if (!vmCfgPaths) {
            QUILLET_LOG(Log(), Level::Warning,
                        "About-to-be-suspended VM list is empty. No action is required from QEL");
            return;
        }
        // The preferred host goes into a fixed field of the protected-list
        // record: one that does not fit could never be written there, and
        // each try would fail the datastore's whole batch of changes.
        if (!clearFailoverDelay && hostId.size() > Brix::Cluster::ClusterDatastore::kMaxIdLength) {
            QUILLET_LOG(Log(), Level::Error,
                        "Refusing UpdateSuspendToMemoryVMsHAAttributes: host id of %1 bytes is "
                        "longer than %2",
                        hostId.size(), Brix::Cluster::ClusterDatastore::kMaxIdLength);
            throw Ostik::Fault::InvalidArgument::Exception(Quillet::Optional<std::string>("hostId"));
        }
        for (const std::string& vm : vmCfgPaths->elements) {
            // given keeps every VM the caller named, handled just the protected ones. The clean-up
            // after a failure goes over given, while the marking and the check use handled and
            // groups. A VM named twice counts once in the sets.
            given.push_back(vm);
            if (!_protectedVms.count(vm)) {
                QUILLET_LOG(Log(), Level::Warning,
                            "VM %1 is skipped from updating HA Attributes in protection list as "
                            "it is not protected",
                            vm);
                continue;
            }
            handled.insert(vm);
            // Grouped because VerifyProtection checks one datastore at a time.
            groups[Brix::GetDatastorePath(vm)].insert(vm);
        }
    }
    // Both left unset mean that the check expects the attributes to be absent. The start time is
    // UTC, as it is stored with the VM; the waiting below uses the monotonic clock, which changes
    // of the wall clock do not move.
    std::optional<int64_t> startTime;
    std::optional<std::string> preferredHost;
    if (!clearFailoverDelay) {
        startTime = _context->UtcUs();
        preferredHost = hostId;
    }

    Brix::Cluster::ClusterManager* cluster = Cluster();
    QelStmAttributes marks;
    // The assignment sets the outer value in both cases. When clearing, the inner one is absent,
    // which asks for the start time to be cleared. The preferred host's outer value then stays
    // unset, so that attribute is left alone.
    marks.startTimeUSecs = startTime;
    if (!clearFailoverDelay) marks.preferredHostId = preferredHost;
    // With no protected VM nothing is marked and groups is empty, so the first pass of the loop
    // below finds nothing unverified and the call succeeds.
    if (!handled.empty()) {
        const std::vector<std::string> vms(handled.begin(), handled.end());
        if (_links.queueStmAttributes) _links.queueStmAttributes(vms, marks);
        // Null until the placement module has started; the marks then go to the inventory alone.
        if (Brix::PlacementForService* placement = Placement()) {
            if (clearFailoverDelay)
                placement->ClearStmDelay(handled);
            else
                placement->AddStmVmRecords(handled, placement->StmFailoverDelaySecs(), begunUs);
        }
    }

    // A negative time-out puts the deadline behind the present: the loop is not entered, and the
    // call goes on to the failure steps although the marks were queued.
    const int64_t finalTimeoutSecs = StmWaitSecs(timeoutSecs);
    // A negative time-out puts the deadline in the past; counted back no
    // further than the default it does the same and cannot overflow.
    const int64_t deadline =
        MonotonicUs() + std::max(finalTimeoutSecs, -kStmWaitDefaultSecs) * 1000000;
    QUILLET_LOG(Log(), Level::Verbose, "Using Timeout: %1, finalTimeoutSecs: %2, timeoutSecs: %3 ",
                deadline, finalTimeoutSecs, timeoutSecs);
    while (MonotonicUs() < deadline) {
        // Each pass checks every datastore afresh, and all of them must agree in the same pass.
        bool verified = true;
        for (const auto& [datastore, vms] : groups)
            if (!cluster->VerifyProtection(vms, datastore, startTime, preferredHost))
                verified = false;
        if (verified) return;
        // The link, when set, replaces the agent's timer for the pause. It takes milliseconds and
        // the timer microseconds, hence 100 against 100,000.
        if (_links.sleepMs)
            _links.sleepMs(kStmWaitPauseMs);
        else
            _context->Timers().Sleep(kStmWaitPauseMs * 1000);
    }

    // Marks that could not be confirmed are taken back, so that a VM whose suspend is reported as
    // failed keeps no failover delay or preferred host. A failed clearing has nothing to take
    // back.
    if (!clearFailoverDelay) {
        QUILLET_LOG(Log(), Level::Verbose, "Cleaning up the state of %1 suspendToMemory VMs",
                    given.size());
        ForgetStmMarks(given);
    }
    std::string list;
    for (const auto& [datastore, vms] : groups)
        for (const std::string& vm : vms) list += vm + " ";
    std::string message;
    if (clearFailoverDelay) {
        message = Quillet::FormatString(
            "Can't verify if the attribute 'stmStartTimeUSecs' was cleared for VMs %1: ", list);
    } else {
        message = Quillet::FormatString(
            "Can't verify the attributes (stmStartTimeUSecs=%1, stmVMFailoverPreferredHostId=%2) "
            "for VMs %3: ",
            startTime ? std::to_string(*startTime) : std::string("<unset>"), hostId, list);
    }
    QUILLET_LOG(Log(), Level::Error, "%1", message);
    // A caller that gave a positive time-out gets Timedout. With 0 it waited for the default, with
    // a negative value not at all, and both end in a plain RuntimeFault with the same message.
    if (timeoutSecs > 0 && MonotonicUs() >= deadline) {
        Ref<Zund::Fault::Timedout> fault(new Zund::Fault::Timedout());
        fault->msg = message;
        throw Zund::Fault::Timedout::Exception(fault.GetPtr());
    }
    Ref<Ostik::RuntimeFault> fault(new Ostik::RuntimeFault());
    fault->msg = message;
    throw Ostik::RuntimeFault::Exception(fault.GetPtr());
}

// Undoes the marking in both places that got it, the inventory and the placement module. It does
// not check the result, so it can follow a failure without another wait.
void QelServiceImpl::ForgetStmMarks(const std::vector<std::string>& vms) {
    if (vms.empty()) return;
    QelStmAttributes cleared;
    // emplace() with no argument sets the outer value and leaves the inner one absent, which means
    // clear. Without these two lines both attributes would be left alone.
    cleared.startTimeUSecs.emplace();
    cleared.preferredHostId.emplace();
    if (_links.queueStmAttributes) _links.queueStmAttributes(vms, cleared);
    if (Brix::PlacementForService* placement = Placement())
        placement->ForgetStmVms(std::set<std::string>(vms.begin(), vms.end()));
}

void QelServiceImpl::RetrieveHostList(Ref<Brix::HostList>& result) {
    result = Cluster()->CopyHostList();
}

void QelServiceImpl::SetVmMetadata(Brix::VirtualMachineMetadata* vmMetadata) {
    std::string state;
    bool master = false;
    {
        // The name and the role are copied together, and the lock is released before the cluster
        // manager is called.
        Quillet::System::ReadLocker lock(*this);
        state = _clusterStateName;
        master = _clusterState == ClusterState::Master;
    }
    if (!master) {
        QUILLET_LOG(Log(), Level::Error,
                    "Ignoring virtual machine metadata update since I am not a master (%1)",
                    state);
        throw Zund::Fault::InvalidState::Exception();
    }
    // False, because this is an ordinary update and not the departure from the cluster that
    // SetHostList handles.
    Cluster()->SetVmMetadata(Ref<Brix::VirtualMachineMetadata>(vmMetadata), false);
}

// Each does nothing on a non-master or before the placement module started.
void QelServiceImpl::SetPlacementUpdate(Brix::PlacementUpdate* update) {
    Brix::PlacementForService* placement = Placement();
    if (!placement || !update || !IsMaster()) return;
    QUILLET_LOG(Log(), Level::Verbose, "Receiving the placement update - %1", update->requestId);
    placement->SetPlacementUpdate(*update);
}

void QelServiceImpl::SetHeartBeat() {
    Brix::PlacementForService* placement = Placement();
    if (placement && IsMaster()) placement->SetHeartBeat();
}

void QelServiceImpl::SetFallbackToSPE(const std::string& reason) {
    Brix::PlacementForService* placement = Placement();
    if (!placement || !IsMaster()) return;
    QUILLET_LOG(Log(), Level::Verbose, "Set the fallback to SPE flag ");
    int32_t published = -1;
    {
        // Copied out so that the lock is free when the placement module is called: publishing a
        // request needs the write lock. The id is -1 until a first request has been published.
        Quillet::System::ReadLocker lock(*this);
        published = _placementRequest->requestId;
    }
    placement->SetFallbackToSpe(reason, published);
}

// Replaces the reference under the write lock, so a reader that already has the old request keeps
// it unchanged. A null request is refused, because SetFallbackToSPE reads through
// _placementRequest without a test.
bool QelServiceImpl::PublishPlacementRequest(Ref<Brix::PlacementRequest> request) {
    if (!request) return false;
    Quillet::System::WriteLocker lock(*this);
    _placementRequest = std::move(request);
    return true;
}

void QelServiceImpl::SetClusterConfig(Brix::ConfigInfoEx* config) {
    Cluster()->SetClusterConfig(Ref<Brix::ConfigInfoEx>(config));
}

void QelServiceImpl::RetrieveClusterInfo(Ref<Brix::ClusterInfo>& result) {
    result = new Brix::ClusterInfo();
    ClusterState state = ClusterState::Uninitialized;
    {
        Quillet::System::ReadLocker lock(*this);
        result->clusterState = _clusterStateName;
        // Name and number come from one hold of the lock and so agree. The cluster manager is
        // asked afterwards without it, so its answers may already belong to a newer state.
        state = _clusterState;
    }
    Brix::Cluster::ClusterManager* cluster = Cluster();
    // A master names itself, a slave the master it follows. In other states, and for a slave that
    // has no master at the moment, masterId stays unset.
    if (state == ClusterState::Master) {
        std::string hostId;
        cluster->GetHostId(hostId);
        result->masterId = hostId;
    } else if (state == ClusterState::Slave) {
        Ref<Brix::Cluster::ClusterMaster> master;
        cluster->GetMaster(master);
        if (master) result->masterId = master->hostId;
    }
    result->hostListVersion = cluster->GetHostListVersion();
    result->faultDomainId = cluster->GetFaultDomainId();
    result->configVersion = cluster->GetClusterConfigVersion();
    result->vmMetadataVersion = cluster->GetVmMetadataVersion();
}

void QelServiceImpl::SetKvStore(Brix::KvStore* kvStore, bool isUpdate) {
    Cluster()->SetKvStore(Ref<Brix::KvStore>(kvStore), "", isUpdate);
}

namespace {
void Forward(const std::function<void(const std::string&)>& call, const std::string& arg) {
    // An empty function means there is no inventory to tell, and the call then succeeds without
    // effect. A fault of the function passes through to the caller.
    if (call) call(arg);
}
}  // namespace

void QelServiceImpl::MarkFT(const std::string& vm) {
    LogVerbose("FT invoked on vm %1", vm);
    Forward(_links.inventory.markFt, vm);
}
void QelServiceImpl::MarkFTDone(const std::string& vm) {
    LogVerbose("Vm has finished FTing%1", vm);
    Forward(_links.inventory.markFtDone, vm);
}
void QelServiceImpl::SetDatastoreDisabled(const std::string& ds) {
    LogVerbose("Invoked on datastore %1", ds);
    Forward(_links.inventory.disableDatastore, ds);
}
void QelServiceImpl::UnsetDatastoreDisabled(const std::string& ds) {
    LogVerbose("Invoked on datastore %1", ds);
    Forward(_links.inventory.enableDatastore, ds);
}
void QelServiceImpl::MarkSTravin(const std::string& vm) {
    LogVerbose("Invoked on vm: %1", vm);
    Forward(_links.inventory.markSTravin, vm);
}
void QelServiceImpl::MarkSTravinDone(const std::string& vm) {
    LogVerbose("Invoked on vm src: %1", vm);
    Forward(_links.inventory.markSTravinDone, vm);
}

void QelServiceImpl::QelServiceShutdown() {
    char cwd[256];
    const char* dir = ::getcwd(cwd, sizeof cwd) ? cwd : "";
    QUILLET_LOG(Log(), Level::Verbose, "Shutting down. cwd=%1", std::string(dir));
    // The orderly stop answers this call and the others in flight before
    // the process ends, instead of exiting under them.
    if (_links.stop) _links.stop();
}

// --- notifications ---------------------------------------------------------------------

void QelServiceImpl::HandleClusterStateChange(uint32_t reported) {
    const auto state = static_cast<ClusterState>(reported);
    std::string hostId;
    // Asked before the locks are taken, so that the cluster manager is not called with them held.
    // Without a manager the id stays empty, and ForgetMasterStateLocked then keeps just the events
    // whose tag has no host id.
    if (Brix::Cluster::ClusterManager* cluster = _links.cluster ? _links.cluster() : nullptr)
        cluster->GetHostId(hostId);
    std::vector<Ref<Zund::Event::Event>> forward;
    {
        // HandleEvent and the removal in HandleHostState take the two locks in this same order;
        // the reverse order in any one place could deadlock.
        std::lock_guard<std::mutex> order(_eventOrder);  // the role and the event tracking
        Quillet::System::WriteLocker lock(*this);
        // A state reported twice must stop here. A second "Master" would register the feeds again
        // and lose hold of the first listeners.
        if (state == _clusterState) return;
        const std::string old = _clusterStateName;
        const bool wasMaster = _clusterState == ClusterState::Master;
        SetClusterStateLocked(state);
        RecordOp(Ostik::PropertyJournal::ASSIGN, "clusterState");
        QUILLET_LOG(Log(), Level::Verbose, "Cluster state changed: %1 -> %2", old,
                    _clusterStateName);
        // Forgetting looks at the old role and following at the new one, so a move from slave to
        // master runs only the second and one from master to slave only the first.
        if (wasMaster) ForgetMasterStateLocked(hostId);
        if (state == ClusterState::Master) FollowMasterFeedsLocked();
        // A new master gets what this agent raised so far; its tracking
        // drops what it has already seen.
        if (state == ClusterState::Slave) forward.assign(_events.begin(), _events.end());
    }
    // Sent after both locks are released, from the copied references, so sending does not hold up
    // new events or property reads.
    if (EventManager* events = _context->Peers().Events())
        for (const Ref<Zund::Event::Event>& event : forward)
            events->SendEventToMaster(event.GetPtr());
}

// The caller holds the write lock and has just set the role to master. The callbacks hold a plain
// pointer, which stays good because the listeners come off when the role is lost or the object is
// destroyed. Each handler tests the role again under the lock, since a notification may be on its
// way while the role changes.
void QelServiceImpl::FollowMasterFeedsLocked() {
    QelMasterFeeds feeds;
    feeds.host = [this](const std::string& id, bool removed,
                        const Quillet::Optional<uint32_t>& slaveState) {
        HandleHostState(id, removed, slaveState);
    };
    feeds.datastore = [this](const std::string& path, int32_t type) { HandleDsState(path, type); };
    feeds.vms = [this](const std::vector<QelVmRecord>& records) { HandleVmStates(records); };
    feeds.protectedList = [this](const std::string& path, const std::vector<std::string>& vms) {
        HandleInitialProtectedList(path, vms);
    };
    _masterListeners = QelFollowMasterFeeds(_context->Notifications(), feeds);
}

// The caller holds both _eventOrder and the write lock. The order inside matters once: events from
// elsewhere are removed before the rest is cut to the slave limit, so they do not push out this
// host's own.
void QelServiceImpl::ForgetMasterStateLocked(const std::string& hostId) {
    auto clear = [this](auto& collection, const char* path) {
        // An empty collection gets no journal entry; a filled one gets a single assignment for the
        // whole property.
        if (collection.empty()) return;
        collection.clear();
        RecordOp(Ostik::PropertyJournal::ASSIGN, path);
    };
    clear(_slaves, "slave");
    clear(_protectedVms, "protectedVm");
    clear(_unprotectRequests, "vmUnprotectRequest");
    clear(_lockedDatastores, "lockedDatastore");
    // Only this host's events stay, those raised before its id was known too.
    size_t dropped = 0;
    for (auto it = _events.begin(); it != _events.end();) {
        const std::string tag = (*it)->changeTag.IsSet() ? *(*it)->changeTag : std::string();
        // A tag that begins with ":" has no host id. The test for an empty hostId is needed
        // because every tag begins with the empty string, and all events would otherwise count as
        // local. An event without a tag is not local and goes.
        const bool local = tag.rfind(":", 0) == 0 || (!hostId.empty() && tag.rfind(hostId, 0) == 0);
        if (local) {
            ++it;
            continue;
        }
        // Written before the erase, as the path is built from the event's key.
        RecordOp(Ostik::PropertyJournal::REMOVE, EventPath(**it));
        it = _events.erase(it);
        ++dropped;
    }
    if (dropped) QUILLET_LOG(Log(), Level::Verbose, "Removed %1 non-local events", dropped);
    size_t excess = 0;
    // The list may have grown to the master limit. With 700 local events and a limit of 600, the
    // 100 oldest go, each with its own journal entry.
    while (static_cast<int64_t>(_events.size()) > _maxSlaveEvents) {
        DropOldestEventLocked();
        ++excess;
    }
    if (excess) QUILLET_LOG(Log(), Level::Verbose, "Removed %1 excess events", excess);
    _eventTracking->ClearHistory("");
    if (_masterListeners) QelUnfollowMasterFeeds(_masterListeners.GetPtr());
    _masterListeners = nullptr;
}

void QelServiceImpl::HandleHostState(const std::string& hostId, bool removed,
                                     const Quillet::Optional<uint32_t>& state) {
    // Indexed by the state's number, so the order must match SlaveState; the check for more than 4
    // below belongs to the size of this table.
    static const char* const names[] = {"Live", "QELUnreachable", "Dead", "Partitioned",
                                        "Isolated"};
    // A removal forgets the host's event tracking.
    std::unique_lock<std::mutex> order(_eventOrder, std::defer_lock);
    // Taken before the write lock, as everywhere. Plain state changes leave the tracking alone and
    // so do not wait behind events being checked.
    if (removed) order.lock();
    Quillet::System::WriteLocker lock(*this);
    if (_clusterState != ClusterState::Master) {
        QUILLET_LOG(Log(), Level::Warning, "Ignoring host state notification as am not master");
        return;
    }
    if (removed) {
        // A host that is not listed leaves the journal and the event tracking untouched.
        if (_slaves.erase(hostId) == 0) {
            QUILLET_LOG(Log(), Level::Warning, "Could not find slave with hostId %1", hostId);
            return;
        }
        RecordOp(Ostik::PropertyJournal::REMOVE, Element("slave", hostId));
        _eventTracking->ClearHistory(hostId);
        return;
    }
    if (!state.IsSet() || *state > 4) return;
    const std::string name = names[*state];
    auto found = _slaves.find(hostId);
    // A state that is already stored makes no journal entry and, for a partitioned slave, asks for
    // no further dump.
    if (found != _slaves.end() && found->second == name) return;
    // Must be read before the assignment below, which inserts a missing host.
    const bool existed = found != _slaves.end();
    // Asking for a dump with the write lock held works because Dump queues the run. DumpState
    // waits for this lock and so shows the slave's new state.
    if (static_cast<Brix::Cluster::SlaveState>(*state) ==
        Brix::Cluster::SlaveState::Partitioned)
        Dump(Brix::Service::DumpQelState::Partition);
    _slaves[hostId] = name;
    // Readers of the journal must learn of a new element by ADD and of a changed one by ASSIGN.
    RecordOp(existed ? Ostik::PropertyJournal::ASSIGN : Ostik::PropertyJournal::ADD,
             Element("slave", hostId));
}

void QelServiceImpl::HandleDsState(const std::string& path, int32_t changeType) {
    Quillet::System::WriteLocker lock(*this);
    if (_clusterState != ClusterState::Master) {
        QUILLET_LOG(Log(), Level::Warning,
                    "Ignoring datastore state notification as am not master");
        return;
    }
    auto found = _lockedDatastores.find(path);
    // The map's value tells locked (true) from busy (false). Types 0, 4 and 8 take the datastore
    // out, 3 waits for its VM list, 7 marks it busy, and other types change nothing.
    switch (changeType) {
        case 0:
        case 4:
        case 8:
            if (found == _lockedDatastores.end()) return;
            QUILLET_LOG(Log(), Level::Verbose, "Removed datastore %1 from locked list", path);
            _lockedDatastores.erase(found);
            RecordOp(Ostik::PropertyJournal::REMOVE, Element("lockedDatastore", path));
            return;
        // HandleInitialProtectedList adds the datastore and its VMs in one hold of the write lock,
        // so nobody sees it as locked while its VMs are still missing.
        case 3:
            QUILLET_LOG(Log(), Level::Verbose,
                        "Delaying reporting datastore %1 is locked until CM reports protected vms",
                        path);
            return;
        case 7:
            if (found == _lockedDatastores.end()) {
                _lockedDatastores[path] = false;
                QUILLET_LOG(Log(), Level::Verbose, "Added busy datastore %1 to locked list", path);
                RecordOp(Ostik::PropertyJournal::ADD, Element("lockedDatastore", path));
            } else if (found->second) {
                // Only the step from locked to busy is journaled; a datastore that is already busy
                // stays as it is.
                found->second = false;
                QUILLET_LOG(Log(), Level::Verbose, "Datastore %1 went from locked to busy", path);
                RecordOp(Ostik::PropertyJournal::ASSIGN, Element("lockedDatastore", path));
            }
            return;
        default:
            return;
    }
}

void QelServiceImpl::HandleVmState(const std::string& vm, const Quillet::Optional<bool>& isProtected,
                                   const Quillet::Optional<bool>& unprotectRequest) {
    // A batch of one, so a single record follows the same rules as a notification's records.
    HandleVmStates({{vm, isProtected, unprotectRequest}});
}

void QelServiceImpl::HandleVmStates(const std::vector<QelVmRecord>& records) {
    auto changesLists = [](const QelVmRecord& r) {
        return r.isProtected.IsSet() || r.unprotectRequest.IsSet();
    };
    auto ignored = [this] {
        QUILLET_LOG(Log(), Level::Warning, "Ignoring vm state notification as am not master");
    };
    // Records that change neither list need not queue for the write lock
    // behind every slave's events; the others take it once for the whole
    // batch, not once per record.
    if (std::none_of(records.begin(), records.end(), changesLists)) {
        // The role comes from the atomic without a lock, which is enough here because it decides
        // on nothing but the warnings.
        if (_clusterState.load() != ClusterState::Master)
            for (size_t i = 0; i < records.size(); ++i) ignored();
        return;
    }
    Quillet::System::WriteLocker lock(*this);
    // In their order, so when a VM appears twice the later record wins. The role cannot change
    // within the batch, because changing it takes the write lock.
    for (const QelVmRecord& record : records) {
        if (_clusterState != ClusterState::Master)
            ignored();
        else if (changesLists(record))
            ApplyVmStateLocked(record);
    }
}

// The caller holds the write lock and has checked the role. Keeps the rule that a VM with an
// unprotect request is also in the protected set: a request is stored only for a protected VM, and
// losing protection drops it. The request is handled first, so a protected VM reported with a
// request and as no longer protected enters the request list and leaves both lists again, with a
// journal entry for each step.
void QelServiceImpl::ApplyVmStateLocked(const QelVmRecord& record) {
    const std::string& vm = record.id;
    auto dropRequest = [this, &vm] {
        if (_unprotectRequests.erase(vm) == 0) return;
        QUILLET_LOG(Log(), Level::Verbose, "Vm %1 removed from unprotect request list", vm);
        RecordOp(Ostik::PropertyJournal::REMOVE, Element("vmUnprotectRequest", vm));
    };
    if (record.unprotectRequest.IsSet()) {
        if (!record.unprotectRequest.GetValue()) {
            dropRequest();
        } else if (_protectedVms.count(vm) && _unprotectRequests.insert(vm).second) {
            QUILLET_LOG(Log(), Level::Verbose, "Vm %1 added to unprotect request list", vm);
            RecordOp(Ostik::PropertyJournal::ADD, Element("vmUnprotectRequest", vm));
        }
    }
    if (!record.isProtected.IsSet()) return;
    if (record.isProtected.GetValue()) {
        // A VM already in the set is journaled as removed and added again, so a repeated report
        // still shows up as a change to readers of the property.
        if (!_protectedVms.insert(vm).second)
            RecordOp(Ostik::PropertyJournal::REMOVE, Element("protectedVm", vm));
        RecordOp(Ostik::PropertyJournal::ADD, Element("protectedVm", vm));
        return;
    }
    if (_protectedVms.erase(vm)) RecordOp(Ostik::PropertyJournal::REMOVE, Element("protectedVm", vm));
    // Keeps the request list within the protected set, also when the record itself says nothing of
    // a request.
    dropRequest();
}

void QelServiceImpl::HandleInitialProtectedList(const std::string& path,
                                                const std::vector<std::string>& vms) {
    Quillet::System::WriteLocker lock(*this);
    if (_clusterState != ClusterState::Master) {
        QUILLET_LOG(Log(), Level::Warning,
                    "Ignoring datastore state notification as am not master");
        return;
    }
    auto found = _lockedDatastores.find(path);
    // Completes the locking that HandleDsState left open for type 3. A missing datastore is added
    // as locked and a busy one becomes locked; one already locked is logged as an error, yet its
    // VMs are still taken in below.
    if (found == _lockedDatastores.end()) {
        _lockedDatastores[path] = true;
        QUILLET_LOG(Log(), Level::Verbose, "Added datastore %1 to locked list", path);
        RecordOp(Ostik::PropertyJournal::ADD, Element("lockedDatastore", path));
    } else if (!found->second) {
        found->second = true;
        QUILLET_LOG(Log(), Level::Verbose, "Datastore %1 changed from busy to locked", path);
        RecordOp(Ostik::PropertyJournal::ASSIGN, Element("lockedDatastore", path));
    } else {
        QUILLET_LOG(Log(), Level::Error, "Datastore %1 already in locked map", path);
    }
    for (const std::string& vm : vms) {
        // The set refuses duplicates, so a VM already known from another notification gets no
        // second entry in the journal.
        if (_protectedVms.insert(vm).second) {
            QUILLET_LOG(Log(), Level::Verbose, "Vm %1 added to protected list", vm);
            RecordOp(Ostik::PropertyJournal::ADD, Element("protectedVm", vm));
        } else {
            QUILLET_LOG(Log(), Level::Error, "Vm %1 already in protected list", vm);
        }
    }
}

// Needs the write lock and a list that is not empty, which the callers' size tests provide. The
// entry comes first because its path is read from the event about to go.
void QelServiceImpl::DropOldestEventLocked() {
    RecordOp(Ostik::PropertyJournal::REMOVE, EventPath(*_events.front()));
    _events.pop_front();
}

void QelServiceImpl::HandleEvent(Zund::Event::Event* event) {
    if (!event) return;
    // Formatted before the locks are taken, which keeps the time under them short.
    const std::string text = EventManager::FormatEvent(*event);
    {
        // The slaves' events, each on the transport thread that read it,
        // pass the repeated-event check one at a time here, without the
        // write lock; the one that passes takes the write lock still in
        // this order, so the inventory's updates queue for it behind one
        // event at most, not behind every transport thread.
        std::lock_guard<std::mutex> order(_eventOrder);
        // A slave keeps every event it gets; the tracking is used by a master alone. The role
        // cannot change between this test and the write lock, because HandleClusterStateChange
        // needs _eventOrder too.
        if (_clusterState == ClusterState::Master && IsRepeatedEventOrdered(*event)) return;
        Quillet::System::WriteLocker lock(*this);
        _events.emplace_back(event);
        RecordOp(Ostik::PropertyJournal::ADD, EventPath(*event));
        RecordOp(Ostik::PropertyJournal::ASSIGN, "serverTime");
        // Applied after the new event is in: on a master with a limit of 1000, the 1001st event
        // pushes out the oldest.
        const int64_t limit =
            _clusterState == ClusterState::Master ? _maxMasterEvents : _maxSlaveEvents;
        while (static_cast<int64_t>(_events.size()) > limit) DropOldestEventLocked();
    }
    // After the lock: at the verbose level a line is written under the log
    // output's exclusive hold with a flush of every writer, while every
    // slave's events and the inventory's updates queue for this lock.
    QUILLET_LOG(Log(), Level::Verbose, "New event: %1", text);
}

// The caller holds _eventOrder, which makes the look-up and the update of the tracking one step.
// Without it, two threads bringing the same event could both find it new.
bool QelServiceImpl::IsRepeatedEventOrdered(const Zund::Event::Event& event) {
    std::string hostId;
    uint32_t version = 0, key = 0;
    // An event whose tag cannot be read counts as repeated, so the caller drops it, because it
    // could not be compared with the host's history.
    if (!KvxHovaEventManager::ParseChangeTag(event, hostId, version, key)) {
        QUILLET_LOG(Log(), Level::Error, "Error parsing event tags - the event will be ignored");
        return true;
    }
    uint32_t lastVersion = 0, lastKey = 0;
    // The first event from a host has nothing to be compared with. It is accepted, and the host's
    // history starts from its version and key.
    if (!_eventTracking->GetLastVersion(hostId, lastVersion, lastKey)) {
        _eventTracking->SetVersion(version, key, hostId);
        return false;
    }
    KvxHovaEventManager::Staged first, staged;
    KvxHovaEventManager::SeenHosts seen;
    if (_eventTracking->IsDuplicateEvent(first, staged, seen, lastVersion, lastKey, version, key,
                                         hostId))
        return true;
    // The history moves on only for an accepted event, with what IsDuplicateEvent worked out. That
    // call must have left an entry for this host in first, since the look-up here relies on it.
    _eventTracking->UpdateVersion(staged, first.at(hostId), hostId);
    return false;
}
