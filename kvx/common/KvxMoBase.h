#pragma once
// The base of the agent's own managed objects: the framework's property
// provider over the object's reader-writer lock, with the property journal
// kept off until the agent's SOAP adapters have started, and counts of the
// recorded changes by class and property.

#include <atomic>
#include <cstdint>
#include <string>

#include "quillet/system/RWLockNotified.h"
#include "bindings/zund/zund.h"
#include "ostik/propertyCollector/propertyProvider/PropertyProvider.h"

namespace KvxOstik {
// The journal switch: false until the agent's SOAP adapters have started.
bool AreAdaptersStarted();
void SetAdaptersStarted(bool started);
}  // namespace KvxOstik

class KvxMoBase : public Ostik::PropertyProviderMixin, public Quillet::System::RWLockableNotifiedObjectImpl {
public:
    enum RegistrationState : uint8_t { Constructed = 0, Registered = 1, Destroyed = 2 };

    // caching: values are cached in the journal and prefetched at the end of
    // a write batch (tasks and profiler objects, when KvxMoBase_IsPropCacheEnabled).
    explicit KvxMoBase(const std::string& id, bool caching = false);

    // Records in the journal and counts the change, only with the switch on.
    void RecordOp(Ostik::PropertyJournal::Op op, const std::string& path) override;
    // The object whose permissions govern this one; null by default.
    virtual void GetPermissionEntity(Quillet::Ref<Ostik::MoRef>& result);
    // The managed entity the object is about; null by default.
    virtual void GetEntity(Quillet::Ref<Ostik::MoRef>& result);
    // Ends the write batch, only with the switch on.
    void FetchPendingProperties() override;
    // Tells the listeners, then marks the object destroyed.
    void NotifyDestroyed() override;

    uint8_t GetRegistrationState() const { return _registration.load(); }
    void SetRegistrationState(uint8_t state) { _registration.store(state); }

    // The path with every bracketed key emptied: vm["a"].name gives vm[].name.
    static std::string NormalizeStatsPath(const std::string& path);

private:
    std::atomic<uint8_t> _registration{Constructed};
};

// An agent object that takes its lock shared in getters and exclusively in
// setters; the lock is the base's.
class KvxMoMutexed : public KvxMoBase {
public:
    using KvxMoBase::KvxMoBase;
};

// "kvxd/enablePropCache" (default true), read once.
bool KvxMoBase_IsPropCacheEnabled();

// A managed object of the extensible type that supports none of its operations.
class KvxExtensibleMo : public virtual Zund::ExtensibleManagedObject {
public:
    void GetValue(Quillet::Ref<Ostik::DataArray<Zund::CustomFieldsManager_::Value>>& result) override;
    void GetAvailableField(Quillet::Ref<Ostik::DataArray<Zund::CustomFieldsManager_::FieldDef>>& result) override;
    void setCustomValue(const std::string& key, const std::string& value) override;

protected:
    ~KvxExtensibleMo() = default;
};
