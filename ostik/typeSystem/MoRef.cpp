/*
 * Interns managed object references: asking for the same type, id and server GUID gives the same
 * MoRef while the table holds it. References that differ only in type share one identity, which
 * also carries the served object bound to a local id. The table is split into stripes with one
 * mutex each, and a key's hash picks the stripe. References aren't removed when their last outside
 * holder lets go; a periodic sweep, begun by Start, drops those that only the table still holds.
 */
#include "ostik/typeSystem/MoRef.h"

#include <string_view>
#include <unordered_map>
#include <vector>

#include "quillet/system/Exception.h"
#include "quillet/system/Locker.h"
#include "quillet/system/Mutex.h"
#include "quillet/system/ScheduledItem.h"
#include "quillet/system/SettingSource.h"
#include "quillet/system/ThreadPool.h"
#include "ostik/typeSystem/Equality.h"
#include "ostik/typeSystem/Type.h"

namespace Ostik {

// --- MoRef ----------------------------------------------------------------

Quillet::Ref<MoRef> MoRef::Create(const ManagedObjectType* type, const std::string& id) {
    return MoRefStripedHashMap::Get().Intern(type, id, nullptr);
}

Quillet::Ref<MoRef> MoRef::CreateLocal(const ManagedObjectType* type, const std::string& id) {
    return MoRefStripedHashMap::Get().Intern(type, id, nullptr);
}

Quillet::Ref<MoRef> MoRef::CreateWithServerGuid(const ManagedObjectType* type,
                                                const std::string& id,
                                                const std::string& serverGuid) {
    // An empty GUID means a local reference, so this gives the same MoRef as Create for that type
    // and id.
    return MoRefStripedHashMap::Get().Intern(type, id, serverGuid.empty() ? nullptr : &serverGuid);
}

bool MoRef::IsSameObject(const MoRef* a, const MoRef* b) {
    if (a == b) return true;
    if (!a || !b) return false;
    // A shared identity means the same id, so this only saves the text comparison. Neither the
    // type nor the server GUID takes part: two references with id "vm-1" and different GUIDs count
    // as the same object.
    if (a->_identity == b->_identity) return true;
    return a->GetId() == b->GetId();
}

std::string MoRef::FormatWithServerGuid(const MoRef& reference) {
    // With type T, GUID g and id x this gives "T:g:x"; without a GUID it gives the shorter "T:x".
    const std::string& guid = reference.GetServerGuid();
    if (guid.empty()) return reference.ToString();
    const std::string type = reference._type ? reference._type->GetName() : "NO_TYPE";
    return type + ":" + guid + ":" + reference.GetId();
}

std::string MoRef::ToString() const {
    return (_type ? _type->GetName() : std::string("NO_TYPE")) + ":" + GetId();
}

const Type* MoRef::GetType() const { return Ostik::GetType<MoRef>(); }

bool MoRef::IsEqual(const Any* other, bool) const {
    // A null or a value of another class fails the cast and so compares unequal.
    auto* reference = dynamic_cast<const MoRef*>(other);
    return reference && IsSameObject(this, reference);
}

void MoRef::DiffProperties(const Any* other, const std::string& prefix,
                           PropertyDiffSet& diffs) const {
    // A reference is compared as a whole, so a difference is recorded at the prefix itself and not
    // at some part below it.
    if (!IsEqual(other, false)) AddChangedPath(prefix, diffs);
}

// --- Scheduling -------------------------------------------------------------

namespace {

class ThreadPoolScheduler : public DelayedScheduler, public Quillet::ObjectImpl {
public:
    explicit ThreadPoolScheduler(Quillet::System::ThreadPool* pool) : _pool(pool) {}

    void RunAfter(int64_t delayUs, std::function<void()> work) override {
        Quillet::Ref<Quillet::System::ScheduledItem> item;
        _pool->ScheduleTimer([work = std::move(work)](Quillet::System::ScheduledItem*) { work(); },
                             delayUs, item);
    }

private:
    // Not owned: the pool must outlive the scheduler.
    Quillet::System::ThreadPool* _pool;
};

}  // namespace

Quillet::Ref<DelayedScheduler> CreateThreadPoolScheduler(Quillet::System::ThreadPool* pool) {
    return Quillet::Ref<DelayedScheduler>(new ThreadPoolScheduler(pool));
}

// --- The table ------------------------------------------------------------

namespace {

// A key whose texts live in its identity (table keys) or in the caller's
// strings (lookups); the hash is computed once.
struct Key {
    std::string_view id;
    std::string_view guid;
    bool local;
    size_t hash;
};

// A null guid marks a local key, which is kept apart from a key with an empty guid. The hashes are
// combined by exclusive or: 12 for the id and 10 for the guid give 6. The views aren't copied, so
// the texts must outlive the key.
Key MakeKey(std::string_view id, const std::string_view* guid) {
    size_t hash = std::hash<std::string_view>()(id);
    if (guid) hash ^= std::hash<std::string_view>()(*guid);
    return Key{id, guid ? *guid : std::string_view(), guid == nullptr, hash};
}

struct KeyHash {
    size_t operator()(const Key& k) const { return k.hash; }
};
struct KeyEqual {
    bool operator()(const Key& a, const Key& b) const {
        // The local flag is compared first, so a local key never matches one with a GUID, even if
        // the hashes collide.
        return a.local == b.local && a.id == b.id && (a.local || a.guid == b.guid);
    }
};

}  // namespace

struct MoRefStripedHashMap::Stripe {
    struct Entry {
        // Declared first, destroyed last: the references point at it.
        std::unique_ptr<MoRefIdentity> identity;
        // Never null in an entry that others can see: Intern sets it before the entry is stored,
        // and the sweep refills it or removes the entry before it unlocks the stripe. Intern
        // relies on this.
        Quillet::Ref<MoRef> first;
        // References of further managed types; absent when there are none.
        std::unique_ptr<std::vector<Quillet::Ref<MoRef>>> further;
    };

    Stripe() { table.max_load_factor(0.75f); }

    // Guards the table and also the bound object and name in the identities of this stripe.
    Quillet::System::Mutex mutex;
    std::unordered_map<Key, std::unique_ptr<Entry>, KeyHash, KeyEqual> table;
};

MoRefStripedHashMap& MoRefStripedHashMap::Get() {
    // Never destroyed: references held by other statics may outlive any
    // destruction order at exit.
    static MoRefStripedHashMap* const map = new MoRefStripedHashMap();
    return *map;
}

MoRefStripedHashMap::MoRefStripedHashMap() : _stripes(new Stripe[kStripeCount]) {}

Quillet::Ref<MoRef> MoRefStripedHashMap::Intern(const ManagedObjectType* type,
                                                const std::string& id, const std::string* guid) {
    const std::string_view guidView = guid ? std::string_view(*guid) : std::string_view();
    const Key key = MakeKey(id, guid ? &guidView : nullptr);
    // Also stored in the identity, so that binding and unbinding find the right mutex without
    // hashing again.
    const uint32_t index = static_cast<uint32_t>(key.hash % kStripeCount);
    Stripe& stripe = _stripes[index];
    // Held over both lookup and insertion; otherwise two threads could each create a reference for
    // the same key.
    Quillet::System::Locker lock(stripe.mutex);

    auto found = stripe.table.find(key);
    if (found != stripe.table.end()) {
        Stripe::Entry& entry = *found->second;
        if (entry.first->_type == type) return entry.first;
        if (!entry.further) entry.further = std::make_unique<std::vector<Quillet::Ref<MoRef>>>();
        // A linear search, as the list has one element for each further managed type of the same
        // id.
        for (const Quillet::Ref<MoRef>& r : *entry.further) {
            if (r->_type == type) return r;
        }
        // The new reference points at the existing identity, so an object bound through one type's
        // reference is bound for the others as well.
        Quillet::Ref<MoRef> made(new MoRef(type, entry.identity.get()));
        entry.further->push_back(made);
        return made;
    }

    auto entry = std::make_unique<Stripe::Entry>();
    entry->identity.reset(new MoRefIdentity(id, guid ? *guid : std::string(), guid == nullptr,
                                            index));
    entry->first = new MoRef(type, entry->identity.get());
    const MoRefIdentity& identity = *entry->identity;
    // The stored key must view the identity's own strings, because the caller's may be gone after
    // the call. Moving the entry's unique_ptr doesn't move the identity, so the views stay valid.
    const Key stored{identity._id, identity._guid, identity._local, key.hash};
    // Taken before the entry is moved into the table on the next line, after which the local
    // pointer is empty.
    Quillet::Ref<MoRef> result = entry->first;
    stripe.table.emplace(stored, std::move(entry));
    return result;
}

// Only one object can be bound to an identity at a time. Binding doesn't protect the entry from
// the sweep, which looks at reference counts alone, so someone outside the table must keep a
// reference for as long as the object is to be found.
void MoRefStripedHashMap::BindObject(const MoRef& reference, Quillet::Object* object,
                                     const std::string& name) {
    MoRefIdentity* identity = reference._identity;
    if (!identity->_local) {
        throw Quillet::InvalidArgumentException(
            "Served objects bind to local references only: " + reference.ToString());
    }
    Stripe& stripe = _stripes[identity->_stripe];
    Quillet::System::Locker lock(stripe.mutex);
    if (identity->_object) throw Quillet::AlreadyExistsException();
    identity->_object = object;
    identity->_objectName = name;
}

// Returns false for a reference with a server GUID and for one with nothing bound, so a second
// unbind does no harm.
bool MoRefStripedHashMap::UnbindObject(const MoRef& reference) {
    MoRefIdentity* identity = reference._identity;
    if (!identity->_local) return false;
    Quillet::Ref<Quillet::Object> released;  // dropped after the stripe is unlocked
    {
        Stripe& stripe = _stripes[identity->_stripe];
        Quillet::System::Locker lock(stripe.mutex);
        if (!identity->_object) return false;
        released = std::move(identity->_object);
        identity->_objectName.clear();
    }
    return true;
}

Quillet::Ref<Quillet::Object> MoRefStripedHashMap::FindObject(const std::string& id) {
    // Only local keys are searched, since objects bind to local references only.
    const Key key = MakeKey(id, nullptr);
    Stripe& stripe = _stripes[key.hash % kStripeCount];
    Quillet::System::Locker lock(stripe.mutex);
    auto found = stripe.table.find(key);
    if (found == stripe.table.end()) return nullptr;
    // The returned reference is made while the stripe is still locked, so an unbind or sweep can't
    // release the object in between. It is null if the entry has nothing bound.
    return found->second->identity->_object;
}

std::string MoRefStripedHashMap::FindObjectName(const std::string& id) {
    const Key key = MakeKey(id, nullptr);
    Stripe& stripe = _stripes[key.hash % kStripeCount];
    Quillet::System::Locker lock(stripe.mutex);
    auto found = stripe.table.find(key);
    if (found == stripe.table.end() || !found->second->identity->_object) return std::string();
    return found->second->identity->_objectName;
}

// The visitor runs with the stripe locked, so a slow one holds up other threads that need that
// stripe. Stripes are locked one after another, which means this is no snapshot: an object bound
// in a stripe already passed is missed.
void MoRefStripedHashMap::ForEachObject(const std::function<void(Quillet::Object*)>& visitor) {
    for (uint32_t i = 0; i < kStripeCount; ++i) {
        Stripe& stripe = _stripes[i];
        Quillet::System::Locker lock(stripe.mutex);
        for (const auto& [key, entry] : stripe.table) {
            if (entry->identity->_local && entry->identity->_object) {
                visitor(entry->identity->_object.GetPtr());
            }
        }
    }
}

void MoRefStripedHashMap::Start(bool useFakeServerGuid, DelayedScheduler* scheduler) {
    // The exchange lets only the first call through; later calls return and their arguments are
    // ignored.
    if (_started.exchange(true)) return;
    _useFakeServerGuid = useFakeServerGuid;
    _scheduler = scheduler;
    ScheduleSweep();
}

void MoRefStripedHashMap::ScheduleSweep() {
    // Without a scheduler no sweep is ever planned, and unused references stay in the table.
    if (_scheduler) _scheduler->RunAfter(kSweepIntervalUs, [this] { Sweep(); });
}

void MoRefStripedHashMap::Sweep() {
    for (uint32_t i = 0; i < kStripesPerSweep; ++i) {
        // The cursor carries on from one sweep to the next and wraps around. If there were 16
        // stripes and 4 per sweep, a cursor at 0 would take stripes 0 to 3, then 4 to 7, and come
        // back to 0 on the fifth sweep.
        SweepStripe(_cursor.fetch_add(1) % kStripeCount);
    }
    // Each run plans only the next, after its own work is done, so the runs of this chain don't
    // overlap.
    ScheduleSweep();
}

void MoRefStripedHashMap::SweepStripe(uint32_t index) {
    // Entries are destroyed after the stripe is unlocked: releasing a bound
    // object may run code that uses the table.
    std::vector<std::unique_ptr<Stripe::Entry>> doomed;
    {
        Stripe& stripe = _stripes[index % kStripeCount];
        Quillet::System::Locker lock(stripe.mutex);
        for (auto it = stripe.table.begin(); it != stripe.table.end();) {
            Stripe::Entry& entry = *it->second;
            // A count of 1 means only the table holds it, and a new holder
            // would need this lock to find it.
            if (entry.first && entry.first->GetRefCount() == 1) entry.first = nullptr;
            if (entry.further) {
                std::vector<Quillet::Ref<MoRef>>& list = *entry.further;
                size_t live = list.size();
                for (size_t k = 0; k < live;) {
                    if (list[k]->GetRefCount() < 2) {
                        // An unused reference is swapped behind the live part, and k stays because
                        // the element swapped in is still unchecked. Counts 1, 3, 1 become 1, 3
                        // with one dropped, then 3 with two dropped, so live ends at 1.
                        list[k].Swap(list[live - 1]);
                        --live;
                    } else {
                        ++k;
                    }
                }
                list.resize(live);
                // A further reference still in use moves up when the first one is gone. Intern
                // expects a first reference in every entry, and the identity must stay while any
                // reference points at it.
                if (!entry.first && !list.empty()) {
                    entry.first = std::move(list.back());
                    list.pop_back();
                }
                if (list.empty()) entry.further.reset();
            }
            if (!entry.first) {
                // The entry moves to the doomed list before the erase, so the identity whose
                // strings the table key views is still alive while the key is removed.
                doomed.push_back(std::move(it->second));
                it = stripe.table.erase(it);
            } else {
                ++it;
            }
        }
    }
}

// Counts identities, not references: one id used with three types counts once. The stripes are
// locked in turn, so the sum is only approximate while other threads use the table.
size_t MoRefStripedHashMap::GetEntryCount() {
    size_t count = 0;
    for (uint32_t i = 0; i < kStripeCount; ++i) {
        Quillet::System::Locker lock(_stripes[i].mutex);
        count += _stripes[i].table.size();
    }
    return count;
}

bool ReadUseFakeServerGuidSetting(const Quillet::Service::SettingSource* settings) {
    bool value = false;
    // Null settings leave the value at false.
    if (settings) settings->GetBool("ostik/MoRef/useFakeServerGuid", value);
    return value;
}

}  // namespace Ostik
