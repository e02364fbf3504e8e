/*
 * Ties one agent's cluster to the transport and the election sockets of the process. Init prepares
 * the transport before Start runs it, and MakeElection has to come before RunLoops, which starts
 * the socket loop only when an election was made. Connects go straight through to MsgLib with the
 * context's listeners. The acceptor and its port are the state kept under the listen lock: Listen
 * opens the acceptor or updates its sources, and StopListening takes it out and closes it.
 */
#include "brix/qel/cluster/ProcessNetwork.h"

#include <sys/prctl.h>

#include <errno.h>

#include <cstring>

#include "brix/qel/cluster/ClusterLoggers.h"
#include "brix/qel/cluster/ClusterManagerImpl.h"
#include "brix/qel/cluster/membership/ClusterMembership.h"
#include "brix/qel/common/LockRanks.h"
#include "brix/qel/events/EventManager.h"
#include "quillet/system/Logger.h"

namespace Level = Quillet::Service::Level;
using Quillet::Ref;

namespace Brix::Cluster {

namespace {

// The hypervisor kernel's process-control request that sets the agent's
// file-system operation time-out; other kernels answer EINVAL.
constexpr int kSetFssTimeout = 0x1001;

}  // namespace

// The returned closure holds its own reference to agent, so it stays usable after the caller's
// reference is gone.
decltype(ElectionUdp::Hooks::postEvent) ElectionEventPoster(
    Quillet::Ref<Brix::AgentPeers> agent) {
    return [agent](const std::string& typeId, const std::string& level,
                   const std::string& key, const std::string& value) {
        Brix::EventStringArgs arguments;
        if (!key.empty()) arguments.emplace_back(key, value);
        Brix::PostEventEx(agent->Events(), "", typeId, level, arguments);
    };
}

ProcessNetwork::ProcessNetwork(Brix::AgentContext& context,
                               const ClusterSettings& settings)
    : _context(context),
      _settings(settings),
      _listenLock(new KvxMutex("listenLock", Brix::kListenLockRank)) {}

ProcessNetwork::~ProcessNetwork() = default;

void ProcessNetwork::Init() {
    MsgLib::Init(_settings.useSSL);
    // Zero means no time-out is configured, so the kernel's own setting stays as it is.
    if (_settings.maxFileOpWaitTime == 0) return;
    // A refusal never stops the start-up: EINVAL passes silently and other errors are logged as a
    // warning.
    if (::prctl(kSetFssTimeout, static_cast<unsigned long>(_settings.maxFileOpWaitTime),
                0, 0, 0) == 0)
        QUILLET_LOG(Log(), Level::Verbose, "Set file system timeout to %1",
                    _settings.maxFileOpWaitTime);
    else if (errno != EINVAL)
        QUILLET_LOG(Log(), Level::Warning,
                    "UW_PRCTL_SET_FSS_TIMEOUT failed with error %1",
                    std::strerror(errno));
}

void ProcessNetwork::Start() {
    MsgLib::Start();
}

Ref<ClusterElection> ProcessNetwork::MakeElection(ElectionOwner& owner,
                                                  const ElectionSettings& settings,
                                                  const HostListRef& list,
                                                  const std::string& hostId,
                                                  SetFirewall setFirewall) {
    ElectionUdp::Hooks hooks;
    hooks.postEvent = ElectionEventPoster(&_context.Peers());
    // The election's socket loop keeps the manager's clock.
    Brix::AgentContext& context = _context;
    // The capture binds to the context itself and not to the local name, so the hook remains valid
    // after this call returns.
    hooks.nowUs = [&context] { return context.MonotonicUs(); };
    hooks.listeners = &_context.Listeners();
    hooks.timers = &_context.Timers();
    hooks.setFirewall = std::move(setFirewall);
    // On a repeated call the new object is built first and the former one is destroyed by the
    // assignment.
    _udp = std::make_unique<ElectionUdp>(settings, std::move(hooks));
    _udp->Init(owner, list, hostId);
    return _udp->GetElection();
}

bool ProcessNetwork::UsesTls() {
    return MsgLib::IsSslEnabled();
}

void ProcessNetwork::BindNics(const std::vector<std::string>& nics) {
    MsgLib::SetBindNics(nics);
}

void ProcessNetwork::BindSources(const std::vector<std::string>& addresses) {
    MsgLib::SetSourceAddresses(addresses);
}

void ProcessNetwork::Connect(const std::string& hostId, const std::string& thumbprint,
                             const std::string& address, uint32_t tcpPort,
                             uint32_t timeoutMs,
                             const MsgLib::DeadConnectionCallback& dead,
                             Ref<MsgConnection>& out) {
    // The bind NICs are read at this moment, so a later BindNics does not affect this connect.
    MsgLib::Connect(hostId, thumbprint, address, tcpPort, MsgLib::GetBindNics(),
                    timeoutMs, dead, out, _context.Listeners(), &_context.Timers());
}

void ProcessNetwork::ConnectAsync(const std::string& hostId, const std::string& thumbprint,
                                  const std::string& address, uint32_t tcpPort,
                                  const MsgLib::ConnectCallback& connected,
                                  const MsgLib::DeadConnectionCallback& dead,
                                  Ref<MsgConnection>& out) {
    MsgLib::CreateConnection(hostId, thumbprint, address, tcpPort, connected, dead, out,
                             _context.Listeners());
}

void ProcessNetwork::Listen(Accept accept, const std::vector<std::string>& listed,
                            const Listening& listening) {
    // Held until the return, so the listening callback also runs under the lock and must not wait
    // for a thread that needs it.
    KvxMutex::Locker hold(_listenLock.GetPtr());
    try {
        if (_acceptor) {
            // An open acceptor keeps the accept callback and port it was made with; a repeated
            // call replaces just the source list.
            _acceptor->SetListedSources(listed);
        } else {
            QUILLET_LOG(Log(), Level::Info, "Listening for connections on port %1",
                        _settings.tcpPort);
            uint32_t port = _settings.tcpPort;
            MsgLib::Bind(
                "", port,
                [accept](MsgLib::Acceptor*, MsgConnection* c,
                         MsgLib::DeadConnectionCallback& d) { accept(c, d); },
                _acceptor, _context.Timers(), _context.Listeners());
            _acceptor->SetListedSources(listed);
            _listeningPort = port;
        }
    } catch (...) {
        // The owner learns of the failure before the exception leaves, while the lock still keeps
        // StopListening out.
        listening(false);
        throw;
    }
    listening(true);
}

bool ProcessNetwork::StopListening(const std::function<void()>& stopped) {
    Ref<MsgLib::Acceptor> acceptor;
    {
        // Taking the acceptor out under the lock lets one of several concurrent callers get it;
        // the others find null and return false. The stopped callback runs here too, so it cannot
        // interleave with the callback of a Listen.
        KvxMutex::Locker hold(_listenLock.GetPtr());
        acceptor = _acceptor;
        _acceptor = nullptr;
        if (acceptor && stopped) stopped();
    }
    // Closed after the lock is released; the local reference keeps the acceptor alive until then.
    if (acceptor) acceptor->Close();
    return acceptor != nullptr;
}

uint32_t ProcessNetwork::GetListeningPort() {
    KvxMutex::Locker hold(_listenLock.GetPtr());
    return _listeningPort;
}

void ProcessNetwork::RunLoops(ClusterMembership& membership) {
    if (_udp) _udp->Start();
    membership.ScheduleMainLoop();
}

// Ends the election's socket loop alone; the acceptor needs its own StopListening.
void ProcessNetwork::StopLoops() {
    if (_udp) _udp->Stop();
}

}  // namespace Brix::Cluster
