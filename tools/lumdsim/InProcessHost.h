#pragma once
// One stand-in host service inside the caller's process: the same inventory,
// gate and SOAP adapter that the lumdsim process serves, reached through
// in-memory connections instead of sockets and TLS, so that an agent in the
// same process talks to it through its own HTTP client, SOAP stubs and
// sessions. The faults the process's control interface injects are methods
// here: a failing or hanging method (the inventory's Inject), a stopped or
// slowed service, a reset that drops every connection and keeps sessions,
// tasks and VMs, and the machine's power loss.
//
// Two hosts given one volumes directory share its datastores and the VMs'
// file locks, as two hosts over one share do.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "quillet/http/ConnectionSpec.h"
#include "quillet/system/Ref.h"
#include "tools/lumdsim/MemoryConnection.h"
#include "tools/lumdsim/Service.h"

namespace Lumdsim {

class InProcessHost {
  public:
    // Needs the core layers started and the schema registered. A timer puts
    // the slow mode's delays on the caller's clock; completions, when given,
    // runs the connections' completions instead of the HTTP pool (the
    // connecting agent's timers), and with them the service's dispatch, the
    // inventory's task steps and heartbeat, the slow mode's delays (unless
    // a timer is given) and the connecting client's waits, timers and
    // posted work, so that a simulated scheduler runs a whole call and the
    // tasks it starts on its one thread and clock; it outlives this and
    // the connections made. With completions the property collector's
    // passes and update waits run there too.
    //
    // utcUs, when given, is the host's UTC time in microseconds (a simulated
    // scheduler's UtcUs, so that host and agents keep one epoch); without
    // it the host reads the system clock, as the lumdsim process does.
    //
    // randomSeed, when given, seeds the random bytes of the host's tickets,
    // session keys and identifiers, so that one seed gives one run. Such
    // secrets can be foretold: only a host inside a simulation takes one;
    // without it they come from /dev/urandom, as the lumdsim process's do.
    explicit InProcessHost(const Settings& settings, AnswerTimer timer = nullptr,
                           KvxScheduler* completions = nullptr,
                           std::optional<uint64_t> randomSeed = std::nullopt,
                           std::function<int64_t()> utcUs = nullptr);
    ~InProcessHost();
    InProcessHost(const InProcessHost&) = delete;
    InProcessHost& operator=(const InProcessHost&) = delete;

    // How a client reaches the service's "/sdk": the one endpoint serves
    // both the host's and the direct path.
    Quillet::Ref<Quillet::Http::ConnectionSpec> GetConnectionSpec() { return _spec; }
    // The same for a client of a scheduler of its own (client, which
    // outlives the connections made): its side's completions, waits and
    // timers run there, the service's on the host's, so that the client may
    // end, as a process does, and the host go on.
    Quillet::Ref<Quillet::Http::ConnectionSpec> GetConnectionSpec(KvxScheduler& client);
    Inventory& GetInventory() { return _service.GetInventory(); }

    // The faults, as lumdsim's "/fault/clear" and "/service" routes.
    void ClearFaults(const std::string& method = "") { _service.ClearFaults(method); }
    void SetServiceMode(ServiceMode mode, int32_t delayMs = 0) {
        _service.SetServiceMode(mode, delayMs);
    }
    void ResetConnections() { _listener->ResetConnections(); }
    size_t HeldCount() { return _service.HeldCount(); }
    size_t StoppedCount() { return _service.StoppedCount(); }
    // The machine loses its power: its service answers nothing from then
    // on, and its VMs are off, their file locks given up. It never answers
    // again; the host that boots is a new one over the same volumes, where
    // the VMs are registered still (a machine's memory does not outlive
    // its power, its disk does).
    void PowerLoss();

  private:
    Service _service;
    const Quillet::Ref<MemoryListener> _listener;
    Quillet::Ref<Ostik::Soap::Adapter> _adapter;
    Quillet::Ref<Quillet::Http::ConnectionSpec> _spec;
    const std::string _hostName;
};

// The ticket directories of in-process hosts that a test keeps, its own
// beside the share's volumes ("<volumes>-tickets/<host>-<n>"), removed with
// them: a kept host never removes the directory it would make itself. One
// per host made, as hosts of one seed draw the same ticket names.
class TicketDirectories {
  public:
    // Makes the next one, owner only.
    std::string Make(const std::string& volumes, const std::string& host);

  private:
    int _made = 0;
};

}  // namespace Lumdsim
