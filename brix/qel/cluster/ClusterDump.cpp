// The cluster manager's section of a state dump.

#include "brix/public/InventoryChanges.h"
#include "brix/qel/cluster/ClusterManagerImpl.h"
#include "brix/qel/cluster/datastores/TarvoUtils.h"
#include "brix/qel/cluster/membership/ClusterMembership.h"
#include "brix/qel/common/BrixUtil.h"
#include "kvx/common/KvxScheduler.h"
#include "quillet/system/Format.h"

namespace Brix::Cluster {

namespace {

// One level of indentation. Deeper lines repeat the prefix, either as %1%1 in the format or as p +
// p.
constexpr const char* kIndent = "\t";

// Adds no line break, so callers end their text with one.
void Line(Quillet::Writer& writer, const std::string& text) {
    writer.Write(text.data(), static_cast<int32_t>(text.size()));
}

// A state dump: the section goes to the dump's writer on the dumping thread.
class DumpForwarder
    : public Notifications::NotificationHandler<Notifications::DumpStateChange>,
      public Quillet::ObjectImpl {
  public:
    explicit DumpForwarder(ClusterManagerImpl* manager) : _manager(manager) {}
    void Handle(
        const Notifications::Notification<Notifications::DumpStateChange>* n) override {
        // Dumps once for each change that has a writer. Any kind other than 0 asks for the brief
        // form, which leaves out the list of powered-on VMs.
        for (const Ref<Notifications::DumpStateChange>& change : n->changes)
            if (change && change->writer)
                _manager->DumpState(*change->writer, change->kind != 0);
    }

  private:
    ClusterManagerImpl* _manager;  // the process-wide manager outlives the list
};

}  // namespace

// Builds the heading from hostId and the connection before taking the slave's own _lock, then
// prints the liveness details under it. DumpState gets here with _clusterLock held, so the order
// is _clusterLock first, then the slave's _lock.
void ClusterSlave::Dump(Quillet::Writer& writer, const std::string& p, int64_t nowUs,
                        TarvoUtils* tarvo) {
    using Quillet::FormatString;
    std::string head = FormatString("%1Slave @ hostId=%2", p, hostId);
    if (connection) {
        std::string address;
        int port = 0;
        // The address is appended only after GetPeerAddress has returned, so a failure leaves the
        // heading with the host id alone and the dump goes on.
        try {
            connection->GetPeerAddress(address, port);
            head += FormatString(" ipAddr=%1 port=%2", address, port);
        } catch (const std::exception&) {
        }
    }
    Line(writer, head + "\n");
    KvxMutex::Locker hold(_lock.GetPtr());
    // Read once, so that the printed state and the branch chosen below agree. States other than
    // Live and QELUnreachable get no further lines.
    const SlaveState now = _liveness.State();
    Line(writer, FormatString("%1state=%2 electionId=%3\n", p, SlaveStateName(now), electionId));
    if (now == SlaveState::Live) {
        Line(writer, FormatString("%1netHeartbeat: timeSinceLastReply=%2 pending=%3 count=%4\n",
                                  p, nowUs - _liveness.LastReplyUs(),
                                  _liveness.HeartbeatPending(), _liveness.HeartbeatCount()));
        if (_hasUuid && tarvo) tarvo->PrintHostUUID(_uuid, writer, p);
    } else if (now == SlaveState::QELUnreachable) {
        Line(writer, FormatString("%1icmpPing: timeSinceLastReply=%2\n", p,
                                  nowUs - _liveness.LastPingReplyUs()));
    }
}

// The forwarder is only made here; registering it is left to the caller.
Ref<Notifications::NotificationHandler<Notifications::DumpStateChange>>
ClusterManagerImpl::MakeDumpHandler() {
    return new DumpForwarder(this);
}

// Writes the section in two stages: first what _clusterLock guards, through the helpers whose
// names end in Locked, then the election, persistence, ping and message library parts after the
// lock is released. A new helper that relies on the lock belongs inside the block.
void ClusterManagerImpl::DumpState(Quillet::Writer& writer, bool brief) {
    using Quillet::FormatString;
    const std::string p = kIndent;
    // One time serves the whole dump, so the ages printed for different slaves can be compared.
    const int64_t nowUs = NowUs();
    // Both versions are read before _clusterLock is taken but printed under it, so they can be
    // slightly older than the state around them.
    const int64_t configVersion = GetPersistedVersion(ClusterPersistence::ClusterConfig);
    const int64_t metadataVersion = GetPersistedVersion(ClusterPersistence::VmMetadata);
    Line(writer, "\nMODULE=ClusterManager\n");
    {
        KvxMutex::Locker hold(_clusterLock.GetPtr());
        std::string hostId;
        _store.GetHostId(hostId);
        // A shared snapshot of an immutable list. It may be null, and then the host list part is
        // left out.
        const HostListRef list = _store.GetHostList();
        Line(writer, FormatString("%1hostId=%2\n", p, hostId));
        _membership.DumpElectionLocked(writer, p);
        Line(writer, FormatString("%1qelTcpPort=%2\n", p, _settings.tcpPort));
        if (TarvoUtils* tarvo = _context->Peers().Tarvo()) {
            HostUuid uuid;
            if (tarvo->GetHostUUID(uuid) == 0) tarvo->PrintHostUUID(uuid, writer, p);
        }
        Line(writer, FormatString("%1_ioWorkQueue\n", p));
        // The heading above is written even when there is no queue, so a heading with nothing
        // below it can mean a null queue.
        if (_ioWorkQueue) Brix::WorkQueue::Dump(_ioWorkQueue.GetPtr(), &writer, 8);
        Line(writer, FormatString("%1_ioRetryWorkQueue\n", p));
        if (_ioRetryWorkQueue)
            Brix::WorkQueue::Dump(_ioRetryWorkQueue.GetPtr(), &writer, 8);
        _coordination.DumpPoweredOnLocked(writer, p, brief);
        if (list) {
            Line(writer,
                 FormatString("%1HostList: version=%2 faultDomainId=%3 hosts=%4\n", p,
                              list->version, list->faultDomainId, list->hosts.size()));
            for (const ClusterHostEntry& host : list->hosts) {
                // Joins the addresses with commas and no trailing one: entries a and b give "a,b",
                // and a host without addresses gives an empty text.
                std::string addresses;
                for (const std::string& address : host.addresses)
                    addresses += (addresses.empty() ? "" : ",") + address;
                Line(writer, FormatString("%1%1%2 name=%3 addresses=%4\n", p, host.hostId,
                                          host.hostName, addresses));
            }
        }
        Line(writer, FormatString("%1clusterConfig version=%2\n", p, configVersion));
        Line(writer, FormatString("%1vmMetadata version=%2\n", p, metadataVersion));
        _membership.DumpRolesLocked(writer, p, nowUs);
        _coordination.DumpDatastoresLocked(writer, p);
    }
    // From here on _clusterLock is no longer held. Each part is skipped when its object is absent.
    if (ClusterElection* election = _membership.GetElection()) election->Dump(writer, p);
    if (_store.GetPersistence()) _store.DumpPersistence(&writer, p);
    // The shared_ptr copy keeps the ping service alive until its dump is done.
    if (std::shared_ptr<Brix::AgentPings> ping = _membership.GetPingService())
        ping->DumpState(writer, p);
    MsgLib::Dump(writer, p);
}

// The set's version is printed in both forms, while brief drops the VM names and their heading.
// The caller holds _clusterLock.
void DatastoreCoordination::DumpPoweredOnLocked(Quillet::Writer& writer,
                                                const std::string& p, bool brief) {
    using Quillet::FormatString;
    Line(writer, FormatString("%1poweredOnSetVersion=%2\n", p, _poweredOnSetVersion));
    if (!brief) {
        Line(writer, FormatString("%1Locally powered-on vms\n", p));
        for (const std::string& vm : _locallyPoweredOnVms)
            Line(writer, FormatString("%1%2\n", p, vm));
    }
}

// Prints the count and then the map's keys only, one per line; nothing is read from the datastore
// objects.
void DatastoreCoordination::DumpDatastoresLocked(Quillet::Writer& writer,
                                                 const std::string& p) {
    using Quillet::FormatString;
    Line(writer, FormatString("%1Datastores (%2):\n", p, _datastores.size()));
    for (const auto& [name, datastore] : _datastores)
        Line(writer, FormatString("%1%1%2\n", p, name));
}

void ClusterMembership::DumpElectionLocked(Quillet::Writer& writer, const std::string& p) {
    using Quillet::FormatString;
    Line(writer,
         FormatString("%1ElectionInfo: state=%2 id=%3\n", p,
                      GetStateName(static_cast<uint32_t>(_curState)), _electionId));
}

// Prints the bad addresses whatever the role, then a part for the master or the slave role. In any
// other election state nothing follows. _curState and the role's members are read under the
// caller's _clusterLock.
void ClusterMembership::DumpRolesLocked(Quillet::Writer& writer, const std::string& p,
                                        int64_t nowUs) {
    using Quillet::FormatString;
    {
        // Taken inside _clusterLock and released at the end of this block, before any slave's lock
        // is taken below.
        KvxMutex::Locker badIps(_badIpLock.GetPtr());
        std::string bad;
        _badIps.Dump(bad, p, nowUs);
        // The text is collected first so that the heading appears only when there is something
        // under it.
        if (!bad.empty()) Line(writer, FormatString("%1Bad IPs:\n", p) + bad);
    }
    if (_curState == ElectionState::Master) {
        // Whole seconds, rounded down: 90,500,000 microseconds as master print as 90.
        Line(writer, FormatString("%1Master for %2 seconds\n", p,
                                  (nowUs - _masterSince) / 1'000'000));
        Line(writer, FormatString("%1addedAllHosts=%2\n", p, _addedAllHosts));
        Line(writer, FormatString("%1Slaves (%2):\n", p, _slaves.size()));
        // Each slave is indented one level deeper and takes its own lock inside Dump.
        for (const auto& [id, slave] : _slaves)
            slave->Dump(writer, p + p, nowUs, _context.Peers().Tarvo());
        if (!_newSlaves.empty()) {
            Line(writer, FormatString("%1New slaves:\n", p));
            // A null entry still prints a line, with an empty id, so the number of lines matches
            // the number of entries.
            for (const Ref<ClusterSlave>& slave : _newSlaves)
                Line(writer, FormatString("%1%1%2\n", p, slave ? slave->hostId : ""));
        }
    } else if (_curState == ElectionState::Slave) {
        if (_master) {
            std::string address;
            int port = 0;
            if (_master->connection) {
                try {
                    _master->connection->GetPeerAddress(address, port);
                } catch (const Quillet::Exception&) {
                    // Drops whatever the failed call may have written, so that the test below
                    // takes the InvalidConnection branch.
                    address.clear();
                }
            }
            // An empty address stands for a missing connection as well as a failed lookup; both
            // still name the master's host id.
            if (address.empty())
                Line(writer, FormatString("%1Master: hostid=%2 InvalidConnection\n",
                                          p, _master->hostId));
            else
                Line(writer, FormatString("%1Master: hostid=%2 ipAddr=%3 port=%4\n",
                                          p, _master->hostId, address, port));
            Line(writer, FormatString("%1receivedMasterConfirm=%2\n", p,
                                      ConfirmedByMasterLocked()));
        } else {
            Line(writer, FormatString("%1Master: NULL\n", p));
        }
    }
}

}  // namespace Brix::Cluster
