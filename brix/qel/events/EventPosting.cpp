/*
 * Builds the agent's events and hands them to the event manager. Each event gets its common
 * members first, then its host and VM, and is posted last, because the manager handles it later on
 * another thread and changes made after posting could race with that. PostHaEvent picks between a
 * typed event class and an extended event by the event's name, and both routes end in
 * EventManager::AddEvent. A null manager is allowed throughout: the event is still built, but
 * carries no host from the manager and is only logged.
 */
#include "brix/qel/events/EventPosting.h"

#include "brix/qel/events/EventManager.h"
#include "kvx/common/KvxLro.h"
#include "ostik/typeSystem/FrameworkFaults.h"
#include "ostik/typeSystem/Type.h"
#include "ostik/typeSystem/TypeRegistry.h"
#include "ostik/typeSystem/Values.h"
#include "quillet/system/DateTime.h"

namespace Brix {

using Quillet::Ref;

namespace {

// Runs on the posting thread, which matters twice: the creation time is that of the posting rather
// than of the later handling, and GetCurrent finds the operation of the calling thread. The key
// stays 0 here because the manager numbers events when it handles them. Without an operation the
// tag is set to an empty string, not left unset.
void FillCommonMembers(Zund::Event::Event* event) {
    event->key = 0;
    event->chainId = 0;
    event->createdTime = Quillet::System::GetUtcTimeNow();
    event->userName = "";
    KvxLRO* operation = KvxLRO::GetCurrent();
    event->changeTag = operation ? operation->GetOpId() : std::string();
}

// The host comes from the manager and the VM from the id, independently: a null manager still lets
// the VM be attached, and an empty vmId still lets the host be attached.
void FillContext(Zund::Event::Event* event, const std::string& vmId, EventManager* events) {
    EventManager::FillEventContext(event, events);
    EventManager::SetEventVm(event, vmId);
}

// Null without arguments, as the event then carries none.
Ref<Ostik::DataArray<Ostik::KeyAnyValue>> StringArguments(
    const EventStringArgs& arguments) {
    if (arguments.empty()) return nullptr;
    Ref<Ostik::DataArray<Ostik::KeyAnyValue>> array =
        Ostik::DataArray<Ostik::KeyAnyValue>::CreateEmpty();
    for (const auto& [key, value] : arguments) {
        Ref<Ostik::KeyAnyValue> argument(new Ostik::KeyAnyValue());
        argument->key = key;
        // Boxing wraps the string as a value of any type, which is what the member of a key-value
        // pair holds.
        argument->value = Ostik::Box(value);
        array->Append(argument.GetPtr());
    }
    return array;
}

// The first match wins when a key occurs twice, and a missing key gives the same empty string as
// an empty value, so callers cannot tell the two apart.
std::string Argument(const EventStringArgs& arguments, const std::string& key) {
    for (const auto& [name, value] : arguments)
        if (name == key) return value;
    return "";
}

// Lets SetEventHost build the argument on a throwaway event and takes it from there, so that an
// isolated host is described in the same way as an event's own host. The returned Ref keeps the
// argument alive after the carrier is gone.
Ref<Zund::Event::HostEventArgument> HostArgument(const std::string& hostId) {
    Ref<Zund::Event::Event> carrier(new Zund::Event::Event());
    EventManager::SetEventHost(carrier.GetPtr(), hostId);
    return carrier->host;
}

// The typed events the agent raises, built from the type's name and the
// string arguments; null for any other name.
Ref<Zund::Event::Event> BuildTypedEvent(const std::string& type,
                                        const EventStringArgs& arguments,
                                        const std::string& faultType,
                                        const std::string& faultReason) {
    // Names are compared whole and with case, so a near miss falls through to null and is posted
    // as an extended event instead. Each branch reads just the arguments its class has members
    // for; others passed along are dropped, as is the severity, which this function never
    // receives.
    if (type == kVmPowerOffOnIsolationEvent) {
        Ref<Zund::Event::VmPowerOffOnIsolationEvent> event(
            new Zund::Event::VmPowerOffOnIsolationEvent());
        event->isolatedHost = HostArgument(Argument(arguments, "isolatedHost"));
        return event;
    }
    if (type == kVmShutdownOnIsolationEvent) {
        Ref<Zund::Event::VmShutdownOnIsolationEvent> event(
            new Zund::Event::VmShutdownOnIsolationEvent());
        event->isolatedHost = HostArgument(Argument(arguments, "isolatedHost"));
        event->shutdownResult = Argument(arguments, "shutdownResult");
        return event;
    }
    if (type == kHostIsolationIpPingFailedEvent) {
        Ref<Zund::Event::HostIsolationIpPingFailedEvent> event(
            new Zund::Event::HostIsolationIpPingFailedEvent());
        event->isolationIp = Argument(arguments, "isolationIp");
        return event;
    }
    if (type == kVmMaxRestartCountReached)
        return new Zund::Event::VmMaxRestartCountReached();
    if (type == kVmMaxFtRestartCountReached)
        return new Zund::Event::VmMaxFTRestartCountReached();
    if (type == kVmNoCompatibleHostForSecondaryEvent)
        return new Zund::Event::VmNoCompatibleHostForSecondaryEvent();
    if (type == kNotEnoughResourcesToStartVmEvent) {
        Ref<Zund::Event::NotEnoughResourcesToStartVmEvent> event(
            new Zund::Event::NotEnoughResourcesToStartVmEvent());
        event->reason = Argument(arguments, "reason");
        return event;
    }
    if (type == kVmFailoverFailedEvent) {
        Ref<Zund::Event::VmFailoverFailed> event(new Zund::Event::VmFailoverFailed());
        // This is the one typed event that uses the fault. An empty or unknown faultType leaves
        // the reason null, and the event is posted all the same.
        event->reason = FaultOfType(faultType, faultReason);
        return event;
    }
    return nullptr;
}

// The members but the host and VM.
Ref<Zund::Event::EventEx> BareEventEx(const std::string& eventTypeId, const std::string& severity,
                                      const Quillet::Optional<std::string>& message,
                                      Ref<Ostik::DataArray<Ostik::KeyAnyValue>> arguments,
                                      const Quillet::Optional<std::string>& objectId,
                                      const Quillet::Optional<Ostik::TypeName>& objectType,
                                      const Quillet::Optional<std::string>& objectName,
                                      Ref<Ostik::MethodFault> fault) {
    Ref<Zund::Event::EventEx> event(new Zund::Event::EventEx());
    FillCommonMembers(event.GetPtr());
    event->eventTypeId = eventTypeId;
    event->severity = severity;
    event->message = message;
    event->arguments = std::move(arguments);
    event->objectId = objectId;
    event->objectType = objectType;
    event->objectName = objectName;
    event->fault = std::move(fault);
    return event;
}

}  // namespace

Ref<Zund::Event::EventEx> BuildEventEx(EventManager* events, const std::string& vmId,
                                       const std::string& eventTypeId,
                                       const std::string& severity,
                                       const Quillet::Optional<std::string>& message,
                                       Ref<Ostik::DataArray<Ostik::KeyAnyValue>> arguments,
                                       const Quillet::Optional<std::string>& objectId,
                                       const Quillet::Optional<Ostik::TypeName>& objectType,
                                       const Quillet::Optional<std::string>& objectName,
                                       Ref<Ostik::MethodFault> fault) {
    Ref<Zund::Event::EventEx> event =
        BareEventEx(eventTypeId, severity, message, std::move(arguments), objectId, objectType,
                    objectName, std::move(fault));
    FillContext(event.GetPtr(), vmId, events);
    return event;
}

void PostEventEx(EventManager* events, const std::string& vmId, const std::string& eventTypeId,
                 const std::string& severity, Ref<Ostik::DataArray<Ostik::KeyAnyValue>> arguments,
                 Ref<Ostik::MethodFault> fault) {
    // The empty braces leave message, object id, object type and object name unset rather than set
    // to empty strings.
    Ref<Zund::Event::EventEx> event = BareEventEx(eventTypeId, severity, {},
                                                  std::move(arguments), {}, {}, {}, std::move(fault));
    FillContext(event.GetPtr(), vmId, events);
    EventManager::AddEvent(event.GetPtr(), events);
}

void PostEventEx(EventManager* events, const std::string& vmId, const std::string& eventTypeId,
                 const std::string& severity, const EventStringArgs& arguments) {
    // The converted array selects the overload above, which takes a Ref; passing the string pairs
    // on unchanged would call this function again.
    PostEventEx(events, vmId, eventTypeId, severity, StringArguments(arguments), nullptr);
}

Ref<Ostik::MethodFault> FaultOfType(const std::string& typeName, const std::string& reason) {
    const Ostik::TypeRegistry* registry = Ostik::TypeRegistry::Get();
    // A missing registry, an unknown name and a type that is not a data object all end up as a
    // null type here, since dynamic_cast passes null through.
    const auto* type = dynamic_cast<const Ostik::DataObjectType*>(
        registry ? registry->FindType(typeName) : nullptr);
    if (!type) return nullptr;
    Ref<Ostik::DataObject> instance = type->CreateInstance();
    // A data object that is no fault, such as an event type, is created but fails this cast. The
    // result is then null, the reason step is skipped because casting null gives null, and the
    // instance is released on return.
    Ref<Ostik::MethodFault> fault(dynamic_cast<Ostik::MethodFault*>(instance.GetPtr()));
    if (auto* error = dynamic_cast<Ostik::Fault::SystemError*>(fault.GetPtr()))
        error->reason = reason;
    return fault;
}

void PostHaEvent(EventManager* events, const std::string& vmId, const std::string& eventType,
                 const std::string& severity, const EventStringArgs& arguments,
                 const std::string& faultType, const std::string& hostId,
                 const std::string& faultReason) {
    // Null means that the name has no class of its own, and is the sign to take the extended
    // route, where the name becomes the event type id and severity, arguments and fault are all
    // carried along.
    Ref<Zund::Event::Event> typed = BuildTypedEvent(eventType, arguments, faultType, faultReason);
    if (!typed) {
        Ref<Ostik::DataArray<Ostik::KeyAnyValue>> array = StringArguments(arguments);
        PostEventEx(events, vmId, eventType, severity, array,
                    faultType.empty() ? nullptr : FaultOfType(faultType, faultReason));
        return;
    }
    FillCommonMembers(typed.GetPtr());
    FillContext(typed.GetPtr(), vmId, events);
    // Has to follow FillContext, which attaches the manager's host: the later call replaces it.
    // With manager host "h1" and hostId "h2" the event names "h2"; with an empty hostId it keeps
    // "h1".
    if (!hostId.empty()) EventManager::SetEventHost(typed.GetPtr(), hostId);
    EventManager::AddEvent(typed.GetPtr(), events);
}

}  // namespace Brix
