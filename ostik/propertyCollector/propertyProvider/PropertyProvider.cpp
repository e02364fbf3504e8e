#include "ostik/propertyCollector/propertyProvider/PropertyProvider.h"

#include <mutex>
#include <vector>

#include "quillet/main/perfCounter/Accumulator.h"
#include "quillet/main/perfCounter/PublishedAccumulator.h"
#include "quillet/system/Clock.h"
#include "quillet/system/DateTime.h"
#include "quillet/system/Format.h"
#include "quillet/system/Logger.h"
#include "quillet/system/Panic.h"
#include "ostik/propertyCollector/Internal.h"
#include "ostik/typeSystem/Field.h"
#include "ostik/typeSystem/FrameworkFaults.h"
#include "ostik/typeSystem/MoRef.h"
#include "ostik/typeSystem/Type.h"

namespace Ostik {

using namespace Quillet::Service;
using PropertyCollectorInt::ProviderLogger;
using Op = PropertyJournal::Op;

namespace {

std::mutex g_policyMutex;
Quillet::Ref<PropertyAccessPolicy> g_policy;

// 0 not read, 1 false, 2 true.
std::atomic<int> g_extendedStats{0};

int64_t LockWaitThresholdUs() {
    static const int64_t value =
        PropertyCollectorInt::ReadInt64Setting("propertyProvider/lockWaitWarningThresholdUS", 10000000);
    return value;
}

int64_t FetchThresholdUs() {
    static const int64_t value =
        PropertyCollectorInt::ReadInt64Setting("propertyProvider/propFetchWarningThresholdUS", 10000000);
    return value;
}

Quillet::Ref<MethodFault> InvalidPropertyFault(const std::string& path) {
    try {
        RaiseInvalidProperty(path);
    } catch (const MethodFault::Exception& e) {
        return e.fault;
    }
}

}  // namespace

void SetPropertyAccessPolicy(PropertyAccessPolicy* policy) {
    std::lock_guard<std::mutex> hold(g_policyMutex);
    g_policy = policy;
}

Quillet::Ref<PropertyAccessPolicy> GetPropertyAccessPolicy() {
    std::lock_guard<std::mutex> hold(g_policyMutex);
    return g_policy;
}

void LoadExtendedPropStatsSetting() {
    if (g_extendedStats.load() != 0) return;
    const bool on = PropertyCollectorInt::ReadBoolSetting("quillet/extendedPropStats", false);
    g_extendedStats.store(on ? 2 : 1);
}

struct PropertyProviderMixin::Record {
    ManagedProperty* property = nullptr;
    Quillet::Ref<Any> value;
    Quillet::Ref<MethodFault> fault;
    bool done = false;
    std::string path;                                    // a contents read
    std::vector<std::pair<std::string, Op>> changes;     // a change read, in path order
};

// The read lock of a read: taken at once without caching; with caching the
// read first runs without it and restarts under it on the first miss.
class PropertyProviderMixin::ReadScope {
public:
    ReadScope(PropertyProviderMixin& owner, const char* message)
        : _owner(owner), _message(message), _locked(!(owner._cacheValues || owner._prefetchOnBatchEnd)) {
        if (_locked) Take();
    }
    ~ReadScope() { Release(); }

    bool Locked() const { return _locked; }
    void Restart() {
        _locked = true;
        Take();
    }
    void Release() {
        if (!_held) return;
        _held = false;
        static_cast<Quillet::System::RWLockableNotifiedObject&>(_owner).Unlock();
    }

private:
    void Take() {
        const int64_t start = Quillet::System::GetMonotonicTimeUs();
        static_cast<Quillet::System::RWLockableNotifiedObject&>(_owner).LockShared();
        _held = true;
        const int64_t waited = Quillet::System::GetMonotonicTimeUs() - start;
        if (waited > LockWaitThresholdUs()) {
            QUILLET_LOG(ProviderLogger(), Level::Warning, _message, waited,
                        Quillet::System::FormatDuration(waited), _owner.GetMoRef()->ToString());
        }
    }

    PropertyProviderMixin& _owner;
    const char* _message;
    bool _locked;
    bool _held = false;
};

PropertyProviderMixin::PropertyProviderMixin(const std::string& id, bool caching)
    : _id(id), _cacheValues(caching), _prefetchOnBatchEnd(caching) {
    LoadExtendedPropStatsSetting();
}

PropertyProviderMixin::~PropertyProviderMixin() {
    if (PropertyJournal* journal = _journal.load()) journal->DecRef();
    if (MoRef* moRef = _moRef.load()) moRef->DecRef();
}

const ManagedObjectType* PropertyProviderMixin::ManagedType() const {
    return dynamic_cast<const ManagedObjectType*>(GetType());
}

MoRef* PropertyProviderMixin::GetMoRef() const {
    MoRef* current = _moRef.load();
    if (current) return current;
    Quillet::Ref<MoRef> made = MoRef::Create(ManagedType(), _id);
    MoRef* expected = nullptr;
    made->IncRef();
    if (_moRef.compare_exchange_strong(expected, made.GetPtr())) return made.GetPtr();
    made->DecRef();
    return expected;
}

PropertyJournal* PropertyProviderMixin::GetJournal() {
    PropertyJournal* current = _journal.load();
    if (current) return current;
    Quillet::Ref<PropertyJournal> made = CreatePropertyJournal(GetMoRef());
    PropertyJournal* expected = nullptr;
    made->IncRef();
    if (_journal.compare_exchange_strong(expected, made.GetPtr())) return made.GetPtr();
    made->DecRef();
    return expected;
}

void PropertyProviderMixin::AddListener(ChangeListener* listener, const PropertyPathSet& paths) {
    GetJournal()->AddListener(listener, paths);
}

void PropertyProviderMixin::RemoveListener(ChangeListener* listener) { GetJournal()->RemoveListener(listener); }

bool PropertyProviderMixin::MayHaveChangedSince(int64_t version, const PropertyPathSet& watched) {
    return GetJournal()->MayHaveChangedSince(version, watched);
}

void PropertyProviderMixin::PublishStats(Quillet::PerfCounter::LwStatsBuilder& builder) {
    GetJournal()->PublishStats(builder);
}

void PropertyProviderMixin::NotifyDestroyed() {
    if (PropertyJournal* journal = _journal.load()) journal->NotifyDestroyed();
}

void PropertyProviderMixin::InvokeGetter(const ManagedProperty& property, Quillet::Ref<Any>& out) {
    Quillet::Ref<Quillet::PerfCounter::PublishedAccumulator> counter;
    if (g_extendedStats.load() == 2) {
        counter = Quillet::PerfCounter::GetPublishedAccumulator(
            Quillet::PerfCounter::GetPublishedAccumulatorMap(),
            "/PropertyStats/Prop='" + property.GetOwnerType()->GetName() + "." + property.GetName() +
                "'/TotalTime",
            Quillet::PerfCounter::MeterFactory());
    }
    std::vector<Quillet::Ref<Any>> arguments;
    Quillet::Object* self = this;
    const int64_t start = Quillet::System::GetMonotonicTimeUs();
    struct Timing {
        int64_t start;
        const ManagedProperty& property;
        PropertyProviderMixin& owner;
        Quillet::PerfCounter::PublishedAccumulator* counter;
        ~Timing() {
            const int64_t took = Quillet::System::GetMonotonicTimeUs() - start;
            if (counter) counter->Add(took);
            if (took > FetchThresholdUs()) {
                QUILLET_LOG(ProviderLogger(), Level::Warning,
                            "It took %1 microseconds, %2 (hh:mm:ss.us), to get property %3 for %4", took,
                            Quillet::System::FormatDuration(took), property.GetName(), owner.GetMoRef()->ToString());
            }
        }
    } timing{start, property, *this, counter.GetPtr()};
    property.GetGetter()->Invoke(self, arguments, out);
}

void PropertyProviderMixin::FetchProperty(const ManagedProperty& property, Quillet::Ref<Any>& out) {
    ReadScope scope(*this, "Fetching property: took %1 microseconds, %2 (hh:mm:ss.us), to lock %3");
    if (!scope.Locked()) {
        StoredValue stored = GetJournal()->GetStoredValue(property);
        if (stored.valid) {
            if (stored.isFault) {
                if (auto* fault = dynamic_cast<MethodFault*>(stored.value.GetPtr())) fault->Throw();
            }
            out = stored.value;
            return;
        }
        scope.Restart();
    }
    InvokeGetter(property, out);
    if (_cacheValues) GetJournal()->SetStoredValue(property, StoredValue{out, false, true});
}

void PropertyProviderMixin::FetchRecords(std::vector<Record>& records, StoredValueList& fetched) {
    const Record* previous = nullptr;
    for (Record& record : records) {
        if (record.done || !record.property) {
            previous = &record;
            continue;
        }
        if (previous && previous->property == record.property) {
            record.value = previous->value;
            record.fault = previous->fault;
            record.done = true;
            previous = &record;
            continue;
        }
        try {
            InvokeGetter(*record.property, record.value);
        } catch (const Fault::SecurityError::Exception& e) {
            record.fault = e.fault;
        } catch (const MethodFault::Exception& e) {
            QUILLET_LOG(ProviderLogger(), Level::Error, "Unexpected fault reading property: %1, %2: %3",
                        record.property->GetOwnerType()->GetName(), record.property->GetGetter()->GetName(),
                        static_cast<const Quillet::Exception&>(e));
            record.fault = new Fault::SystemError("unexpected error reading property");
        } catch (const Quillet::Exception& e) {
            QUILLET_LOG(ProviderLogger(), Level::Error, "Unexpected exception reading property: %1, %2: %3",
                        record.property->GetOwnerType()->GetName(), record.property->GetGetter()->GetName(), e);
            record.fault = new Fault::SystemError("unexpected error reading property");
        }
        if (record.fault) {
            record.value = nullptr;
            fetched.emplace_back(record.property->GetIndex(),
                                 StoredValue{Quillet::Ref<Any>(record.fault.GetPtr()), true, true});
        } else {
            fetched.emplace_back(record.property->GetIndex(), StoredValue{record.value, false, true});
        }
        record.done = true;
        previous = &record;
    }
}

void PropertyProviderMixin::CheckAccess(std::vector<Record>& records, bool hasSession,
                                        Quillet::Session* session, int32_t accessMode) {
    Quillet::Ref<PropertyAccessPolicy> policy = GetPropertyAccessPolicy();
    if (!policy) return;
    PropertyAccessRequest request;
    request.target = GetMoRef();
    request.object = this;
    request.hasSession = hasSession;
    request.session = hasSession ? session : nullptr;
    request.accessMode = accessMode;
    const Record* previous = nullptr;
    for (Record& record : records) {
        if (previous && previous->property && previous->property == record.property) {
            record.value = previous->value;
            record.fault = previous->fault;
            previous = &record;
            continue;
        }
        previous = &record;
        if (!record.property) continue;
        request.method = record.property->GetGetter();
        try {
            Quillet::Ref<MethodFault> refused = policy->CheckAccess(request);
            if (refused) {
                record.value = nullptr;
                record.fault = refused;
            } else if (!record.fault) {
                policy->FilterResult(request, record.value);
            }
        } catch (const Quillet::Exception& e) {
            QUILLET_LOG(ProviderLogger(), Level::Error,
                        "Unexpected fault validating or filtering property: %1::%2: %3",
                        record.property->GetOwnerType()->GetName(), record.property->GetName(), e);
            record.value = nullptr;
            record.fault = new Fault::SystemError("unexpected error validating or filtering property");
        }
    }
}

namespace {

// Fills a record from a valid stored value; false on a miss.
bool FromStored(const StoredValueList& stored, int32_t index, Quillet::Ref<Any>& value,
                Quillet::Ref<MethodFault>& fault) {
    for (const auto& [i, v] : stored) {
        if (i != index || !v.valid) continue;
        if (v.isFault) {
            fault = dynamic_cast<MethodFault*>(v.value.GetPtr());
        } else {
            value = v.value;
        }
        return true;
    }
    return false;
}

// A record without a property, or with a valid stored value, is done; false
// when a value is missing and the read runs without the lock (it restarts).
bool FillFromStored(PropertyProviderMixin::Record& record, const StoredValueList& stored, bool locked) {
    if (!record.property || FromStored(stored, record.property->GetIndex(), record.value, record.fault)) {
        record.done = true;
        return true;
    }
    return locked;
}

}  // namespace

void PropertyProviderMixin::RetrieveContents(const PropertyPathSet& paths, Any*, bool hasSession,
                                             Quillet::Session* session, bool accessMode,
                                             Quillet::Ref<ObjectContent>& out) {
    PropertyJournal* journal = GetJournal();
    const ManagedObjectType* type = ManagedType();
    std::vector<Record> records;
    {
        ReadScope scope(*this, "_RetrieveContents took %1 microseconds, %2 (hh:mm:ss.us), to lock %3");
        for (;;) {
            records.clear();
            StoredValueList stored;
            if (_cacheValues || _prefetchOnBatchEnd) journal->GetStoredValues(paths, stored);
            bool miss = false;
            for (const std::string& path : paths) {
                Record record;
                record.path = path;
                try {
                    record.property = type ? type->FindProperty(PathElementText(path, 0)) : nullptr;
                } catch (const MethodFault::Exception&) {
                    record.property = nullptr;
                }
                if (!record.property) record.fault = InvalidPropertyFault(path);
                if (!FillFromStored(record, stored, scope.Locked())) {
                    miss = true;
                    break;
                }
                records.push_back(std::move(record));
            }
            if (!miss) break;
            scope.Restart();
        }
        StoredValueList fetched;
        FetchRecords(records, fetched);
        if (_cacheValues && !fetched.empty()) journal->UpdateStoredValues(fetched);
    }
    CheckAccess(records, hasSession, session, accessMode ? 1 : 0);

    Quillet::Ref<ObjectContent> content(new ObjectContent());
    content->obj = GetMoRef();
    DataArray<DynamicProperty>* propSet = content->GetPropSet();
    DataArray<MissingProperty>* missingSet = content->GetMissingSet();
    for (Record& record : records) {
        if (record.fault) {
            auto* missing = new MissingProperty();
            missing->path = record.path;
            missing->fault = record.fault;
            missingSet->Append(missing);
            continue;
        }
        try {
            Quillet::Ref<Any> value;
            if (ResolvePathValue(record.value.GetPtr(), record.property, record.path, nullptr, value) && value) {
                auto* property = new DynamicProperty();
                property->name = record.path;
                property->val = value;
                propSet->Append(property);
            }
        } catch (const Core::InvalidProperty::Exception&) {
            QUILLET_LOG(ProviderLogger(), Level::Warning, "InvalidProperty: %1.%2",
                        record.property->GetOwnerType()->GetName(), record.path);
        }
    }
    out = content;
}

int64_t PropertyProviderMixin::GetChanges(int64_t version, const PropertyPathSet& watched, bool nestedWatchedPaths,
                                          bool includeSubPaths, Quillet::Ref<DataArray<PropertyChange>>& changes,
                                          Quillet::Ref<DataArray<MissingProperty>>& missing) {
    QUILLET_LOG(ProviderLogger(), IsTaskObject(GetMoRef()) ? Level::Verbose : Level::Trivia,
                "[_GetChanges] _GetChanges called on %1 with version %2", _id, version);
    if (watched.empty()) {
        QUILLET_LOG(PropertyCollectorInt::RootLogger(), Level::Error, "_GetChanges received an empty property set");
    }
    PropertyJournal* journal = GetJournal();
    const ManagedObjectType* type = ManagedType();
    if (!_cacheValues && !_prefetchOnBatchEnd && !journal->MayHaveChangedSince(version, watched)) return version;

    std::vector<Record> records;
    int64_t newVersion = version;
    {
        ReadScope scope(*this, "Get properties: took %1 microseconds, %2 (hh:mm:ss.us), to lock %3");
        for (;;) {
            records.clear();
            PropertyJournal::ChangeMap found;
            StoredValueList stored;
            newVersion = journal->GetChanges(version, watched, includeSubPaths, found, stored);
            if (newVersion == version) return version;
            std::map<std::string, size_t> byName;
            for (const auto& [path, op] : found) {
                std::string name = PathElementText(path, 0);
                auto [it, fresh] = byName.emplace(name, records.size());
                if (fresh) {
                    Record record;
                    record.property = type ? type->FindProperty(name) : nullptr;
                    records.push_back(std::move(record));
                }
                records[it->second].changes.emplace_back(path, op);
            }
            bool miss = false;
            for (Record& record : records) {
                if (!FillFromStored(record, stored, scope.Locked())) {
                    miss = true;
                    break;
                }
            }
            if (!miss) break;
            scope.Restart();
        }
        StoredValueList fetched;
        FetchRecords(records, fetched);
        if (_cacheValues && !fetched.empty()) journal->UpdateStoredValues(fetched);
    }
    CheckAccess(records, false, nullptr, 0);

    Quillet::Ref<PropertyAccessPolicy> policy = GetPropertyAccessPolicy();
    const Version* apiVersion = policy ? policy->GetCallerVersion() : nullptr;
    Quillet::Ref<DataArray<PropertyChange>> outChanges(DataArray<PropertyChange>::CreateEmpty());
    Quillet::Ref<DataArray<MissingProperty>> outMissing(DataArray<MissingProperty>::CreateEmpty());
    for (Record& record : records) {
        if (!record.property) continue;
        std::vector<const std::pair<std::string, Op>*> reported;
        if (!nestedWatchedPaths) {
            const std::string* last = nullptr;
            for (const auto& change : record.changes) {
                if (last && IsSameOrSubPath(change.first, *last)) continue;
                reported.push_back(&change);
                last = &change.first;
            }
        } else {
            struct Entry {
                const std::string* watched;
                std::string last;
            };
            std::vector<Entry> stack;
            auto position = watched.lower_bound(record.property->GetName());
            for (const auto& change : record.changes) {
                const std::string& c = change.first;
                while (!stack.empty() && !IsSameOrSubPath(c, *stack.back().watched)) stack.pop_back();
                bool pushed = false;
                for (; position != watched.end(); ++position) {
                    if (IsSameOrSubPath(c, *position)) {
                        stack.push_back({&*position, c});
                        pushed = true;
                    } else if (ComparePropertyPaths(*position, c) >= 0) {
                        break;
                    }
                }
                if (!pushed && !stack.empty()) {
                    if (IsSameOrSubPath(c, stack.back().last)) continue;
                    stack.back().last = c;
                }
                reported.push_back(&change);
            }
        }
        for (const auto* change : reported) {
            const std::string& path = change->first;
            if (record.fault) {
                auto* entry = new MissingProperty();
                entry->path = path;
                entry->fault = record.fault;
                outMissing->Append(entry);
                continue;
            }
            Quillet::Ref<Any> value;
            bool resolved = false;
            try {
                resolved = ResolvePathValue(record.value.GetPtr(), record.property, path, apiVersion, value,
                                            change->second == PropertyJournal::REMOVE);
            } catch (const InvisiblePropertyException&) {
                continue;
            } catch (const Core::InvalidProperty::Exception&) {
                QUILLET_LOG(ProviderLogger(), Level::Error, "InvalidProperty: %1.%2",
                            record.property->GetOwnerType()->GetName(), path);
                continue;
            }
            PropertyChange::Op op;
            switch (change->second) {
                case PropertyJournal::ADD: op = PropertyChange::Op::add; break;
                case PropertyJournal::REMOVE: op = PropertyChange::Op::remove; break;
                case PropertyJournal::ASSIGN: op = PropertyChange::Op::assign; break;
                case PropertyJournal::INDIRECT_CHANGE:
                    op = resolved ? PropertyChange::Op::assign : PropertyChange::Op::indirectRemove;
                    break;
                default:
                    QUILLET_LOG(ProviderLogger(), Level::Error, "Unexpected journal op %1 for %2",
                                PropertyJournal::OpName(change->second), path);
                    continue;
            }
            auto* entry = new PropertyChange();
            entry->name = path;
            entry->op = op;
            if (resolved) entry->val = value;
            outChanges->Append(entry);
        }
    }
    if (outChanges->GetLength() == 0 && outMissing->GetLength() == 0) return version;
    changes = outChanges;
    missing = outMissing;
    return newVersion;
}

bool PropertyProviderMixin::ReadProperty(const std::string& path, bool hasSession, Quillet::Session* session,
                                         bool accessMode, Quillet::Ref<Any>& out) {
    const ManagedObjectType* type = ManagedType();
    ManagedProperty* property =
        path.empty() || !type ? nullptr : type->FindProperty(PathElementText(path, 0));
    if (!property) RaiseInvalidProperty(path);
    Quillet::Ref<Any> value;
    FetchProperty(*property, value);
    if (Quillet::Ref<PropertyAccessPolicy> policy = GetPropertyAccessPolicy()) {
        PropertyAccessRequest request;
        request.target = GetMoRef();
        request.object = this;
        request.method = property->GetGetter();
        request.hasSession = hasSession;
        request.session = hasSession ? session : nullptr;
        request.accessMode = accessMode ? 2 : 0;
        if (Quillet::Ref<MethodFault> refused = policy->CheckAccess(request)) refused->Throw();
        policy->FilterResult(request, value);
    }
    if (PathNextElement(path, 0) != kPathEnd) {
        return ResolvePathValue(value.GetPtr(), property, path, nullptr, out);
    }
    out = value;
    return true;
}

void PropertyProviderMixin::RecordOp(Op op, const std::string& path) {
    auto& lock = static_cast<Quillet::System::RWLockableNotifiedObject&>(*this);
    if (lock.IsLockedExclusive() && lock.AcceptsBatchedNotification()) {
        MergePending(op, path);
        QUILLET_LOG(ProviderLogger(), Level::Verbose, "RecordOp %1: %2, %3. Applied change to temp map.",
                    PropertyJournal::OpName(op), _id, path);
        return;
    }
    GetJournal()->RecordAndNotifyChange(path, op);
    QUILLET_LOG(ProviderLogger(), Level::Verbose, "RecordOp %1: %2, %3. Sent notification immediately.",
                PropertyJournal::OpName(op), _id, path);
}

void PropertyProviderMixin::MergePending(Op op, const std::string& path) {
    for (size_t s = 0, next = PathNextElement(path, 0); next != kPathEnd;
         s = next, next = PathNextElement(path, next)) {
        if (_pending.count(PathThrough(path, s))) return;
    }
    auto it = _pending.find(path);
    if (it == _pending.end()) {
        it = _pending.emplace(path, op).first;
        for (auto sub = std::next(it); sub != _pending.end() && IsSameOrSubPath(sub->first, path);) {
            sub = _pending.erase(sub);
        }
        return;
    }
    const Op folded = PropertyJournal::FoldOps(it->second, op);
    if (folded == PropertyJournal::EMPTY) {
        _pending.erase(it);
    } else {
        it->second = folded;
    }
}

void PropertyProviderMixin::FetchPendingProperties() {
    if (_pending.empty()) return;
    PropertyJournal::ChangeMap batch;
    batch.swap(_pending);
    StoredValueList values;
    if (_prefetchOnBatchEnd) {
        const ManagedObjectType* type = ManagedType();
        const ManagedProperty* previous = nullptr;
        for (const auto& [path, op] : batch) {
            const ManagedProperty* property = type ? type->FindProperty(PathElementText(path, 0)) : nullptr;
            if (!property || property == previous) continue;
            previous = property;
            try {
                Quillet::Ref<Any> value;
                InvokeGetter(*property, value);
                values.emplace_back(property->GetIndex(), StoredValue{value, false, true});
            } catch (const MethodFault::Exception& e) {
                values.emplace_back(property->GetIndex(),
                                    StoredValue{Quillet::Ref<Any>(e.fault.GetPtr()), true, true});
            } catch (const Quillet::Exception& e) {
                const std::string message =
                    Quillet::FormatString("Error fetching property %1.%2", GetMoRef()->ToString(), property->GetName()) +
                    ": " + e.what();
                values.emplace_back(property->GetIndex(),
                                    StoredValue{Quillet::Ref<Any>(new Fault::SystemError(message)), true, true});
                QUILLET_LOG(ProviderLogger(), Level::Error, "%1: %2", message, e);
            } catch (...) {
                Quillet::System::Panic(Quillet::FormatString("Unexpected error fetching property %1.%2",
                                                             GetMoRef()->ToString(), property->GetName()));
            }
        }
    }
    GetJournal()->RecordBatch(batch, values);
}

}  // namespace Ostik
