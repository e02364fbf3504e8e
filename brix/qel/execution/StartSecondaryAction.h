#pragma once
// Starts an FT primary's secondary on another host. It runs on the host of
// the primary, which asks its lumd to start the secondary on the target,
// trying the target's management addresses in turn while the failure is that
// the address could not be reached.

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "brix/qel/execution/CommandAction.h"

class EventManager;  // events/EventManager.h

namespace Brix::Inventory {
class InventoryManagerImpl;
}

namespace Brix::Execution {

inline constexpr const char* kTaskInProgressFault = "zund.fault.TaskInProgress";

// What the action needs of the inventory, the cluster's host list and lumd.
// A failed call reports the registered name of its fault's type.
struct SecondaryHost {
    using Failed = std::function<void(const std::string& faultType)>;
    // False when the primary is not registered here; its secondary's
    // configuration path otherwise (empty when it has none).
    std::function<bool(const std::string& primaryVmId, std::string& secondaryCfgPath)> lookup;
    // False when the cluster's host list does not have the host.
    std::function<bool(const std::string& hostId, std::vector<std::string>& addresses,
                       std::string& thumbprint)>
        hostInfo;
    // Asks lumd to start the secondary at address:port; ends in one of the
    // two callbacks, or throws (the fault type is then thrown's).
    std::function<void(const std::string& primaryVmId, const std::string& secondaryCfgPath,
                       const std::string& address, int32_t port, const std::string& thumbprint,
                       std::function<void()>, Failed)>
        start;
    std::function<void(const Quillet::Ref<CommandAction>&)> completed;
    // The HA event about the start, with its severity and arguments.
    std::function<void(const std::string& eventTypeId, const char* severity,
                       const std::string& vmId, const std::string& secondaryCfgPath,
                       const std::string& secondaryHostId, const std::string& faultType)>
        postEvent;
};

// The agent's postEvent: through events, the agent's own event manager, with
// the secondary's configuration path and host as arguments and the fault,
// when there is one.
void PostSecondaryEvent(EventManager* events, const std::string& eventTypeId,
                        const char* severity, const std::string& vmId,
                        const std::string& secondaryCfgPath, const std::string& secondaryHostId,
                        const std::string& faultType);

// Bound to the inventory of this host and its agent's cluster manager's host
// list; the completion goes to that agent's execution manager and the events
// to PostSecondaryEvent through that agent's event manager.
SecondaryHost InventorySecondaryHost(Brix::Inventory::InventoryManagerImpl& inventory);

class StartSecondaryAction : public CommandAction {
public:
    StartSecondaryAction(const std::string& primaryVmId, const std::string& opId,
                         const std::string& secondaryHostId, int32_t port,
                         const SecondaryHost* host);  // host outlives the action
    // The action keeps host: its calls may end after its agent's manager went.
    StartSecondaryAction(const std::string& primaryVmId, const std::string& opId,
                         const std::string& secondaryHostId, int32_t port,
                         std::shared_ptr<const SecondaryHost> host);

    void Execute() override;
    bool Succeeded() const override { return _succeeded; }
    void Describe(std::string& out) const override;
    bool ShouldRetry(const RetryPolicy* policy, uint32_t& delaySeconds) override;

    const std::string& GetSecondaryHostId() const { return _secondaryHostId; }

private:
    void StartSecondaryAndTrack();
    void OnStartSecondarySucceeded();
    void OnStartSecondaryFailed(const std::string& faultType);

    const std::shared_ptr<const SecondaryHost> _host;
    bool _succeeded = false;
    std::string _secondaryCfgPath;
    std::string _secondaryHostId;
    std::string _thumbprint;
    int32_t _port;
    std::vector<std::string> _addresses;
    size_t _nextAddress = 0;
};

}  // namespace Brix::Execution
