#pragma once
// Sending and checking on the cluster manager's connections, shared by its
// parts' message handlers.

#include <exception>

#include "brix/qel/cluster/ClusterLoggers.h"
#include "brix/qel/transport/MsgLib.h"
#include "brix/qel/transport/QelMsgs.h"
#include "quillet/system/Logger.h"

namespace Brix::Cluster {

// False when the message could not be queued; the callers that care close.
// A reply that cannot be sent is only logged (failed, with the text given).
inline bool TrySend(MsgConnection* connection, const Quillet::Ref<MsgLib::Msg>& msg,
                    const char* failed = nullptr) {
    try {
        connection->Send(msg.GetPtr());
        return true;
    } catch (const std::exception& e) {
        if (failed)
            QUILLET_LOG(Log(), Quillet::Service::Level::Verbose, failed, e.what());
        return false;
    }
}

// Logs a failed check and closes or drops as it says; true when it passed.
inline bool Passed(const MsgCheck& check, MsgConnection* connection) {
    if (check.ok) return true;
    QUILLET_LOG(Log(), check.level, "%1", check.text);
    if (check.close) connection->Close();
    return false;
}

}  // namespace Brix::Cluster
