#pragma once
// An agent's cluster network: where its election's datagrams go and come
// from, how it connects to a master and where the connections of its slaves
// arrive. The cluster manager and its membership reach the network through
// this interface alone. An agent context may carry one of its own
// (AgentContext::Network: agents that share a process, each on a network of
// its own); without one the manager makes the process's (ProcessNetwork.h):
// the UDP election and the TCP/TLS transport.
//
// Who runs the agent's election loop is the network's to say (RunLoops):
// the process's runs its socket loop, a network in memory a loop of its
// own; each schedules the main loop on the agent's scheduler.
//
// Threads: the manager's start and stop, the caller of the host-list change
// (BindNics, Listen), the election thread (Connect), the transport's I/O
// threads (UsesTls; StopListening from a dead listening socket).

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "brix/qel/cluster/election/ClusterElection.h"
#include "brix/qel/transport/MsgLib.h"
#include "quillet/system/Ref.h"

namespace Brix::Cluster {

class ClusterMembership;

class ClusterNetwork {
  public:
    virtual ~ClusterNetwork() = default;

    // Before the election is made: the transport readies itself (the
    // process's also sets what the settings give of the whole process).
    virtual void Init() = 0;
    // The manager's start, before it listens: the transport runs.
    virtual void Start() = 0;

    // The agent's election over the list, made once. setFirewall opens or
    // closes the host firewall for the election's ports (true on success),
    // where the network has one.
    using SetFirewall = std::function<bool(bool open)>;
    virtual Quillet::Ref<ClusterElection> MakeElection(ElectionOwner& owner,
                                                       const ElectionSettings& settings,
                                                       const HostListRef& list,
                                                       const std::string& hostId,
                                                       SetFirewall setFirewall) = 0;

    // Whether the agent's connections are TLS ones, whose peers show their
    // certificates (MsgConnection::GetPeerBindingInfo).
    virtual bool UsesTls() = 0;
    // The agent's connections go out through these NICs from now on.
    virtual void BindNics(const std::vector<std::string>& nics) = 0;
    // ... and from one of these addresses, its host-list entry's, which
    // peers take its connections from.
    virtual void BindSources(const std::vector<std::string>& addresses) = 0;
    // A connection to the master at address, or throws as a refused or
    // timed-out connect does; dead runs when the master's end goes.
    virtual void Connect(const std::string& hostId, const std::string& thumbprint,
                         const std::string& address, uint32_t tcpPort, uint32_t timeoutMs,
                         const MsgLib::DeadConnectionCallback& dead,
                         Quillet::Ref<MsgConnection>& out) = 0;
    // A connection to another agent at address, made without waiting for
    // it: connected runs once the connect ends, with whether it did; dead
    // when the far end goes.
    virtual void ConnectAsync(const std::string& hostId, const std::string& thumbprint,
                              const std::string& address, uint32_t tcpPort,
                              const MsgLib::ConnectCallback& connected,
                              const MsgLib::DeadConnectionCallback& dead,
                              Quillet::Ref<MsgConnection>& out) = 0;

    // The connections slaves make to this agent go to accept from now on;
    // a null connection: the listening socket died for good. listed are
    // the host list's addresses, which keep room on the port whatever
    // others send; when the network listens already, only they change.
    // Throws when it cannot listen. accept may hold the agent's manager,
    // which holds the network: StopListening drops it. listening(true) runs
    // once the network listens (or listened already), listening(false) when
    // it cannot; each under the network's listen lock, as StopListening's,
    // so that what they tell the election keeps the order of the socket's
    // states.
    using Accept = std::function<void(MsgConnection*, MsgLib::DeadConnectionCallback&)>;
    using Listening = std::function<void(bool listening)>;
    virtual void Listen(Accept accept, const std::vector<std::string>& listed,
                        const Listening& listening) = 0;
    // Nothing more is accepted; whether the network was listening. When it
    // was, stopped runs (given) under the listen lock.
    virtual bool StopListening(const std::function<void()>& stopped = nullptr) = 0;

    // The manager's start, last: the loops the network runs begin.
    virtual void RunLoops(ClusterMembership& membership) = 0;
    // After the main loop ended: the loops the network runs end (tests; the
    // agent never stops).
    virtual void StopLoops() = 0;
};

}  // namespace Brix::Cluster
