#pragma once
// Managed-object references, interned: at most one MoRef exists per
// (managed type, id, server GUID), and every reference to one (id, GUID)
// shares one identity. The process-wide table is split into 127 stripes,
// each under its own mutex, and swept a few stripes at a time: a reference
// that only the table still holds is dropped, and an identity goes when its
// last reference has gone.
//
// The identity of a local reference (no server GUID) can carry the served
// object that it names; the server's object registry keeps its objects there.

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "quillet/system/Object.h"
#include "quillet/system/Ref.h"
#include "ostik/typeSystem/Values.h"

namespace Quillet::Service {
class SettingSource;
}
namespace Quillet::System {
class ThreadPool;
}

namespace Ostik {

class ManagedObjectType;
class MoRefStripedHashMap;

// One record per (id, server-GUID form); owned by the table.
class MoRefIdentity {
public:
    MoRefIdentity(const MoRefIdentity&) = delete;
    MoRefIdentity& operator=(const MoRefIdentity&) = delete;

    const std::string& GetId() const { return _id; }
    bool IsLocal() const { return _local; }
    // Empty for the local form.
    const std::string& GetServerGuid() const { return _guid; }

private:
    friend class MoRefStripedHashMap;
    MoRefIdentity(std::string id, std::string guid, bool local, uint32_t stripe)
        : _id(std::move(id)), _guid(std::move(guid)), _local(local), _stripe(stripe) {}

    std::string _id;
    std::string _guid;
    bool _local;
    uint32_t _stripe;
    // Local form only: the bound served object and its name.
    Quillet::Ref<Quillet::Object> _object;
    std::string _objectName;
};

// A reference to a managed object; immutable.
class MoRef : public Any {
public:
    // The interned local-form reference. The type may be null.
    static Quillet::Ref<MoRef> Create(const ManagedObjectType* type, const std::string& id);
    // The same as Create; the form the server side uses for its served objects.
    static Quillet::Ref<MoRef> CreateLocal(const ManagedObjectType* type, const std::string& id);
    // An empty GUID gives Create.
    static Quillet::Ref<MoRef> CreateWithServerGuid(const ManagedObjectType* type,
                                                    const std::string& id,
                                                    const std::string& serverGuid);
    // Same pointer, same identity, or equal ids; type and GUID do not count.
    static bool IsSameObject(const MoRef* a, const MoRef* b);
    // "type:guid:id" for a reference with a non-empty GUID, else ToString.
    static std::string FormatWithServerGuid(const MoRef& reference);

    // The pravl name of the managed type ("NO_TYPE" without one), ':' and the id.
    std::string ToString() const override;
    // "ManagedObjectReference" for every reference.
    const Type* GetType() const override;
    Any* Clone() const override { return const_cast<MoRef*>(this); }
    bool IsEqual(const Any* other, bool partial) const override;
    void DiffProperties(const Any* other, const std::string& prefix,
                        PropertyDiffSet& diffs) const override;

    const ManagedObjectType* GetManagedType() const { return _type; }
    const std::string& GetId() const { return _identity->GetId(); }
    const std::string& GetServerGuid() const { return _identity->GetServerGuid(); }
    const MoRefIdentity* GetIdentity() const { return _identity; }

private:
    friend class MoRefStripedHashMap;
    MoRef(const ManagedObjectType* type, MoRefIdentity* identity)
        : _type(type), _identity(identity) {}

    const ManagedObjectType* _type;
    MoRefIdentity* _identity;
};

// Runs work once after a delay; the sweep's clock. The process's binding runs
// it on the thread pool's delayed execution; tests drive a fake.
class DelayedScheduler : public virtual Quillet::Object {
public:
    virtual void RunAfter(int64_t delayUs, std::function<void()> work) = 0;

protected:
    ~DelayedScheduler() = default;
};

// A scheduler on the thread pool's one-shot timers; the pool must outlive it.
Quillet::Ref<DelayedScheduler> CreateThreadPoolScheduler(Quillet::System::ThreadPool* pool);

class MoRefStripedHashMap {
public:
    static constexpr uint32_t kStripeCount = 127;
    static constexpr int64_t kSweepIntervalUs = 1000000;
    static constexpr uint32_t kStripesPerSweep = 3;

    // The process-wide table; it lives until the process ends.
    static MoRefStripedHashMap& Get();

    // Interns (type, id) in the local form, or in the GUID form when guid is
    // given and not empty.
    Quillet::Ref<MoRef> Intern(const ManagedObjectType* type, const std::string& id,
                               const std::string* guid);

    // Binding served objects to local identities. Bind raises
    // AlreadyExistsException ("Already Exists") when one is bound, and
    // InvalidArgumentException for a reference of the GUID form.
    void BindObject(const MoRef& reference, Quillet::Object* object, const std::string& name);
    bool UnbindObject(const MoRef& reference);
    Quillet::Ref<Quillet::Object> FindObject(const std::string& id);
    // The name bound with the object of a local id; empty when none.
    std::string FindObjectName(const std::string& id);
    // Runs with a stripe locked: the visitor must not use the table.
    void ForEachObject(const std::function<void(Quillet::Object*)>& visitor);

    // Stores the fake-GUID flag and schedules the first sweep on scheduler;
    // later calls change nothing.
    void Start(bool useFakeServerGuid, DelayedScheduler* scheduler);
    bool IsStarted() const { return _started.load(); }
    bool UsesFakeServerGuid() const { return _useFakeServerGuid; }

    // One run: the next three stripes, then the next run is scheduled.
    void Sweep();
    void SweepStripe(uint32_t stripe);
    // Entries (identities) in all stripes.
    size_t GetEntryCount();

private:
    MoRefStripedHashMap();
    ~MoRefStripedHashMap() = delete;
    void ScheduleSweep();

    struct Stripe;
    std::unique_ptr<Stripe[]> _stripes;
    std::atomic<uint32_t> _cursor{0};
    std::atomic<bool> _started{false};
    bool _useFakeServerGuid = false;
    Quillet::Ref<DelayedScheduler> _scheduler;
};

// The boolean "ostik/MoRef/useFakeServerGuid" of the settings; false when
// absent or without settings.
bool ReadUseFakeServerGuidSetting(const Quillet::Service::SettingSource* settings);

}  // namespace Ostik
