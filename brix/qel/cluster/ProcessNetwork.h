#pragma once
// The process's cluster network, for the agent whose context carries none:
// the election on the process's UDP sockets (ElectionUdp, its own socket
// loop), the process's TCP/TLS transport (MsgLib: its TLS, the bind NICs,
// the connect to a master, the acceptor and its listed sources) and the
// main loop as the agent scheduler's work item.
//
// Locks: "listenLock" (the acceptor), after the store's "hostlistLock".
//
// Threads: as ClusterNetwork's; the acceptor's callback on the transport's
// I/O threads.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "brix/qel/cluster/ClusterNetwork.h"
#include "brix/qel/cluster/election/ElectionUdp.h"
#include "brix/qel/common/AgentContext.h"
#include "kvx/common/KvxMutex.h"

namespace Brix::Cluster {

struct ClusterSettings;

// The election's events: extended events without a VM, with the one
// argument when its key is not empty, through agent's event manager as it
// is at each event.
decltype(ElectionUdp::Hooks::postEvent) ElectionEventPoster(
    Quillet::Ref<Brix::AgentPeers> agent);

class ProcessNetwork final : public ClusterNetwork {
  public:
    // Both outlive this (the manager's).
    ProcessNetwork(Brix::AgentContext& context, const ClusterSettings& settings);
    ~ProcessNetwork() override;

    void Init() override;
    void Start() override;
    Quillet::Ref<ClusterElection> MakeElection(ElectionOwner& owner,
                                               const ElectionSettings& settings,
                                               const HostListRef& list,
                                               const std::string& hostId,
                                               SetFirewall setFirewall) override;
    bool UsesTls() override;
    void BindNics(const std::vector<std::string>& nics) override;
    void BindSources(const std::vector<std::string>& addresses) override;
    void Connect(const std::string& hostId, const std::string& thumbprint,
                 const std::string& address, uint32_t tcpPort, uint32_t timeoutMs,
                 const MsgLib::DeadConnectionCallback& dead,
                 Quillet::Ref<MsgConnection>& out) override;
    void ConnectAsync(const std::string& hostId, const std::string& thumbprint,
                      const std::string& address, uint32_t tcpPort,
                      const MsgLib::ConnectCallback& connected,
                      const MsgLib::DeadConnectionCallback& dead,
                      Quillet::Ref<MsgConnection>& out) override;
    void Listen(Accept accept, const std::vector<std::string>& listed,
                const Listening& listening) override;
    bool StopListening(const std::function<void()>& stopped = nullptr) override;
    void RunLoops(ClusterMembership& membership) override;
    void StopLoops() override;

    // The port bound last (0 before; tests).
    uint32_t GetListeningPort();

  private:
    Brix::AgentContext& _context;
    const ClusterSettings& _settings;
    Quillet::Ref<KvxMutex> _listenLock;

    // "listenLock"
    Quillet::Ref<MsgLib::Acceptor> _acceptor;
    uint32_t _listeningPort = 0;

    // Made by MakeElection; ends before the acceptor.
    std::unique_ptr<ElectionUdp> _udp;
};

}  // namespace Brix::Cluster
