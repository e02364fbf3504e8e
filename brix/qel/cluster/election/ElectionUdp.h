#pragma once
// The election on real sockets: the UDP sockets of both families (a
// receiving socket bound to the election port, then one send-only socket
// per kernel NIC), the loop that drives ClusterElection, the master
// verification over the agent transport (types 26 and 27), and the event
// queue "ElectionEventWorkQueue".
//
// Threads: Run is the election's never-returning work item and the only
// user of the sockets and the destination list. The verification callbacks
// and the type 26/27 listeners run on the transport's I/O threads; they
// touch only the connection map, under its own mutex, and the election's
// locked entry points, and do nothing once this object is destroyed. Events
// are posted from the one-thread event queue.

#include <sys/socket.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "brix/qel/cluster/election/ClusterElection.h"
#include "brix/qel/common/BrixUtil.h"
#include "brix/qel/transport/MsgLib.h"

namespace Brix::Cluster {

class ElectionUdp : public ElectionPlatform {
  public:
    // The host firewall and the inventory's datastore count belong to the
    // inventory; until it exists these answer "open" and 0.
    struct Hooks {
        std::function<bool(bool open)> setFirewall;
        std::function<uint32_t()> inventoryDatastoreCount;
        std::function<void(const std::string& typeId, const std::string& level,
                           const std::string& key, const std::string& value)>
            postEvent;
        // The agent's monotonic clock; required.
        std::function<int64_t()> nowUs;
        // The agent's listener table, which the listeners of types 26 and 27
        // go to and the verification connections read (null: the process's).
        Quillet::Ref<MsgLib::ListenerTable> listeners;
        // The agent's scheduler, which runs the loop and its waits and
        // outlives this (null: the process's).
        KvxScheduler* timers = nullptr;
    };

    // std::invalid_argument when hooks has no clock.
    ElectionUdp(const ElectionSettings& settings, Hooks hooks);
    ~ElectionUdp() override;

    // Creates the election, registers the listeners of types 26 and 27.
    void Init(ElectionOwner& owner, HostListRef hostList, const std::string& hostId);
    // Starts the event queue and schedules Run.
    void Start();
    // Ends Run after its current pass (tests; the agent never stops it).
    void Stop();
    ClusterElection* GetElection() const { return _election.GetPtr(); }
    // The bound election port of the receiving IPv4 socket (0 before).
    uint32_t GetBoundPort() const { return _boundPort; }

    // ElectionPlatform
    bool SetupSockets(const ClusterHostList& hostList,
                      const std::string& hostId) override;
    size_t GetDestinationCount() override { return _destinations.size(); }
    std::string GetDestination(size_t index) override;
    void SendTo(size_t index, const std::string& datagram) override;
    void Reply(const ElectionPeer& peer, const std::string& datagram) override;
    bool SetFirewall(bool open) override;
    int64_t GetNodeGoodnessSetting() override;
    uint32_t GetInventoryDatastoreCount() override;
    void PostEvent(const std::string& typeId, const std::string& level,
                   const std::string& key, const std::string& value) override;
    void StartVerification(const std::string& hostId, const std::string& thumbprint,
                           const std::string& address, uint32_t tcpPort,
                           uint64_t electionId) override;
    void CloseVerification(const std::string& hostId) override;

  private:
    struct Destination {
        sockaddr_storage address;
        socklen_t length;
        std::string text;
    };

    void Run();
    // One datagram before deadlineUs; false at the deadline.
    bool ReadOne(int64_t deadlineUs);
    void SendFrom(int family, const sockaddr* to, socklen_t length,
                  const std::string& text, const std::string& datagram,
                  const std::string& source);
    int OpenSocket(int family, const std::string& nic);
    void CloseSockets();
    void OnVerifyRequest(MsgConnection* connection, MsgLib::Msg* msg);
    void OnVerifyReply(MsgConnection* connection, MsgLib::Msg* msg);
    void Wake();

    const ElectionSettings _settings;
    Hooks _hooks;
    std::function<int64_t()> _now;  // _hooks.nowUs
    KvxScheduler& _timers;          // _hooks.timers
    Quillet::Ref<ClusterElection> _election;
    std::string _hostId;
    Quillet::Ref<Brix::WorkQueue> _eventQueue;

    // The election thread's.
    std::vector<int> _ipv4Sockets, _ipv6Sockets;
    std::vector<Destination> _destinations;
    // This host's entry's: its datagrams leave from one of them
    // (MsgLib::SourceFor, asked at each send, as the kernel's pick may
    // change with the host's addresses).
    std::vector<std::string> _ownAddresses;
    ThrottleMap _throttle;
    std::atomic<uint32_t> _boundPort{0};

    std::mutex _wakeMutex;
    std::condition_variable _wakeCondition;
    bool _woken = false;
    std::atomic<bool> _stop{false};
    std::atomic<bool> _running{false};

    std::mutex _verifyMutex;
    std::map<std::string, Quillet::Ref<MsgConnection>> _verifications;

    // Held by every transport callback and listener for its whole run and
    // cleared by the destructor, so that none of them outlives this object
    // (recursive: a connection's callbacks may nest).
    struct Guard {
        std::recursive_mutex lock;
        bool alive = true;
    };
    std::shared_ptr<Guard> _guard = std::make_shared<Guard>();
};

}  // namespace Brix::Cluster
