#pragma once
// The agent's event manager: the one place every module posts the events it
// raises. Each local event gets the next key and a change tag
// "<hostId>:<tagVersion>:<tagKey>", goes to the master as message type 17
// when this agent is a slave with a connected master, and is published to
// the local listeners (the service object keeps it). Events a slave sends
// arrive here on the master, are checked, corrected for clock skew, given
// the master's next key and published the same way, keeping the sender's
// tag.
//
// Threads: AppendEvent only queues; tagging, sending and publishing run on
// the one thread of the queue "EventManager", so local events are handled in
// posting order. Received events are handled on the transport's I/O thread
// of their connection. Keys come from atomic counters; the host id is
// guarded by "hostIdLock"; listeners run without any lock of this module.

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "quillet/system/Object.h"
#include "quillet/system/Ref.h"

namespace Zund::Event {
class Event;
}

class EventManager : public virtual Quillet::Object {
  public:
    // Makes manager the process-wide instance, releasing any earlier one;
    // the implementation's Init (service/EventManagerImpl.h) installs itself
    // here, so the modules that post events need only this interface.
    static void SetInstance(EventManager* manager);
    // Null before an instance is installed. Code with a context posts
    // through its own agent's, in the context's peers.
    static EventManager* GetInstance();

    virtual void SetHostId(const std::string& hostId) = 0;
    // Attaches this host to the event, or logs it as raised outside a
    // cluster while the host id is unknown.
    virtual void SetLocalHost(Zund::Event::Event* event) = 0;
    // Queues the event and returns at once.
    virtual void AppendEvent(Zund::Event::Event* event) = 0;
    // Sends the event to the current master; nothing when there is none.
    virtual void SendEventToMaster(Zund::Event::Event* event) = 0;

    // Through manager, an agent's own (its peers' Events()); without one the
    // event is logged and dropped, and its context stays unfilled.
    static void AddEvent(Zund::Event::Event* event, EventManager* manager);
    static void FillEventContext(Zund::Event::Event* event, EventManager* manager);

    // The event functions; they keep no state.
    static void SetEventHost(Zund::Event::Event* event, const std::string& hostId);
    // Nothing for an empty id.
    static void SetEventVm(Zund::Event::Event* event, const std::string& vmId);
    static void SetEventDatastore(Zund::Event::Event* event, const std::string& datastoreId);
    // The tag starts with hostId or with ":" (raised before the id was known).
    static bool IsLocalEvent(const Zund::Event::Event& event, const std::string& hostId);
    // Puts hostId in front of a tag that starts with ":" and attaches the
    // host; false, changing nothing, for any other tag.
    static bool FixEvent(const std::string& hostId, Zund::Event::Event* event);
    // "EventEx=<type id> vm=.. host=.. tag=.." or "Event=<type name> ...".
    static std::string FormatEvent(const Zund::Event::Event& event);

  protected:
    ~EventManager() = default;
};

namespace Brix {

// An extended event with string-valued arguments (Brix::PostEventEx of
// EventPosting.h), for modules whose units do not see the bindings.
using EventStringArgs = std::vector<std::pair<std::string, std::string>>;
void PostEventEx(EventManager* events, const std::string& vmId, const std::string& eventTypeId,
                 const std::string& severity, const EventStringArgs& arguments);

// The names of the typed events the agent raises; PostHaEvent builds these
// as their own types (the isolation events from the arguments "isolatedHost"
// and "shutdownResult", the ping event from "isolationIp", the failed
// failover with the fault as its reason, the not-enough-resources event
// from "reason", the restart limits and the no-compatible-host event without
// members) and every other name as an
// extended event with the severity, the arguments and the fault.
inline constexpr const char* kVmPowerOffOnIsolationEvent =
    "Zund::Event::VmPowerOffOnIsolationEvent";
inline constexpr const char* kVmShutdownOnIsolationEvent =
    "Zund::Event::VmShutdownOnIsolationEvent";
inline constexpr const char* kHostIsolationIpPingFailedEvent =
    "Zund::Event::HostIsolationIpPingFailedEvent";
inline constexpr const char* kVmFailoverFailedEvent = "Zund::Event::VmFailoverFailed";
inline constexpr const char* kVmMaxRestartCountReached =
    "Zund::Event::VmMaxRestartCountReached";
inline constexpr const char* kVmMaxFtRestartCountReached =
    "Zund::Event::VmMaxFTRestartCountReached";
inline constexpr const char* kNotEnoughResourcesToStartVmEvent =
    "Zund::Event::NotEnoughResourcesToStartVmEvent";
inline constexpr const char* kVmNoCompatibleHostForSecondaryEvent =
    "Zund::Event::VmNoCompatibleHostForSecondaryEvent";
// faultType is a fault's type name ("zund.fault.InvalidState"); an empty or
// unknown one posts no fault. faultReason is the reason a system-error fault
// carries; other faults have no such member and ignore it.
// events is the agent's own event manager (its peers' Events()), which also
// names the event's host; without one the event is logged and dropped. A
// typed event names hostId as its host instead of this one when it is set.
void PostHaEvent(EventManager* events, const std::string& vmId, const std::string& eventType,
                 const std::string& severity, const EventStringArgs& arguments,
                 const std::string& faultType = "", const std::string& hostId = "",
                 const std::string& faultReason = "");

}  // namespace Brix
