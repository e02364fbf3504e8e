#pragma once
// The property provider of every server-side managed object: reads its
// properties for clients through the getters under the object's read lock,
// records which of them changed (batched while the object is write-locked),
// and answers the collector's two questions: the current values of a set of
// paths, and what changed in them since a version.

#include <atomic>
#include <cstdint>
#include <map>
#include <string>

#include "quillet/system/LwStats.h"
#include "quillet/system/Object.h"
#include "quillet/system/RWLockNotified.h"
#include "quillet/system/Ref.h"
#include "bindings/pravl/pravl.query.h"
#include "ostik/propertyCollector/propertyJournal/PropertyJournal.h"
#include "ostik/propertyCollector/propertyProvider/PropertyPath.h"
#include "ostik/typeSystem/ManagedObject.h"

namespace Quillet {
class Session;
}

namespace Ostik {

class ManagedMethod;
class ManagedProperty;
class MethodFault;
class Version;

using ObjectContent = Core::PropertyCollector_::ObjectContent;
using PropertyChange = Core::PropertyCollector_::Change;
using MissingProperty = Core::PropertyCollector_::MissingProperty;

class PropertyProvider : public virtual Quillet::Object {
public:
    virtual void AddListener(ChangeListener* listener, const PropertyPathSet& paths) = 0;
    virtual void RemoveListener(ChangeListener* listener) = 0;
    // The current values of paths; propSet and missingSet are always present.
    virtual void RetrieveContents(const PropertyPathSet& paths, Any* ignored, bool hasSession,
                                  Quillet::Session* session, bool accessMode,
                                  Quillet::Ref<ObjectContent>& out) = 0;
    // The changes of the watched paths since version, and the version to keep;
    // the out arrays are left alone when nothing changed.
    virtual int64_t GetChanges(int64_t version, const PropertyPathSet& watched, bool nestedWatchedPaths,
                               bool includeSubPaths, Quillet::Ref<DataArray<PropertyChange>>& changes,
                               Quillet::Ref<DataArray<MissingProperty>>& missing) = 0;
    virtual bool MayHaveChangedSince(int64_t version, const PropertyPathSet& watched) = 0;
    // One path, subject to the access checks and result filters; faults are thrown.
    virtual bool ReadProperty(const std::string& path, bool hasSession, Quillet::Session* session,
                              bool accessMode, Quillet::Ref<Any>& out) = 0;
    // One top-level property, locked and timed.
    virtual void FetchProperty(const ManagedProperty& property, Quillet::Ref<Any>& out) = 0;
    virtual void PublishStats(Quillet::PerfCounter::LwStatsBuilder& builder) = 0;

protected:
    ~PropertyProvider() = default;
};

// One property read as the serving side sees it.
struct PropertyAccessRequest {
    MoRef* target = nullptr;
    ManagedObject* object = nullptr;
    ManagedMethod* method = nullptr;  // the property's getter
    Quillet::Session* session = nullptr;  // explicit session, when given
    bool hasSession = false;
    int32_t accessMode = 0;  // 0 none, 1 contents, 2 a direct read
};

// The serving side's access checks and result filters for property reads;
// the process's adapter server installs it. Without one every read is
// permitted and values pass unchanged.
class PropertyAccessPolicy : public virtual Quillet::Object {
public:
    // Null when permitted, else the fault the checks delivered.
    virtual Quillet::Ref<MethodFault> CheckAccess(const PropertyAccessRequest& request) = 0;
    virtual void FilterResult(const PropertyAccessRequest& request, Quillet::Ref<Any>& value) = 0;
    // The API version of the calling thread's current call, or null.
    virtual const Version* GetCallerVersion() = 0;

protected:
    ~PropertyAccessPolicy() = default;
};

void SetPropertyAccessPolicy(PropertyAccessPolicy* policy);
Quillet::Ref<PropertyAccessPolicy> GetPropertyAccessPolicy();

// Reads "quillet/extendedPropStats" once per process.
void LoadExtendedPropStatsSetting();

class PropertyProviderMixin : public PropertyProvider,
                              public virtual ManagedObject,
                              public virtual Quillet::System::RWLockableNotifiedObject {
public:
    // caching sets both cacheValues and prefetchOnBatchEnd.
    PropertyProviderMixin(const std::string& id, bool caching);
    PropertyProviderMixin(const PropertyProviderMixin&) = delete;
    PropertyProviderMixin& operator=(const PropertyProviderMixin&) = delete;
    virtual ~PropertyProviderMixin();

    void AddListener(ChangeListener* listener, const PropertyPathSet& paths) override;
    void RemoveListener(ChangeListener* listener) override;
    void RetrieveContents(const PropertyPathSet& paths, Any* ignored, bool hasSession,
                          Quillet::Session* session, bool accessMode,
                          Quillet::Ref<ObjectContent>& out) override;
    int64_t GetChanges(int64_t version, const PropertyPathSet& watched, bool nestedWatchedPaths,
                       bool includeSubPaths, Quillet::Ref<DataArray<PropertyChange>>& changes,
                       Quillet::Ref<DataArray<MissingProperty>>& missing) override;
    bool MayHaveChangedSince(int64_t version, const PropertyPathSet& watched) override;
    bool ReadProperty(const std::string& path, bool hasSession, Quillet::Session* session, bool accessMode,
                      Quillet::Ref<Any>& out) override;
    void FetchProperty(const ManagedProperty& property, Quillet::Ref<Any>& out) override;
    void PublishStats(Quillet::PerfCounter::LwStatsBuilder& builder) override;

    MoRef* GetMoRef() const override;
    void NotifyDestroyed() override;
    // The end of a write batch: records the pending changes together.
    virtual void FetchPendingProperties();
    void ChangeNotification() override { FetchPendingProperties(); }

    // Records one change: into the pending batch while the calling thread
    // holds the object's lock exclusively, else at once.
    virtual void RecordOp(PropertyJournal::Op op, const std::string& path);

    static void RecordAssign(PropertyProviderMixin& object, const PropertyPathBuilder& path) {
        object.RecordOp(PropertyJournal::ASSIGN, path.Text());
    }
    static void RecordAdd(PropertyProviderMixin& object, const PropertyPathBuilder& path) {
        object.RecordOp(PropertyJournal::ADD, path.Text());
    }
    static void RecordRemove(PropertyProviderMixin& object, const PropertyPathBuilder& path) {
        object.RecordOp(PropertyJournal::REMOVE, path.Text());
    }

    const std::string& GetMoId() const { return _id; }
    PropertyJournal* GetJournal();
    // For tests of the pending batch.
    const PropertyJournal::ChangeMap& GetPendingChanges() const { return _pending; }

    struct Record;

private:
    class ReadScope;

    const ManagedObjectType* ManagedType() const;
    void MergePending(PropertyJournal::Op op, const std::string& path);
    void FetchRecords(std::vector<Record>& records, StoredValueList& fetched);
    void CheckAccess(std::vector<Record>& records, bool hasSession, Quillet::Session* session,
                     int32_t accessMode);
    void InvokeGetter(const ManagedProperty& property, Quillet::Ref<Any>& out);

    PropertyJournal::ChangeMap _pending;
    std::string _id;
    mutable std::atomic<MoRef*> _moRef{nullptr};
    std::atomic<PropertyJournal*> _journal{nullptr};
    bool _cacheValues;
    bool _prefetchOnBatchEnd;
};

}  // namespace Ostik
