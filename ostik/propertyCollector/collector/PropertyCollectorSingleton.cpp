#include "ostik/propertyCollector/collector/PropertyCollectorSingleton.h"

#include "ostik/typeSystem/FrameworkFaults.h"
#include "quillet/system/Exception.h"

namespace Ostik::PropertyCollectorInt {

using Quillet::Ref;

namespace {

const char kSessionKey[] = "PropertyCollector";

Ref<Core::PropertyCollector> AsCollector(Quillet::SessionObject* object) {
    auto* collector = dynamic_cast<Core::PropertyCollector*>(object);
    if (!collector) throw Quillet::TypeMismatchException();
    return Ref<Core::PropertyCollector>(collector);
}

}  // namespace

void CreatePropertyCollectorSingleton(const std::string& id, ObjectRegistry* adapterServer,
                                      Ref<PropertyCollectorSingleton>& out, Scheduler* scheduler) {
    out = new PropertyCollectorSingleton(id, adapterServer, scheduler);
}

PropertyCollectorSingleton::PropertyCollectorSingleton(const std::string& id, ObjectRegistry* adapterServer,
                                                       Scheduler* scheduler)
    : ManagedObjectImpl(id), _adapterServer(adapterServer), _scheduler(scheduler) {}

Ref<Core::PropertyCollector> PropertyCollectorSingleton::GetSessionCollector() {
    Activation* activation = Activation::GetCurrent();
    if (!activation || !activation->GetSession()) throw Quillet::WrongThreadException("Wrong Thread");
    Quillet::Session* session = activation->GetSession();
    Ref<Quillet::SessionObject> stored;
    session->GetSessionObject(kSessionKey, stored);
    if (stored) return AsCollector(stored.GetPtr());
    Ref<PropertyCollectorImpl> collector =
        CreatePropertyCollectorImpl(_adapterServer.GetPtr(), _scheduler.GetPtr());
    try {
        session->SetSessionObject(kSessionKey, collector.GetPtr());
    } catch (const Quillet::AlreadyExistsException&) {
        session->GetSessionObject(kSessionKey, stored);
        if (!stored) throw Quillet::InvalidStateException("Invalid state");
        return AsCollector(stored.GetPtr());
    }
    collector->RegisterStats();
    return Ref<Core::PropertyCollector>(collector.GetPtr());
}

Ref<Core::PropertyCollector> PropertyCollectorSingleton::SessionOrTransient() {
    try {
        return GetSessionCollector();
    } catch (const Quillet::InvalidStateException&) {
        return Ref<Core::PropertyCollector>(
            CreatePropertyCollectorImpl(_adapterServer.GetPtr(), _scheduler.GetPtr()).GetPtr());
    }
}

void PropertyCollectorSingleton::GetFilter(Ref<DataArray<MoRef>>& result) {
    try {
        GetSessionCollector()->GetFilter(result);
    } catch (const Quillet::InvalidStateException&) {
        result = DataArray<MoRef>::CreateEmpty();
    }
}

void PropertyCollectorSingleton::CreateFilter(Q::FilterSpec* spec, bool partialUpdates, Ref<MoRef>& result) {
    SessionOrTransient()->CreateFilter(spec, partialUpdates, result);
}

void PropertyCollectorSingleton::RetrieveProperties(DataArray<Q::FilterSpec>* specSet,
                                                    Ref<DataArray<Q::ObjectContent>>& result) {
    SessionOrTransient()->RetrieveProperties(specSet, result);
}

#define OSTIK_FORWARD_OR_CANCELED(call)                          \
    Ref<Core::PropertyCollector> collector;                     \
    try {                                                       \
        collector = GetSessionCollector();                      \
    } catch (const Quillet::InvalidStateException&) {           \
        throw Fault::RequestCanceled::Exception();              \
    }                                                           \
    collector->call

void PropertyCollectorSingleton::CheckForUpdates(const Quillet::Optional<std::string>& version,
                                                 Ref<Q::UpdateSet>& result) {
    OSTIK_FORWARD_OR_CANCELED(CheckForUpdates(version, result));
}

void PropertyCollectorSingleton::WaitForUpdates(const Quillet::Optional<std::string>& version,
                                                Ref<Q::UpdateSet>& result) {
    OSTIK_FORWARD_OR_CANCELED(WaitForUpdates(version, result));
}

void PropertyCollectorSingleton::WaitForUpdatesEx(const Quillet::Optional<std::string>& version,
                                                  Q::WaitOptions* options, Ref<Q::UpdateSet>& result) {
    OSTIK_FORWARD_OR_CANCELED(WaitForUpdatesEx(version, options, result));
}

#undef OSTIK_FORWARD_OR_CANCELED

void PropertyCollectorSingleton::CancelWaitForUpdates() {
    try {
        GetSessionCollector()->CancelWaitForUpdates();
    } catch (const Quillet::InvalidStateException&) {
    }
}

void PropertyCollectorSingleton::RetrievePropertiesEx(DataArray<Q::FilterSpec>* specSet, Q::RetrieveOptions* options,
                                                      Ref<Q::RetrieveResult>& result) {
    SessionOrTransient()->RetrievePropertiesEx(specSet, options, result);
}

void PropertyCollectorSingleton::ContinueRetrievePropertiesEx(const std::string& token,
                                                              Ref<Q::RetrieveResult>& result) {
    Ref<Core::PropertyCollector> collector;
    try {
        collector = GetSessionCollector();
    } catch (const Quillet::InvalidStateException&) {
        throw Fault::InvalidArgument::Exception(Quillet::Optional<std::string>(std::string("token")));
    }
    collector->ContinueRetrievePropertiesEx(token, result);
}

void PropertyCollectorSingleton::CancelRetrievePropertiesEx(const std::string& token) {
    try {
        GetSessionCollector()->CancelRetrievePropertiesEx(token);
    } catch (const Quillet::InvalidStateException&) {
    }
}

void PropertyCollectorSingleton::CreatePropertyCollector(Ref<MoRef>& result) {
    CreateFurtherCollector(_adapterServer.GetPtr(), result, _scheduler.GetPtr());
}

void PropertyCollectorSingleton::DestroyPropertyCollector() { throw Fault::NotSupported::Exception(); }

}  // namespace Ostik::PropertyCollectorInt
