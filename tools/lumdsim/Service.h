#pragma once
// The host service of one stand-in host without its transport: the object
// registry, the inventory, the property collector and the gate that the
// calls pass, with the faults a hung, slowed or failing service shows. A
// transport (Server's sockets, InProcessHost's in-memory connections)
// hands the gate to its SOAP adapters.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "ostik/soap/service/SoapSvcOnHttp.h"
#include "quillet/asio/Socket.h"
#include "quillet/system/Ref.h"
#include "tools/lumdsim/Inventory.h"

namespace Lumdsim {

// Runs answer once delay has passed on the clock of whoever sets it.
using AnswerTimer =
    std::function<void(std::chrono::milliseconds delay, std::function<void()> answer)>;

// How the SDK endpoints answer: at once, not at all (calls and answers held
// until normal again), or each answer a delay after it is ready.
enum class ServiceMode { Normal, Stopped, Slow };

// Lets only the calls the injected failures allow reach the registry, and
// answers version negotiation itself.
class Gate;

class Service {
  public:
    // Needs the core layers started and the schema registered. Without a
    // timer a thread of the service's own times the slow mode's answers on
    // the steady clock. The inventory's tasks and heartbeat and the property
    // collector's passes and update waits run on scheduler when given (it
    // outlives this), on threads of their own and the process pool
    // otherwise. The inventory takes its random bytes and time from sources.
    explicit Service(const Settings& settings, AnswerTimer timer = nullptr,
                     KvxScheduler* scheduler = nullptr, HostSources sources = {});
    ~Service();
    Service(const Service&) = delete;
    Service& operator=(const Service&) = delete;

    Inventory& GetInventory() { return *_inventory; }
    // A SOAP adapter of the management API over the connections socket
    // accepts, through the gate; not started.
    Quillet::Ref<Ostik::Soap::Adapter> MakeAdapter(Quillet::System::ServerSocket* socket);
    // Answers the calls that a "hang" injection holds.
    void ReleaseHeld();
    size_t HeldCount();
    // Forgets method's pending failure (every one when empty), answers the
    // held calls and lets every held task end.
    void ClearFaults(const std::string& method);
    // delayMs counts for Slow only.
    void SetServiceMode(ServiceMode mode, int32_t delayMs);
    // The calls and answers that the stopped service holds.
    size_t StoppedCount();
    // No answer leaves from then on, and no call is taken in; returns once
    // the calls under way have left the inventory (a task's plain form
    // stops waiting for its task), which then removes its own files.
    void Stop();

  private:
    Quillet::Ref<Ostik::RegistryAdapterServer> _registry;
    std::unique_ptr<Inventory> _inventory;
    Quillet::Ref<Quillet::Object> _collector;
    Quillet::Ref<Gate> _gate;
};

// The SOAP namespace and action of the management API's default version.
std::string DefaultSoapNamespace();
std::string DefaultSoapAction();

}  // namespace Lumdsim
