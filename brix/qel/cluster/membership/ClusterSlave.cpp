/*
 * Keeps what the master knows of one slave and sends it messages. Liveness events take _lock and
 * go on to _liveness; StateChanged records a new state and tells _sink. Host MACs and datastore
 * paths have a lock of their own, and so do the records, which are held back until OpenRecords and
 * then posted directly. Messages go out through SendTo, which turns a failure into false.
 */
#include "brix/qel/common/LockRanks.h"
#include "brix/qel/cluster/ClusterLoggers.h"
#include "brix/qel/cluster/ClusterManager.h"
#include "brix/qel/transport/QelMsgs.h"
#include "quillet/system/Logger.h"

namespace Level = Quillet::Service::Level;
using Quillet::Ref;

namespace Brix::Cluster {

namespace {
// False means no connection or a Send that threw; the exception is logged and goes no further.
// True says only that Send returned, not that the slave got the message.
bool SendTo(const std::string& hostId, MsgConnection* connection,
            const Ref<MsgLib::Msg>& msg) {
    if (!connection) return false;
    try {
        connection->Send(msg.GetPtr());
        return true;
    } catch (const std::exception& e) {
        QUILLET_LOG(GetClusterLogger(), Level::Error, "Error %1 sending message to slave @ %2",
                    e.what(), hostId);
        return false;
    }
}
}  // namespace

ClusterSlave::ClusterSlave(uint64_t sequence, const std::string& hostId,
                           Ref<MsgConnection> connection, uint64_t electionId,
                           int64_t joinTimeUs, std::function<int64_t()> utcUs,
                           const LivenessSettings& settings)
    : sequence(sequence),
      hostId(hostId),
      connection(std::move(connection)),
      electionId(electionId),
      joinTimeUs(joinTimeUs),
      _utcUs(std::move(utcUs)),
      _lock(new KvxMutex("slaveLock#" + hostId, kSlaveLockRank)),
      _liveness(hostId, settings, *this, joinTimeUs),
      _macsLock(new KvxMutex("slaveMacsLock#" + hostId, kLeafLockRank)) {}

// The count goes in before the check, so that messages read since the last call are known when the
// slave is judged.
void ClusterSlave::CheckSlave(int64_t nowUs) {
    KvxMutex::Locker hold(_lock.GetPtr());
    // The transport counts the connection's messages; the check reads the
    // count rather than the reads taking a lock each.
    if (connection) _liveness.ReadsCounted(connection->MessagesRead(), nowUs);
    _liveness.Check(nowUs);
}
int64_t ClusterSlave::NextDeadlineUs() {
    KvxMutex::Locker hold(_lock.GetPtr());
    return _liveness.NextDeadlineUs();
}
void ClusterSlave::MarkUnreachableOrDead(int64_t nowUs) {
    KvxMutex::Locker hold(_lock.GetPtr());
    _liveness.MarkUnreachableOrDead(nowUs);
}
// The sink is cleared first, so a state change that follows from the marking is still recorded in
// state but no longer reported.
void ClusterSlave::MarkReplaced(int64_t nowUs) {
    KvxMutex::Locker hold(_lock.GetPtr());
    _sink = nullptr;
    _liveness.MarkUnreachableOrDead(nowUs);
}
void ClusterSlave::HeartbeatReplied(int64_t nowUs) {
    KvxMutex::Locker hold(_lock.GetPtr());
    _liveness.HeartbeatReplied(nowUs);
}
// The message count of this moment goes along, or 0 without a connection.
void ClusterSlave::NotObserved(int64_t gapUs, int64_t nowUs) {
    KvxMutex::Locker hold(_lock.GetPtr());
    _liveness.NotObserved(gapUs, nowUs, connection ? connection->MessagesRead() : 0);
}
void ClusterSlave::PingReplied(int64_t nowUs) {
    KvxMutex::Locker hold(_lock.GetPtr());
    _liveness.PingReplied(nowUs);
}
void ClusterSlave::MarkConnectionDead(int64_t nowUs) {
    KvxMutex::Locker hold(_lock.GetPtr());
    _liveness.MarkConnectionDead(nowUs);
}
bool ClusterSlave::IcmpPinging() {
    KvxMutex::Locker hold(_lock.GetPtr());
    return _liveness.IcmpPinging();
}
void ClusterSlave::HbObserved(int64_t nowUs) {
    KvxMutex::Locker hold(_lock.GetPtr());
    _liveness.HbObserved(nowUs);
}
void ClusterSlave::HbAdvanced(int64_t nowUs) {
    KvxMutex::Locker hold(_lock.GetPtr());
    _liveness.HbAdvanced(nowUs);
}
void ClusterSlave::HbRead(int64_t nowUs) {
    KvxMutex::Locker hold(_lock.GetPtr());
    _liveness.HbRead(nowUs);
}
// Time and flag are read under one hold, so they belong together. lastUs is set even when the
// answer is false.
bool ClusterSlave::HbAdvancedSeen(int64_t& lastUs) {
    KvxMutex::Locker hold(_lock.GetPtr());
    lastUs = _liveness.LastHbUs();
    return _liveness.HbAdvancedSeen();
}
// Replaces the whole list. The getter returns a copy, so its caller needs no lock to use it.
void ClusterSlave::SetHostMacs(std::vector<std::string> macs) {
    KvxMutex::Locker hold(_macsLock.GetPtr());
    _macs = std::move(macs);
}
std::vector<std::string> ClusterSlave::GetHostMacs() {
    KvxMutex::Locker hold(_macsLock.GetPtr());
    return _macs;
}
void ClusterSlave::SetHbDatastores(std::vector<std::string> paths) {
    KvxMutex::Locker hold(_macsLock.GetPtr());
    _hbDatastorePaths = std::move(paths);
}
std::vector<std::string> ClusterSlave::GetHbDatastores() {
    KvxMutex::Locker hold(_macsLock.GetPtr());
    return _hbDatastorePaths;
}
// Stop and start share one hold of the lock, so no other holder sees the watch stopped in between.
// Without a running watch, nothing is started.
void ClusterSlave::RestartHbWatch() {
    KvxMutex::Locker hold(_lock.GetPtr());
    if (!_hbWatching) return;
    StopHbWatch();
    StartHbWatch();
}
void ClusterSlave::Retire() {
    KvxMutex::Locker hold(_lock.GetPtr());
    if (_pinger) _pinger->Stop();
    StopHbWatch();
}

// True means posted or held, false that the slave is not open yet and the store is full. The post
// runs under _recordsLock, so it must not call PostRecord or OpenRecords of the same slave.
bool ClusterSlave::PostRecord(const RecordPost& post) {
    std::lock_guard<std::mutex> hold(_recordsLock);
    if (_recordsOpen) {
        post(hostId);
        return true;
    }
    if (_heldRecords.size() >= kMaxHeldRecords) return false;
    _heldRecords.push_back(post);
    return true;
}

// The held records go out in the order they came. A PostRecord from another thread waits for the
// lock, so its record follows them. A second call does nothing.
void ClusterSlave::OpenRecords() {
    std::lock_guard<std::mutex> hold(_recordsLock);
    if (_recordsOpen) return;
    _recordsOpen = true;
    for (const RecordPost& post : _heldRecords) post(hostId);
    _heldRecords.clear();
}

bool ClusterSlave::SendHeartbeat() {
    Ref<MsgLib::Msg> msg;
    EncodeEmpty(QEL_MS_HEARTBEAT_MSG, msg);
    return SendTo(hostId, connection.GetPtr(), msg);
}

bool ClusterSlave::SendTimestamp() {
    Ref<MsgLib::Msg> msg;
    Encode(Timestamp{static_cast<uint64_t>(_utcUs())}, msg);
    return SendTo(hostId, connection.GetPtr(), msg);
}

// Unlike StopPinger and PingerActive, which accept a missing pinger, this throws without one.
void ClusterSlave::StartPinger(int64_t intervalUs) {
    if (!_pinger) throw std::runtime_error("Not initialized");
    _pinger->Start(intervalUs);
}
void ClusterSlave::StopPinger() {
    if (_pinger) _pinger->Stop();
}
bool ClusterSlave::PingerActive() {
    return _pinger && _pinger->Active();
}

void ClusterSlave::StateChanged(SlaveState newState) {
    // Set before the sink is called, so a sink that reads state finds the new value.
    state = newState;
    if (_sink) _sink(this, newState);
}

}  // namespace Brix::Cluster
