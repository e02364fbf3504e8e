/*
 * Turns messages from slave agents into change records on the master's queue. The registered
 * listeners first pass each message through TakeText, which requires the master role and a
 * complete text, then parse it by its type. State records go to the queue through a callback that
 * is given the sending slave's id, while reservation requests are queued directly. A message that
 * is refused on the way is dropped, and nothing is sent back to the sender from here.
 */
#include "brix/qel/inventory/ChangeMessages.h"

#include "brix/qel/transport/QelMsgs.h"
#include "brix/qel/inventory/ChangeText.h"
#include "quillet/system/Logger.h"

namespace Brix::Inventory {

using namespace Brix::Notifications;
namespace Level = Quillet::Service::Level;

namespace {

// Gives an empty string without a connection, so the log lines can be written in that case too.
// The port is fetched only because the call asks for it.
std::string PeerAddress(MsgConnection* connection) {
    std::string address;
    int port = 0;
    if (connection) connection->GetPeerAddress(address, port);
    return address;
}

// The frame checks both listeners share; the text when the frame holds one.
bool TakeText(ChangeQueue& queue, MsgConnection* connection, const MsgLib::Msg& msg,
              const char* notMaster, const char* shortText, const char* mismatch,
              std::string& text) {
    // The peer's address only for a line: each accepted record would format
    // it for nothing, on the threads that read every slave's stream.
    Quillet::Service::Logger* log = InvtLogger();
    // The posted state, not the applied one: a slave connects once this
    // agent is master, and its complete state, sent once, would otherwise be
    // lost while the step to master waits on the queue ahead of it.
    if (queue.GetPostedClusterState() != Brix::ClusterInfo::Master) {
        QUILLET_LOG(log, Level::Error, notMaster, PeerAddress(connection));
        return false;
    }
    uint64_t expected = 0;
    // Fills text as it decodes, so the caller may use text only after Ok. Short and LengthMismatch
    // are logged apart, since only the second has two lengths to report.
    switch (Brix::Cluster::DecodeCountedText(msg, text, expected)) {
        case Brix::Cluster::CountedTextStatus::Ok:
            return true;
        case Brix::Cluster::CountedTextStatus::Short:
            QUILLET_LOG(log, Level::Error, shortText, PeerAddress(connection));
            return false;
        case Brix::Cluster::CountedTextStatus::LengthMismatch:
            QUILLET_LOG(log, Level::Error, mismatch, msg.GetPayloadLength(), expected,
                        PeerAddress(connection));
            return false;
    }
    // Reached only for a status that no case names, which counts as a refusal.
    return false;
}

// Returns void so that a caller can log and leave in one return statement.
void Refused(const char* what) {
    QUILLET_LOG(InvtLogger(), Level::Error, what);
}

}  // namespace

// Works in two steps: the switch parses the text into a record and builds post, the function that
// will queue it, and then slaveOf is handed post to run with the slave's id. Nothing is queued
// when the text cannot be parsed.
void ProcessStateUpdateMsg(ChangeQueue& queue, const ConnectionSlave& slaveOf,
                           MsgConnection* connection, const MsgLib::Msg& msg) {
    std::string text;
    if (!TakeText(queue, connection, msg,
                  "Dropping state message from %1 since I am not a master",
                  "Short QELStateUpdateMsg from %1", "Expected %1 got %2 from %3", text))
        return;
    // Parsed here, on the transport's thread, posted with the sending
    // slave's id once the cluster manager knows whose the connection is.
    SlaveRecordPost post;
    switch (msg.GetType()) {
        case Brix::Cluster::QEL_VM_STATE_UPDATE_MSG: {
            Quillet::Ref<VmStateChange> change;
            if (!VmStateChange::Create(text, change))
                return Refused("Invalid vm state change data");
            // The change is held by a counted reference, so it lives as long as post does, even if
            // post is kept and run later. The queue is captured by plain reference and must still
            // exist at that time.
            post = [&queue, change](const std::string& host) {
                // Set before queueing, because the id comes from the connection and the queue's
                // consumer may read the record as soon as it is in.
                change->host = host;
                queue.QueueSlaveVmChange(change.GetPtr());
            };
            break;
        }
        case Brix::Cluster::QEL_VM_HEARTBEAT_STATE_UPDATE_MSG: {
            Quillet::Ref<VmHeartbeatStateChange> change;
            if (!VmHeartbeatStateChange::Create(text, change))
                return Refused("Invalid Vm heartbeat state change data");
            // The heartbeat record is queued without the slave's id, but it still goes through
            // slaveOf, so one from a connection of no slave is dropped like the others.
            post = [&queue, change](const std::string&) {
                queue.QueueVmHeartbeatChange(change.GetPtr());
            };
            break;
        }
        case Brix::Cluster::QEL_VM_APP_STATE_UPDATE_MSG: {
            Quillet::Ref<VmAppStateChange> change;
            if (!VmAppStateChange::Create(text, change))
                return Refused("Invalid Vm App state change data");
            post = [&queue, change](const std::string&) {
                queue.QueueVmAppStateChange(change.GetPtr());
            };
            break;
        }
        case Brix::Cluster::QEL_DS_STATE_UPDATE_MSG: {
            Quillet::Ref<DsStateChange> change;
            if (!DsStateChange::Create(text, change))
                return Refused("Invalid datastore state change data");
            post = [&queue, change](const std::string& host) {
                change->hostId = host;
                queue.QueueDsChange(change.GetPtr());
            };
            break;
        }
        case Brix::Cluster::QEL_HOST_STATE_UPDATE_MSG: {
            Quillet::Ref<HostStateChange> change;
            if (!HostStateChange::Create(text, change))
                return Refused("Invalid host state change data");
            post = [&queue, change](const std::string& host) {
                change->hostId = host;
                // Marks the record as reported by a slave, which its host id alone would not tell
                // the consumer.
                change->fromSlave = true;
                queue.QueueHostChange(change.GetPtr());
            };
            break;
        }
        default:
            // Another message type leaves post empty, so the function must return before slaveOf
            // could run it. No line is logged for it.
            return;
    }
    // Filed under no slave's id, a record would pass for the master's own
    // host's.
    if (slaveOf && slaveOf(connection, post)) return;
    QUILLET_LOG(InvtLogger(), Level::Error,
                "State message from %1 from a connection of no slave. Ignore",
                PeerAddress(connection));
}

// Unlike a state record, the request is queued straight away on the calling thread, with no check
// of which slave the connection belongs to.
void ProcessVmReservationRequestMsg(ChangeQueue& queue, MsgConnection* connection,
                                    const MsgLib::Msg& msg) {
    std::string text;
    if (!TakeText(
            queue, connection, msg,
            "Dropping VM reservation request message from %1 since I am not a master",
            "Short QELVmReservationRequestMsg from %1. Ignore",
            "Expected %1 got %2 from %3. Ignore", text))
        return;
    Quillet::Ref<VmReservationRequest> request;
    if (!VmReservationRequest::Create(text, request))
        return Refused("Invalid VM reservation request data. Ignore");
    queue.QueueVmReservationRequest(request.GetPtr());
}

// The listeners keep the bare queue pointer and use it for every message, so the queue must
// outlive their registration.
void RegisterChangeMessageListeners(MsgLib::ListenerTable& listeners, ChangeQueue* queue,
                                    ConnectionSlave slaveOf) {
    // One listener serves all five state types, as ProcessStateUpdateMsg tells them apart itself.
    // It holds its own copy of slaveOf. A new state type needs both an entry in the list below and
    // a case in that switch, or it is not delivered or is silently ignored.
    const MsgLib::MsgListener state = [queue, slaveOf](MsgConnection* connection,
                                                       MsgLib::Msg* msg) {
        ProcessStateUpdateMsg(*queue, slaveOf, connection, *msg);
    };
    for (uint32_t type : {Brix::Cluster::QEL_VM_STATE_UPDATE_MSG,
                          Brix::Cluster::QEL_VM_HEARTBEAT_STATE_UPDATE_MSG,
                          Brix::Cluster::QEL_VM_APP_STATE_UPDATE_MSG,
                          Brix::Cluster::QEL_DS_STATE_UPDATE_MSG,
                          Brix::Cluster::QEL_HOST_STATE_UPDATE_MSG})
        listeners.Register(type, state);
    listeners.Register(Brix::Cluster::QEL_VM_RESERVATION_REQUEST_MSG,
                       [queue](MsgConnection* connection, MsgLib::Msg* msg) {
                           ProcessVmReservationRequestMsg(*queue, connection, *msg);
                       });
}

}  // namespace Brix::Inventory
