#include "ostik/propertyCollector/collector/RegistryAdapterServer.h"

#include "ostik/propertyCollector/propertyProvider/PropertyProvider.h"
#include "ostik/typeSystem/Field.h"
#include "ostik/typeSystem/FrameworkFaults.h"
#include "ostik/typeSystem/ManagedObject.h"
#include "ostik/typeSystem/MoRef.h"
#include "ostik/typeSystem/Type.h"
#include "quillet/main/session/Session.h"
#include "quillet/system/Exception.h"

namespace Ostik {

namespace {

bool TypeMatches(const Type* objectType, const Type* wanted) {
    if (!wanted || objectType == wanted) return true;
    const auto* managed = dynamic_cast<const ManagedObjectType*>(objectType);
    const auto* base = dynamic_cast<const ManagedObjectType*>(wanted);
    return managed && base && managed->IsSubtypeOf(base);
}

class ActivationAccessPolicy final : public PropertyAccessPolicy, public Quillet::ObjectImpl {
public:
    Quillet::Ref<MethodFault> CheckAccess(const PropertyAccessRequest&) override { return nullptr; }
    void FilterResult(const PropertyAccessRequest&, Quillet::Ref<Any>&) override {}
    const Version* GetCallerVersion() override {
        Activation* activation = Activation::GetCurrent();
        return activation ? activation->GetVersion() : nullptr;
    }
};

// An object scoped to a session exists only for the calls of that session;
// the rest of the process, other sessions and work outside any call, does
// not find it.
bool VisibleTo(const Activation* activation, const std::string& id) {
    const std::string scope = SessionScopeOf(id);
    if (scope.empty()) return true;
    return activation && activation->GetSession() && activation->GetSession()->GetLogName() == scope;
}

void AnswerNotFound(Activation* activation) {
    Quillet::Ref<Fault::ManagedObjectNotFound> fault(new Fault::ManagedObjectNotFound());
    fault->obj = activation->GetTarget();
    activation->GetResponse()->SetError(fault.GetPtr());
}

}  // namespace


std::string SessionScopeOf(const std::string& id) {
    static const std::string kPrefix = "session[";
    if (id.compare(0, kPrefix.size(), kPrefix) != 0) return {};
    const size_t end = id.find(']', kPrefix.size());
    return end == std::string::npos ? std::string() : id.substr(kPrefix.size(), end - kPrefix.size());
}

void RegistryAdapterServer::RegisterObject(ManagedObject* object) {
    std::lock_guard<std::mutex> lock(_mutex);
    _objects[object->GetMoRef()->GetId()] = object;
}

void RegistryAdapterServer::UnregisterObject(ManagedObject* object) {
    std::lock_guard<std::mutex> lock(_mutex);
    auto it = _objects.find(object->GetMoRef()->GetId());
    if (it != _objects.end() && it->second.GetPtr() == object) _objects.erase(it);
}

void RegistryAdapterServer::InstallAccessPolicy() {
    SetPropertyAccessPolicy(Quillet::MakeRef<ActivationAccessPolicy>().GetPtr());
}

size_t RegistryAdapterServer::Count() {
    std::lock_guard<std::mutex> lock(_mutex);
    return _objects.size();
}

void RegistryAdapterServer::LookupManagedObject(MoRef* reference, Quillet::Ref<ManagedObject>& out) {
    LookupFor(Activation::GetCurrent(), reference, out);
}

void RegistryAdapterServer::LookupFor(const Activation* caller, MoRef* reference, Quillet::Ref<ManagedObject>& out) {
    if (reference && VisibleTo(caller, reference->GetId())) {
        std::lock_guard<std::mutex> lock(_mutex);
        auto it = _objects.find(reference->GetId());
        if (it != _objects.end() && TypeMatches(it->second->GetType(), reference->GetManagedType())) {
            out = it->second;
            return;
        }
    }
    throw Quillet::NotFoundException("Object not found");
}

Quillet::Ref<PropertyProvider> RegistryAdapterServer::LookupObject(MoRef* reference) {
    Quillet::Ref<ManagedObject> object;
    LookupManagedObject(reference, object);
    return Quillet::Ref<PropertyProvider>(dynamic_cast<PropertyProvider*>(object.GetPtr()));
}

void RegistryAdapterServer::Invoke(Activation* activation) {
    Quillet::Ref<Activation> held(activation);
    ActivationResponse* response = activation->GetResponse();
    MoRef* target = activation->GetTarget();
    Quillet::Ref<ManagedObject> object;
    try {
        LookupFor(activation, target, object);
    } catch (const Quillet::NotFoundException&) {
        return AnswerNotFound(activation);
    }
    const ManagedMethod* method = activation->GetMethod();
    Quillet::Ref<Any> result;
    try {
        ActivationScope current(activation, nullptr);
        auto* provider = dynamic_cast<PropertyProvider*>(object.GetPtr());
        if (method->GetProperty() && provider) {
            provider->FetchProperty(*method->GetProperty(), result);
        } else {
            std::vector<Quillet::Ref<Any>> arguments = activation->GetArguments();
            method->Invoke(object.GetPtr(), arguments, result);
        }
    } catch (const MethodFault::Exception& e) {
        if (!activation->IsReplyDeferred()) response->SetError(e.fault.GetPtr());
        return;
    } catch (const Quillet::Exception& e) {
        if (activation->IsReplyDeferred()) return;
        Quillet::Ref<MethodFault> fault(new Fault::SystemError(e.what()));
        response->SetError(fault.GetPtr());
        return;
    }
    if (!activation->IsReplyDeferred()) response->SetResult(result.GetPtr());
}

}  // namespace Ostik
