#pragma once
// The serving side's registry of managed objects: objects are reachable by
// their reference once registered, calls to them are dispatched here, and the
// property collector's graph finds their providers through it. An object
// whose identifier is scoped to a session is found only by that session's
// calls, on every path: invoked, looked up, or reached by a retrieval.

#include <mutex>
#include <string>
#include <unordered_map>

#include "ostik/propertyCollector/ObjectSource.h"
#include "ostik/rpc/Activation.h"
#include "quillet/system/Object.h"
#include "quillet/system/Ref.h"

namespace Ostik {

class ManagedObject;

class ObjectRegistry : public AdapterServer, public PropertyProviderGraph::ObjectSource {
public:
    virtual void RegisterObject(ManagedObject* object) = 0;
    virtual void UnregisterObject(ManagedObject* object) = 0;
    // An object of the reference's type or a subtype that the calling
    // thread's call may see; NotFoundException "Object not found" otherwise.
    virtual void LookupManagedObject(MoRef* reference, Quillet::Ref<ManagedObject>& out) = 0;

protected:
    ~ObjectRegistry() = default;
};

// The session log name that a session-scoped identifier names, or empty.
std::string SessionScopeOf(const std::string& id);

class RegistryAdapterServer final : public ObjectRegistry, public Quillet::ObjectImpl {
public:
    void RegisterObject(ManagedObject* object) override;
    void UnregisterObject(ManagedObject* object) override;
    void LookupManagedObject(MoRef* reference, Quillet::Ref<ManagedObject>& out) override;
    Quillet::Ref<PropertyProvider> LookupObject(MoRef* reference) override;
    void Invoke(Activation* activation) override;
    void InvokeAndWait(Activation* activation) override { Invoke(activation); }
    size_t Count();
    // Property reads follow the API version of the calling thread's call;
    // this server has no access checks or result filters of its own.
    static void InstallAccessPolicy();

private:
    void LookupFor(const Activation* caller, MoRef* reference, Quillet::Ref<ManagedObject>& out);

    std::mutex _mutex;
    std::unordered_map<std::string, Quillet::Ref<ManagedObject>> _objects;
};

}  // namespace Ostik
