/*
 * Keeps what the master knows about one slave and sends that slave heartbeats and timestamps.
 * Events and clock readings pass under _lock into _liveness, which was given this object at
 * construction; StateChanged then records a new state and hands it to _sink. MACs and heartbeat
 * datastores sit under _macsLock, so copying them does not wait for a liveness check. The send and
 * pinger methods take neither lock.
 */
#include <chrono>

#include "brix/qel/cluster/ClusterLoggers.h"
#include "brix/qel/cluster/ClusterManager.h"
#include "brix/qel/transport/QelMsgs.h"
#include "quillet/system/Logger.h"

namespace Level = Quillet::Service::Level;
using Quillet::Ref;

namespace Brix::Cluster {

namespace {
// A null connection and a throwing Send both come back as false; the null case is not logged.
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

// The initialisers read the parameters, not the fields of the same name, so _liveness does not
// depend on those fields being set first.
ClusterSlave::ClusterSlave(uint64_t sequence, const std::string& hostId,
                           Ref<MsgConnection> connection, uint64_t electionId,
                           int64_t joinTimeUs, const LivenessSettings& settings)
    : sequence(sequence),
      hostId(hostId),
      connection(std::move(connection)),
      electionId(electionId),
      joinTimeUs(joinTimeUs),
      _liveness(hostId, settings, *this, joinTimeUs) {}

void ClusterSlave::CheckSlave(int64_t nowUs) {
    std::lock_guard<std::mutex> hold(_lock);
    _liveness.Check(nowUs);
}
void ClusterSlave::MarkUnreachableOrDead(int64_t nowUs) {
    std::lock_guard<std::mutex> hold(_lock);
    _liveness.MarkUnreachableOrDead(nowUs);
}
void ClusterSlave::HeartbeatReplied(int64_t nowUs) {
    std::lock_guard<std::mutex> hold(_lock);
    _liveness.HeartbeatReplied(nowUs);
}
void ClusterSlave::PingReplied(int64_t nowUs) {
    std::lock_guard<std::mutex> hold(_lock);
    _liveness.PingReplied(nowUs);
}
void ClusterSlave::MarkConnectionDead() {
    std::lock_guard<std::mutex> hold(_lock);
    _liveness.MarkConnectionDead();
}
bool ClusterSlave::IcmpPinging() {
    std::lock_guard<std::mutex> hold(_lock);
    return _liveness.IcmpPinging();
}
void ClusterSlave::HbObserved(int64_t nowUs) {
    std::lock_guard<std::mutex> hold(_lock);
    _liveness.HbObserved(nowUs);
}
void ClusterSlave::HbAdvanced(int64_t nowUs) {
    std::lock_guard<std::mutex> hold(_lock);
    _liveness.HbAdvanced(nowUs);
}
// Both values are read under one lock, so they belong together. lastUs is written even when the
// result is false.
bool ClusterSlave::HbAdvancedSeen(int64_t& lastUs) {
    std::lock_guard<std::mutex> hold(_lock);
    lastUs = _liveness.LastHbUs();
    return _liveness.HbAdvancedSeen();
}
void ClusterSlave::SetHostMacs(std::vector<std::string> macs) {
    std::lock_guard<std::mutex> hold(_macsLock);
    _macs = std::move(macs);
}
std::vector<std::string> ClusterSlave::GetHostMacs() {
    std::lock_guard<std::mutex> hold(_macsLock);
    return _macs;
}
void ClusterSlave::SetHbDatastores(std::vector<std::string> paths) {
    std::lock_guard<std::mutex> hold(_macsLock);
    _hbDatastorePaths = std::move(paths);
}
std::vector<std::string> ClusterSlave::GetHbDatastores() {
    std::lock_guard<std::mutex> hold(_macsLock);
    return _hbDatastorePaths;
}
// Does nothing when no watch is running, so it cannot start one. StopHbWatch and StartHbWatch run
// with _lock held and must not take it again, as std::mutex is not recursive.
void ClusterSlave::RestartHbWatch() {
    std::lock_guard<std::mutex> hold(_lock);
    if (!_hbWatching) return;
    StopHbWatch();
    StartHbWatch();
}
void ClusterSlave::Retire() {
    std::lock_guard<std::mutex> hold(_lock);
    if (_pinger) _pinger->Stop();
    StopHbWatch();
}

bool ClusterSlave::SendHeartbeat() {
    Ref<MsgLib::Msg> msg;
    EncodeEmpty(QEL_MS_HEARTBEAT_MSG, msg);
    return SendTo(hostId, connection.GetPtr(), msg);
}

// Sends wall-clock microseconds since the epoch: two seconds after it gives 2000000.
bool ClusterSlave::SendTimestamp() {
    const auto wall = std::chrono::duration_cast<std::chrono::microseconds>(
        std::chrono::system_clock::now().time_since_epoch());
    Ref<MsgLib::Msg> msg;
    Encode(Timestamp{static_cast<uint64_t>(wall.count())}, msg);
    return SendTo(hostId, connection.GetPtr(), msg);
}

// Starting without a pinger throws, while StopPinger ignores that case and PingerActive answers
// false.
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

// The state is stored before the sink runs, so a sink that reads it sees the new value. No lock is
// taken here.
void ClusterSlave::StateChanged(SlaveState newState) {
    state = newState;
    if (_sink) _sink(this, newState);
}

}  // namespace Brix::Cluster
