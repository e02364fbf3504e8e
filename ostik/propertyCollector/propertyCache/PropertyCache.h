#pragma once
// The agent's copy of property values of objects on a remote management
// service: every batch of object updates that the remote collector reports
// is applied to it, and single values are read back. Applying a batch also
// normalises its change lists in place: changes that change nothing go, and
// in coarse-conversion mode a whole-property change is replaced by the finer
// changes that turn the old value into the new one.

#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>

#include "bindings/pravl/pravl.query.h"
#include "quillet/system/Object.h"
#include "quillet/system/Ref.h"

namespace Ostik {

using CacheObjectUpdate = Core::PropertyCollector_::ObjectUpdate;
using CacheChange = Core::PropertyCollector_::Change;
using PropertyCacheCallback = std::function<void(Any*)>;

class PropertyCache : public virtual Quillet::Object {
public:
    // Throws InvalidProperty or TypeMismatchException for updates that do not
    // fit the cached values; what was applied before stays.
    virtual void ApplyUpdates(Quillet::Ref<DataArray<CacheObjectUpdate>>& updates) = 0;
    // A clone of the cached value, or nothing.
    virtual void Get(const std::string& id, const std::string& name, Quillet::Ref<Any>& out) = 0;
    // Calls read with the cached value itself, under the cache's lock, and
    // returns true; false, read not called, when there is none. For a caller
    // that only looks at a few fields of a large value, which Get would
    // clone whole. read must not call into the cache nor keep the value.
    virtual bool Read(const std::string& id, const std::string& name,
                      const std::function<void(const Any&)>& read) = 0;
    // Called with every value applied, under the cache's lock.
    virtual void AddCallback(PropertyCacheCallback callback) = 0;

protected:
    ~PropertyCache() = default;
};

void CreatePropertyCache(bool coarseConversion, Quillet::Ref<PropertyCache>& out);

class PropertyCacheImpl : public PropertyCache, public Quillet::ObjectImpl {
public:
    explicit PropertyCacheImpl(bool coarseConversion);
    ~PropertyCacheImpl() override;

    void ApplyUpdates(Quillet::Ref<DataArray<CacheObjectUpdate>>& updates) override;
    void Get(const std::string& id, const std::string& name, Quillet::Ref<Any>& out) override;
    bool Read(const std::string& id, const std::string& name,
              const std::function<void(const Any&)>& read) override;
    void AddCallback(PropertyCacheCallback callback) override;

    struct ObjectEntry {
        std::string id;
        std::unordered_map<std::string, Quillet::Ref<Any>> _properties;
    };

private:
    struct Outcome {
        bool ok = true;
        bool changed = false;
        std::string error;
    };

    void ApplyObjectUpdate(CacheObjectUpdate* update);
    // Where the walk over the change list goes on.
    size_t ApplyWholeChange(ObjectEntry& entry, CacheObjectUpdate* update, DataArray<CacheChange>* changes,
                            size_t j, CacheChange* c);
    Outcome ApplyPartialChange(ObjectEntry& entry, CacheObjectUpdate* update, CacheChange* c);
    void Notify(Any* value);

    std::unordered_map<std::string, ObjectEntry> _objects;
    bool _coarseConversion;
    std::list<PropertyCacheCallback> _callbacks;
    std::unique_ptr<std::mutex> _mutex;
};

}  // namespace Ostik
