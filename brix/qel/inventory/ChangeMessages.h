#pragma once
// The master's side of the change messages 7 to 11 and 28: checks the frame,
// parses the record and hands it to the inventory's update queue. Nothing is
// answered to the sender: a refused message is logged on "Invt" and dropped,
// and the connection stays up. The sending side is Change::SendToMaster.
//
// Threads: the listeners run on the transport's threads and only parse and
// post, so every change is applied on the update queue's one thread.

#include <functional>
#include <string>

#include "brix/public/DsStateChange.h"
#include "brix/public/HostStateChange.h"
#include "brix/public/InventoryChanges.h"
#include "brix/public/VmChanges.h"
#include "brix/qel/transport/MsgLib.h"
#include "quillet/system/Ref.h"

namespace Brix::Inventory {

// What the receiver needs of the inventory manager.
class ChangeQueue {
  public:
    virtual Brix::ClusterInfo::ClusterState GetClusterState() = 0;
    // The state the queue is in once the work posted so far has run: a
    // record posted now is applied in it.
    virtual Brix::ClusterInfo::ClusterState GetPostedClusterState() {
        return GetClusterState();
    }
    virtual void QueueVmChange(Brix::Notifications::VmStateChange* change) = 0;
    // A slave's VM record, from its message: it may be applied together with
    // the slaves' records queued just before it, never out of posting order.
    virtual void QueueSlaveVmChange(Brix::Notifications::VmStateChange* change) {
        QueueVmChange(change);
    }
    virtual void QueueVmHeartbeatChange(
        Brix::Notifications::VmHeartbeatStateChange* change) = 0;
    virtual void QueueVmAppStateChange(Brix::Notifications::VmAppStateChange* change) = 0;
    virtual void QueueDsChange(Brix::Notifications::DsStateChange* change) = 0;
    virtual void QueueHostChange(Brix::Notifications::HostStateChange* change) = 0;
    virtual void QueueVmReservationRequest(
        Brix::Notifications::VmReservationRequest* request) = 0;

  protected:
    ~ChangeQueue() = default;
};

// A parsed record of a slave, posted to the queue under the host id given.
using SlaveRecordPost = std::function<void(const std::string& hostId)>;
// Posts a record of the slave on a connection under the host id that the
// slave's hello announced (the cluster manager knows it): at once, or, while
// the master has still to take the hello in, once it has (a slave's first
// records are part of its report). False, nothing posted, for a connection
// of no slave.
using ConnectionSlave = std::function<bool(MsgConnection*, const SlaveRecordPost&)>;

// Types 7 to 11. The VM, datastore and host records take the sending
// slave's host id, whatever their text said; a connection of no slave has
// its records dropped.
void ProcessStateUpdateMsg(ChangeQueue& queue, const ConnectionSlave& slaveOf,
                           MsgConnection* connection, const MsgLib::Msg& msg);
// Type 28; the request keeps the host id it was sent with.
void ProcessVmReservationRequestMsg(ChangeQueue& queue, MsgConnection* connection,
                                    const MsgLib::Msg& msg);

// Registers the two listeners for types 7 to 11 and 28 in the agent's
// table; queue must outlive the agent's message traffic.
void RegisterChangeMessageListeners(MsgLib::ListenerTable& listeners, ChangeQueue* queue,
                                    ConnectionSlave slaveOf);

}  // namespace Brix::Inventory
