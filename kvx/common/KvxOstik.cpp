#include "kvx/common/KvxOstik.h"

#include "kvx/common/KvxConfig.h"
#include "kvx/common/KvxMoBase.h"
#include "ostik/typeSystem/FrameworkFaults.h"
#include "ostik/typeSystem/ManagedObject.h"
#include "ostik/typeSystem/MoRef.h"
#include "ostik/typeSystem/Type.h"
#include "quillet/system/Exception.h"
#include "quillet/system/Logger.h"
#include "quillet/system/Panic.h"

namespace KvxOstik {

namespace Level = Quillet::Service::Level;

void RegisterManagedObject(Ostik::ManagedObject* object, const std::string& key) {
    Ostik::MoRef* reference = object->GetMoRef();
    const std::string& name = reference->GetId();
    try {
        Ostik::MoRefStripedHashMap::Get().BindObject(*reference, object,
                                                     key.empty() ? name : key);
    } catch (const Quillet::AlreadyExistsException&) {
        QUILLET_LOG(KvxLog::Ostik(), Level::Error,
                    "[KvxOstik] Double register of key: '%1' and name: '%2'", key, name);
        Panic("NOT_REACHED %s:%d\n", "kvx/common/kvxOstik", __LINE__);
    }
    if (auto* base = dynamic_cast<KvxMoBase*>(object))
        base->SetRegistrationState(KvxMoBase::Registered);
}

void RegisterManagedObject(Ostik::ManagedObject* object) {
    RegisterManagedObject(object, std::string());
}

bool UnregisterManagedObject(Ostik::ManagedObject* object) {
    Quillet::Ref<Ostik::ManagedObject> hold(object);
    bool removed = Ostik::MoRefStripedHashMap::Get().UnbindObject(*object->GetMoRef());
    object->NotifyDestroyed();
    return removed;
}

bool FindManagedObject(Ostik::MoRef* reference, Quillet::Ref<Ostik::ManagedObject>& out) {
    if (!reference) return false;
    Quillet::Ref<Quillet::Object> bound =
        Ostik::MoRefStripedHashMap::Get().FindObject(reference->GetId());
    auto* object = dynamic_cast<Ostik::ManagedObject*>(bound.GetPtr());
    if (!object) return false;
    auto* type = static_cast<const Ostik::ManagedObjectType*>(object->GetType());
    const Ostik::ManagedObjectType* wanted = reference->GetManagedType();
    if (type != wanted && !(type && type->IsSubtypeOf(wanted))) return false;
    out = object;
    return true;
}

Quillet::Ref<Ostik::ManagedObject> GetManagedObject(Ostik::MoRef* reference) {
    Quillet::Ref<Ostik::ManagedObject> object;
    if (!FindManagedObject(reference, object)) {
        Quillet::Ref<Ostik::Fault::ManagedObjectNotFound> fault(
            new Ostik::Fault::ManagedObjectNotFound);
        fault->obj = reference;
        throw Ostik::Fault::ManagedObjectNotFound::Exception(fault.GetPtr());
    }
    return object;
}

bool FindManagedObjectByKey(const std::string& key,
                            Quillet::Ref<Ostik::ManagedObject>& out) {
    Quillet::Ref<Quillet::Object> bound =
        Ostik::MoRefStripedHashMap::Get().FindObject(key);
    auto* object = dynamic_cast<Ostik::ManagedObject*>(bound.GetPtr());
    if (!object) return false;
    out = object;
    return true;
}

}  // namespace KvxOstik
