/*
 * Keeps one handler and owner name per message type, filled by Add, and runs the matching handler
 * on the caller's thread when Dispatch is given a message.
 */
#include "brix/qel/cluster/ClusterDispatch.h"

#include <stdexcept>

#include "brix/qel/cluster/ClusterLoggers.h"
#include "brix/qel/transport/MsgLib.h"
#include "quillet/system/Logger.h"

namespace Brix::Cluster {

namespace Level = Quillet::Service::Level;

// owner is stored as a pointer, not copied, so its text must outlive the table.
void ClusterDispatch::Add(uint32_t type, const char* owner, Handler handler) {
    // An empty handler is refused before emplace runs. Adding type 7 twice throws on the second
    // call and leaves the first entry and a single 7 in _order.
    if (!handler || !_handlers.emplace(type, Entry{owner, std::move(handler)}).second)
        throw std::logic_error("cluster message type " + std::to_string(type) +
                               " has no handler or two");
    _order.push_back(type);
}

void ClusterDispatch::Dispatch(MsgConnection* connection, MsgLib::Msg* msg) const {
    const uint32_t type = msg->GetType();
    auto found = _handlers.find(type);
    if (found == _handlers.end()) {
        QUILLET_LOG(Log(), Level::Error, "ReadComplete: Expected message of type %1", type);
        return;
    }
    found->second.handler(connection, msg);
}

std::string ClusterDispatch::Owner(uint32_t type) const {
    auto found = _handlers.find(type);
    return found == _handlers.end() ? std::string() : std::string(found->second.owner);
}

}  // namespace Brix::Cluster
