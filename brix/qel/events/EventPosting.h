#pragma once
// The agent's HA events: extended events "com.tolvex.qvp.HA.*" with a
// severity ("info", "warning" or "error") and key-value arguments, built
// with the common members filled and posted through the event manager.
// Both are reentrant; posting never waits for the event to be handled.

#include <string>

#include "bindings/zund/zund.event.h"
#include "quillet/system/Optional.h"
#include "quillet/system/Ref.h"

class EventManager;  // EventManager.h

namespace Brix {

// key 0, chain id 0, created now, empty user name, the change tag from the
// calling thread's long-running operation (empty without one), this host as
// the event's host (logged when it is not yet known) and the VM when vmId is
// not empty. events is the agent's own event manager (its peers' Events()),
// which names the host; null names none.
Quillet::Ref<Zund::Event::EventEx> BuildEventEx(
    EventManager* events, const std::string& vmId, const std::string& eventTypeId,
    const std::string& severity, const Quillet::Optional<std::string>& message,
    Quillet::Ref<Ostik::DataArray<Ostik::KeyAnyValue>> arguments,
    const Quillet::Optional<std::string>& objectId,
    const Quillet::Optional<Ostik::TypeName>& objectType,
    const Quillet::Optional<std::string>& objectName, Quillet::Ref<Ostik::MethodFault> fault);

// A fault of the named type ("zund.fault.InvalidState"); null for a name
// that is unknown or names no fault. A system error carries reason; any
// other fault ignores it.
Quillet::Ref<Ostik::MethodFault> FaultOfType(const std::string& typeName,
                                             const std::string& reason = "");

// Builds without message and object and hands the event to events, the
// agent's own event manager; without one the event is logged and dropped.
void PostEventEx(EventManager* events, const std::string& vmId, const std::string& eventTypeId,
                 const std::string& severity,
                 Quillet::Ref<Ostik::DataArray<Ostik::KeyAnyValue>> arguments,
                 Quillet::Ref<Ostik::MethodFault> fault);

}  // namespace Brix
