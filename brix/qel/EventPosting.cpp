#include "brix/qel/EventPosting.h"

#include "brix/qel/EventManager.h"
#include "kvx/common/KvxLro.h"
#include "ostik/typeSystem/Values.h"
#include "quillet/system/DateTime.h"

namespace Brix {

using Quillet::Ref;

Ref<Zund::Event::EventEx> BuildEventEx(const std::string& vmId, const std::string& eventTypeId,
                                       const std::string& severity,
                                       const Quillet::Optional<std::string>& message,
                                       Ref<Ostik::DataArray<Ostik::KeyAnyValue>> arguments,
                                       const Quillet::Optional<std::string>& objectId,
                                       const Quillet::Optional<Ostik::TypeName>& objectType,
                                       const Quillet::Optional<std::string>& objectName,
                                       Ref<Ostik::MethodFault> fault) {
    Ref<Zund::Event::EventEx> event(new Zund::Event::EventEx());
    event->key = 0;
    event->chainId = 0;
    event->createdTime = Quillet::System::GetUtcTimeNow();
    event->userName = "";
    KvxLRO* operation = KvxLRO::GetCurrent();
    event->changeTag = operation ? operation->GetOpId() : std::string();
    event->eventTypeId = eventTypeId;
    event->severity = severity;
    event->message = message;
    event->arguments = std::move(arguments);
    event->objectId = objectId;
    event->objectType = objectType;
    event->objectName = objectName;
    event->fault = std::move(fault);
    EventManager::FillEventContext(event.GetPtr());
    EventManager::SetEventVm(event.GetPtr(), vmId);
    return event;
}

void PostEventEx(const std::string& vmId, const std::string& eventTypeId,
                 const std::string& severity, Ref<Ostik::DataArray<Ostik::KeyAnyValue>> arguments,
                 Ref<Ostik::MethodFault> fault) {
    Ref<Zund::Event::EventEx> event =
        BuildEventEx(vmId, eventTypeId, severity, {}, std::move(arguments), {}, {}, {},
                     std::move(fault));
    EventManager::AddEvent(event.GetPtr());
}

void PostEventEx(const std::string& vmId, const std::string& eventTypeId,
                 const std::string& severity, const EventStringArgs& arguments) {
    Ref<Ostik::DataArray<Ostik::KeyAnyValue>> array;
    if (!arguments.empty()) {
        array = Ostik::DataArray<Ostik::KeyAnyValue>::CreateEmpty();
        for (const auto& [key, value] : arguments) {
            Ref<Ostik::KeyAnyValue> argument(new Ostik::KeyAnyValue());
            argument->key = key;
            argument->value = Ostik::Box(value);
            array->Append(argument.GetPtr());
        }
    }
    PostEventEx(vmId, eventTypeId, severity, array, nullptr);
}

}  // namespace Brix
