#pragma once
// The cluster manager's message handlers by type. Each part of the manager
// adds the types it handles while the manager is made; from then on the
// table is only read, on the transport's I/O threads, so it takes no lock.
// A handler runs on the thread that delivered the message and owns no lock
// of the table's.

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <vector>

class MsgConnection;
namespace MsgLib {
class Msg;
}

namespace Brix::Cluster {

class ClusterDispatch {
  public:
    using Handler = std::function<void(MsgConnection*, MsgLib::Msg*)>;

    // owner names the part that handles the type (for the dump and tests).
    // A type added twice is a wiring fault: std::logic_error.
    void Add(uint32_t type, const char* owner, Handler handler);
    // Runs the type's handler once; a type nobody added is logged
    // ("ReadComplete: Expected message of type N") and dropped.
    void Dispatch(MsgConnection* connection, MsgLib::Msg* msg) const;
    // In the order they were added.
    const std::vector<uint32_t>& Types() const { return _order; }
    // The part that handles the type; empty when none does.
    std::string Owner(uint32_t type) const;

  private:
    struct Entry {
        const char* owner;
        Handler handler;
    };
    std::map<uint32_t, Entry> _handlers;
    std::vector<uint32_t> _order;
};

}  // namespace Brix::Cluster
