#pragma once
// An agent's cluster network when it is not the process's (agents that share
// a process and a network of their own): where its election's datagrams go
// and come from, how it connects to a master and where the connections of
// its slaves arrive. The agent context carries one (AgentContext::Network);
// without one the election runs on the process's UDP sockets and the agent
// connects and accepts through the process's transport (MsgLib).
//
// The network is stepped by whoever made it: it polls each election
// (ClusterElection::Poll) and passes each main loop
// (ClusterMembership::PacedPass) itself, so the cluster manager's start
// schedules no loop of its own.
//
// Threads: the stepping thread's.

#include <cstdint>
#include <functional>
#include <string>

#include "brix/qel/transport/MsgLib.h"
#include "quillet/system/Ref.h"

namespace Brix::Cluster {

class ElectionPlatform;

class ClusterNetwork {
  public:
    virtual ~ClusterNetwork() = default;

    // The agent's election sends and receives through it.
    virtual ElectionPlatform& Election() = 0;
    // A connection to the master at address, or throws as a refused or
    // timed-out connect does; dead runs when the master's end goes.
    virtual void Connect(const std::string& hostId, const std::string& thumbprint,
                         const std::string& address, uint32_t tcpPort, uint32_t timeoutMs,
                         const MsgLib::DeadConnectionCallback& dead,
                         Quillet::Ref<MsgConnection>& out) = 0;
    // The connections slaves make to this agent go to accept from now on.
    // accept reaches the agent's manager by plain pointer (the manager holds
    // the context, which holds the network): the network's owner drops it
    // when the agent ends.
    using Accept = std::function<void(MsgConnection*, MsgLib::DeadConnectionCallback&)>;
    virtual void Listen(Accept accept) = 0;
};

}  // namespace Brix::Cluster
