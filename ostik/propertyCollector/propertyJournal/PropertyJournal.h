#pragma once
// The property journal of one managed object: per path, which kinds of
// change happened at which version; the change listeners to tell; the answer
// to "what changed since version v" for a set of watched paths; and the last
// fetched value of each top-level property.

#include <cstdint>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "quillet/system/LwStats.h"
#include "quillet/system/Object.h"
#include "quillet/system/Ref.h"
#include "ostik/propertyCollector/propertyProvider/PropertyPath.h"

namespace Ostik {

class Any;
class ManagedProperty;
class MoRef;

// What a journal notifies (the collector's filters).
class ChangeListener : public virtual Quillet::Object {
public:
    // Called with the journal's mutex held: note the change, do not read the
    // journal from here.
    virtual void NotifyChange(MoRef* object, bool destroyed) = 0;
    virtual void NotifyMultiChange(const std::vector<Quillet::Ref<MoRef>>& objects) = 0;

protected:
    ~ChangeListener() = default;
};

struct StoredValue {
    Quillet::Ref<Any> value;  // the fault object when isFault
    bool isFault = false;
    bool valid = false;
};

// (property index, value) pairs.
using StoredValueList = std::vector<std::pair<int32_t, StoredValue>>;

struct PropertyJournalSettings {
    int64_t journalMaxChange = 8192;
    int64_t journalNumPruneThreshold = 1024;
    int64_t journalChangeEntryLimit = 15;

    // Read once from "propertyCollector/journal*" and kept.
    static const PropertyJournalSettings& Get();
};

class PropertyJournal : public Quillet::PerfCounter::LwStatsProvider, public virtual Quillet::Object {
public:
    enum Op : int32_t {
        DERIVED_CHANGE = -1,
        ADD = 0,
        REMOVE = 1,
        ASSIGN = 2,
        INDIRECT_CHANGE = 3,
        CHILD = 4,
        EMPTY = 5,
    };
    static const char* OpName(Op op);
    static bool IsReal(Op op) { return static_cast<uint32_t>(op) <= ASSIGN; }
    // current (EMPTY or real) followed by the real op next; EMPTY when they cancel.
    static Op FoldOps(Op current, Op next);

    using ChangeMap = std::map<std::string, Op, PropertyPathLess>;

    virtual void PublishStats(Quillet::PerfCounter::LwStatsBuilder& builder) = 0;
    // Registers the listener with a copy of paths, or replaces its paths.
    virtual void AddListener(ChangeListener* listener, const PropertyPathSet& paths) = 0;
    virtual void RemoveListener(ChangeListener* listener) = 0;
    virtual void NotifyDestroyed() = 0;
    virtual void RecordAndNotifyChange(const std::string& path, Op op) = 0;
    virtual void RecordOp(Op op, const PropertyPathBuilder& path) = 0;
    virtual void RecordInvalidate() = 0;
    virtual void RecordBatch(const ChangeMap& changes, const StoredValueList& values) = 0;
    virtual void GetStoredValues(const PropertyPathSet& paths, StoredValueList& out) = 0;
    virtual StoredValue GetStoredValue(const ManagedProperty& property) = 0;
    virtual void SetStoredValue(const ManagedProperty& property, const StoredValue& value) = 0;
    virtual void UpdateStoredValues(const StoredValueList& values) = 0;
    virtual int64_t GetChanges(int64_t version, const PropertyPathSet& paths, bool includeSubPaths,
                               ChangeMap& out, StoredValueList& values) = 0;
    virtual bool MayHaveChangedSince(int64_t version, const PropertyPathSet& paths) = 0;
    virtual int64_t GetVersion() = 0;
    virtual MoRef* GetMoRef() const = 0;

    void GetStats(Quillet::PerfCounter::LwStatsBuilder& builder) override { PublishStats(builder); }

protected:
    virtual ~PropertyJournal() = default;
};

// A journal for the object; settings default to the process-wide ones. The
// caller keeps moRef alive for the journal's life.
Quillet::Ref<PropertyJournal> CreatePropertyJournal(MoRef* moRef,
                                                    const PropertyJournalSettings* settings = nullptr);

// The object's type is a subtype of zund.TaskManager or zund.Task.
bool IsTaskObject(const MoRef* moRef);

}  // namespace Ostik
