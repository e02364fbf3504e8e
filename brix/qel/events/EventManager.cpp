/*
 * Holds the process-wide event manager and the stateless helpers that fill in, test and print an
 * event. Posting code goes through AddEvent and FillEventContext, which accept a null manager,
 * while the setters attach host, VM and datastore references by id. The helpers change the
 * caller's event in place, so they belong before AddEvent, which hands the event on to the
 * manager's queue.
 */
#include "brix/qel/events/EventManager.h"

#include "bindings/zund/zund.event.h"
#include "bindings/zund/zund.h"
#include "brix/qel/common/QelServiceLogger.h"
#include "ostik/typeSystem/MoRef.h"
#include "ostik/typeSystem/Type.h"
#include "quillet/system/Logger.h"

namespace Level = Quillet::Service::Level;
using Quillet::Ref;
using Zund::Event::Event;

namespace {

// The Ref itself lives on the heap, so no destructor at process exit drops the manager while other
// threads may still be posting.
Ref<EventManager>& Singleton() {
    static auto* instance = new Ref<EventManager>;  // kept until the process ends
    return *instance;
}

// An unset tag reads as an empty one, so the prefix tests below need no separate case for it.
std::string Tag(const Event& event) { return event.changeTag.GetValueOr(""); }

template <class ManagedType>
Ref<Ostik::MoRef> Reference(const std::string& id) {
    return Ostik::MoRef::Create(Ostik::AsManagedObjectType(ManagedType::_GetStaticType()), id);
}

}  // namespace

// ------------------------------------------------------------------ instance

void EventManager::SetInstance(EventManager* manager) { Singleton() = manager; }

EventManager* EventManager::GetInstance() { return Singleton().GetPtr(); }

void EventManager::AddEvent(Event* event, EventManager* manager) {
    if (!event) return;
    if (manager) {
        manager->AppendEvent(event);
        return;
    }
    QUILLET_LOG(QelServiceLogger(), Level::Error,
                "[EventManagerImpl] Event logged when not part of a cluster: %1",
                FormatEvent(*event));
}

void EventManager::FillEventContext(Event* event, EventManager* manager) {
    if (event && manager) manager->SetLocalHost(event);
}

// ------------------------------------------------------------------ event functions

void EventManager::SetEventHost(Event* event, const std::string& hostId) {
    Ref<Zund::Event::HostEventArgument> argument(new Zund::Event::HostEventArgument());
    argument->name = "";
    argument->host = Reference<Zund::HostSystem>(hostId);
    event->host = argument;
}

void EventManager::SetEventVm(Event* event, const std::string& vmId) {
    if (vmId.empty()) return;
    Ref<Zund::Event::VmEventArgument> argument(new Zund::Event::VmEventArgument());
    argument->name = "";
    argument->vm = Reference<Zund::VirtualMachine>(vmId);
    event->vm = argument;
}

void EventManager::SetEventDatastore(Event* event, const std::string& datastoreId) {
    Ref<Zund::Event::DatastoreEventArgument> argument(new Zund::Event::DatastoreEventArgument());
    argument->name = "";
    argument->datastore = Reference<Zund::Datastore>(datastoreId);
    event->ds = argument;
}

bool EventManager::IsLocalEvent(const Event& event, const std::string& hostId) {
    const std::string tag = Tag(event);
    // With position 0, rfind can match only at the start, which makes this a prefix test.
    return tag.rfind(hostId, 0) == 0 || tag.rfind(":", 0) == 0;
}

bool EventManager::FixEvent(const std::string& hostId, Event* event) {
    const std::string tag = Tag(*event);
    if (tag.rfind(":", 0) != 0) return false;
    // The tag brings its own colon: ":3:7" with "host-9" becomes "host-9:3:7".
    event->changeTag = hostId + tag;
    SetEventHost(event, hostId);
    return true;
}

std::string EventManager::FormatEvent(const Event& event) {
    std::string vm, host;
    if (event.vm && event.vm->vm) vm = event.vm->vm->GetId();
    if (event.host && event.host->host) host = event.host->host->GetId();
    std::string head;
    // Extended events share one class, so the type id is tried first; the class name would not
    // tell them apart.
    if (auto* extended = dynamic_cast<const Zund::Event::EventEx*>(&event))
        head = "EventEx=" + extended->eventTypeId;
    else if (const Ostik::Type* type = event.GetType())
        head = "Event=" + type->GetName();
    else
        head = "Event=";  // an event class whose schema is not registered
    // Absent references leave their field blank, as in "Event=X vm= host=h1 tag=".
    return head + " vm=" + vm + " host=" + host + " tag=" + Tag(event);
}
