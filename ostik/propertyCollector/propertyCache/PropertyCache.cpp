/*
 * Keeps values by object identifier and top-level property name, and brings them up to date from
 * batches of changes. A change that names a whole property is diffed against the old value and
 * then replaces it; one with a longer path is walked into the cached value and edited there.
 * Changes that fail for want of an element are tried once more after the rest of their object's
 * list. One mutex guards objects, callbacks and the conversion mode, and callbacks run while it is
 * held. The caller's change lists are rewritten along the way, so they hold what a further
 * consumer still has to apply.
 */
#include "ostik/propertyCollector/propertyCache/PropertyCache.h"

#include <algorithm>
#include <deque>

#include "ostik/propertyCollector/propertyProvider/PropertyPath.h"
#include "ostik/soap/TextDump.h"
#include "ostik/typeSystem/Equality.h"
#include "ostik/typeSystem/Field.h"
#include "ostik/typeSystem/LinkResolver.h"
#include "ostik/typeSystem/MoRef.h"
#include "ostik/typeSystem/PropertyPathText.h"
#include "ostik/typeSystem/Type.h"
#include "ostik/typeSystem/ValueHelpers.h"
#include "quillet/system/Exception.h"
#include "quillet/system/Logger.h"

namespace Ostik {

namespace Level = Quillet::Service::Level;
using Quillet::Ref;
using Op = Core::PropertyCollector_::Change_::Op;
using Kind = Core::PropertyCollector_::ObjectUpdate_::Kind;

namespace {

Quillet::Service::Logger* CacheLogger() {
    // The static is set up once, on first use, and later calls share the same logger.
    static Quillet::Service::Logger* const logger = [] {
        Quillet::Service::Logger* made = nullptr;
        Quillet::Service::MakeModuleLogger(made, "PropertyCache");
        return made;
    }();
    return logger;
}

std::string Text(const Any* value) {
    std::string out;
    PrintToString(out, value, 0);
    return out;
}

const char* OpName(Op op) {
    // The names stand in the order of the enum's values, since the value is the index; a value
    // past the fourth gives "unknown" instead of a read beyond the table.
    static const char* const names[] = {"add", "remove", "assign", "indirectRemove"};
    const auto index = static_cast<size_t>(op);
    return index < 4 ? names[index] : "unknown";
}

const char* TypeNameOf(const Any* value) { return value ? value->GetType()->GetName().c_str() : "(null)"; }

// A dot or a bracket means that the path goes below the top-level property: "config" is whole,
// "config.name" and "disk[3]" are partial.
bool IsPartial(const std::string& name) { return name.find_first_of("[.") != std::string::npos; }

void EraseAt(DataArray<CacheChange>* changes, size_t index) {
    changes->elements.erase(changes->elements.begin() + static_cast<std::ptrdiff_t>(index));
}

// Broken keys and links of a cached value are the remote side's business:
// an unresolved link leads nowhere, and the walk refuses the path.
class TolerantLinkErrors final : public LinkErrorHandler {
public:
    void UnsetKey(DataObject*, const DataField&, DataObject*) override {}
    void EmptyKey(DataObject*, const DataField&, DataObject*) override {}
    void DuplicateKey(DataObject*, const std::string&, const DataField&, DataObject*) override {}
    void EmptyLink(DataObject*, const DataField*, int32_t) override {}
    void UnresolvedLink(DataObject*, const std::string&, int32_t) override {}
    void TypeMismatch(DataObject*, const Type*, DataObject*) override {}
};

// Walks the change's path inside the cached top-level value and changes it
// in place; false with the error text when an element is not there. Below a
// link property the walk goes on in the object the link names.
class ValueWalk {
public:
    // The path, the flag and the error text are held by reference, so the change and the caller's
    // variables must outlive the walk.
    ValueWalk(Any* value, CacheChange* change, bool& changed, std::string& error)
        : _change(change), _path(change->name), _changed(changed), _error(error), _top(value), _cur(value) {}

    bool Run() {
        const Type* type = _cur ? _cur->GetType() : nullptr;
        size_t position = 0;
        for (;;) {
            // The first element names the cached property itself, so the walk starts at the
            // second: for "config.disk[3]" it steps to "disk" and then to "[3]". A path that ends
            // too early, or a value that is null with path still to go, is an invalid property.
            position = PathNextElement(_path, position);
            if (position == kPathEnd || !_cur) RaiseInvalidProperty(_path);
            // Looking one element ahead tells the step whether to descend or to carry out the
            // change.
            _last = PathNextElement(_path, position) == kPathEnd;
            bool done = false;
            // The step is chosen by the declared type. Both kinds of step move type and _cur on
            // together, and set done once the outcome is final.
            const bool ok = type->GetKind() == TypeKind::Array ? ArrayStep(type, position, done)
                                                               : ObjectStep(type, position, done);
            if (done) return ok;
        }
    }

private:
    bool Fail(std::string text) {
        _error = std::move(text);
        return false;
    }

    // The object a link's key names in the top-level value, or null.
    Ref<Any> FollowLink() {
        auto* key = CheckedCast<Primitive<std::string>>(_cur.GetPtr());
        // Keys are resolved against the whole top-level value and not the object that holds the
        // link, since the target may sit in another branch of it.
        auto* scope = CheckedCast<DataObject>(_top.GetPtr());
        TolerantLinkErrors errors;
        Ref<LinkResolver> resolver;
        CreateLinkResolver(scope, &errors, resolver);
        return Ref<Any>(resolver->Resolve(key->GetValue()));
    }

    bool ObjectStep(const Type*& type, size_t position, bool& done) {
        // A link is followed only when the path goes on below it. A path that ends at the link
        // therefore changes the key, not the object that the key names. The same holds for an
        // array of links, where the step before has left the chosen key in _cur.
        if (_property && _property->IsLink()) _cur = FollowLink();
        auto* object = dynamic_cast<DataObject*>(_cur.GetPtr());
        if (!IsNameElementStart(_path, position) || !object) RaiseInvalidProperty(_path);
        // The property is looked up in the object's actual type, so members that a subtype adds to
        // the declared type are found too.
        const DataProperty* property = object->GetDataType()->FindProperty(PathElementText(_path, position));
        if (!property) RaiseInvalidProperty(_path);
        _property = property;
        if (_last) {
            done = true;
            Any* wanted = _change->val.GetPtr();
            // Success with _changed still false tells the caller that the change is redundant and
            // can leave the list. The op plays no part for a member: the value is compared and set
            // whatever it is.
            if (AreEqualStrict(property->GetValue(object).GetPtr(), wanted)) return true;
            try {
                property->SetValue(object, wanted);
            } catch (const Quillet::TypeMismatchException&) {
                std::string text = "Wrong property type " + std::string(TypeNameOf(wanted)) + " for " + _path + " (" +
                                   property->GetName() + "):\n" + Text(_change);
                QUILLET_LOG(CacheLogger(), Level::Error, "%1", text);
                return Fail(text);
            }
            _changed = true;
            return true;
        }
        type = property->GetType();
        _cur = property->GetValue(object);
        return true;
    }

    // The first match wins; -1 stands for none.
    template <class Pred>
    static long Find(size_t count, Pred pred) {
        for (size_t i = 0; i < count; ++i) {
            if (pred(i)) return static_cast<long>(i);
        }
        return -1;
    }

    bool ArrayStep(const Type*& type, size_t position, bool& done) {
        const Type* element = static_cast<const ArrayType*>(type)->GetElementType();
        // The length follows from the elements, so a change to it is accepted without effect and
        // then dropped from the list as unchanged.
        if (IsNameElementStart(_path, position)) {
            if (PathElementText(_path, position) != "length") RaiseInvalidProperty(_path);
            done = true;
            return true;
        }
        // The number in "[4]" is a key and not a position: it picks the element whose key is 4,
        // wherever that stands. It is turned into text so that one comparison serves both forms of
        // key.
        const bool byKey = IsKeyElementStart(_path, position);
        const std::string key =
            byKey ? PathParseKey(_path, position) : std::to_string(PathParseIndex(_path, position));
        const Op op = _change->op;
        Any* wanted = _change->val.GetPtr();
        switch (element->GetKind()) {
            case TypeKind::DataObject:
            case TypeKind::ManagedObject: {
                auto* array = dynamic_cast<DataArrayBase*>(_cur.GetPtr());
                if (!array) throw Quillet::TypeMismatchException();
                const DataProperty* keyProperty = nullptr;
                if (element->GetKind() == TypeKind::DataObject) {
                    keyProperty = static_cast<const DataObjectType*>(element)->FindProperty("key");
                    // A quoted key needs a "key" property that is a string or a reference, and a
                    // number needs an int one. With no such property the kind stays Any, which
                    // fits neither form, and the path is refused.
                    const TypeKind keyKind = keyProperty ? keyProperty->GetType()->GetKind() : TypeKind::Any;
                    const bool fits = byKey ? keyKind == TypeKind::String || keyKind == TypeKind::ManagedObject
                                            : keyKind == TypeKind::Int;
                    if (!fits) RaiseInvalidProperty(_path);
                } else if (!byKey) {
                    RaiseInvalidProperty(_path);
                }
                // Refusing null here also lets the assignment further down ask for the value's
                // type without a check of its own.
                if (_last && op != Op::remove && !wanted) {
                    const std::string text = "Empty value for element " + key + " of " + _path;
                    QUILLET_LOG(CacheLogger(), Level::Error, "%1", text);
                    done = true;
                    return Fail(text);
                }
                // An add comes before the search, because its element is not expected to be there
                // yet and the search would report it missing.
                if (_last && op == Op::add) {
                    array->Append(wanted);
                    _changed = true;
                    done = true;
                    return true;
                }
                // Elements whose key cannot be read are passed over. A miss is reported as a
                // failure and not thrown, so that a later change in the list can still add the
                // element.
                const long found = Find(array->GetLength(), [&](size_t i) {
                    std::string elementKey;
                    ArrayKeyKind kind;
                    return GetArrayElementKey(array->GetAt(i), element, keyProperty, elementKey, kind) &&
                           elementKey == key;
                });
                if (found < 0) {
                    done = true;
                    if (element->GetKind() == TypeKind::ManagedObject) return Fail("Moref " + key + " not found");
                    return Fail(byKey ? "No data object found for key " + key : "No data object found for " + key);
                }
                if (!_last) {
                    _cur = array->GetAt(static_cast<size_t>(found));
                    type = element;
                    return true;
                }
                done = true;
                auto& slot = array->elements[static_cast<size_t>(found)];
                if (op == Op::remove) {
                    array->elements.erase(array->elements.begin() + found);
                    _changed = true;
                    return true;
                }
                // The slot takes a value of any type, so the check has to be made here. A fault is
                // let through because it may stand in for an element that could not be read.
                if (element->GetKind() == TypeKind::DataObject && wanted->GetType()->GetKind() != TypeKind::DataObject &&
                    wanted->GetType()->GetKind() != TypeKind::Fault) {
                    const std::string text = "Object must be either a data object or a fault, but it is " +
                                             std::to_string(static_cast<int>(wanted->GetType()->GetKind()));
                    QUILLET_LOG(CacheLogger(), Level::Error, "%1", text);
                    return Fail(text);
                }
                if (!AreEqualStrict(slot.GetPtr(), wanted)) {
                    slot = wanted;
                    _changed = true;
                }
                return true;
            }
            case TypeKind::String:
                if (!byKey) RaiseInvalidProperty(_path);
                return PlainStep<std::string>(type, element, key, done, "No string found for key ");
            case TypeKind::Int:
                if (byKey) RaiseInvalidProperty(_path);
                return PlainStep<int32_t>(type, element, std::stoi(key), done, "No int found for ");
            // Arrays of other element types have no keys to address their elements by.
            default:
                RaiseInvalidProperty(_path);
        }
    }

    // Strings and ints are their own keys: "[7]" on an int array finds the element whose value is
    // 7. The value to add comes from the change, not from the path.
    template <class T>
    bool PlainStep(const Type*& type, const Type* element, const T& key, bool& done, const char* missing) {
        auto* array = dynamic_cast<Array<T>*>(_cur.GetPtr());
        if (!array) throw Quillet::TypeMismatchException();
        if (_last && _change->op == Op::add) {
            auto* value = dynamic_cast<Primitive<T>*>(_change->val.GetPtr());
            if (!value) throw Quillet::TypeMismatchException();
            array->elements.push_back(value->GetValue());
            _changed = true;
            done = true;
            return true;
        }
        auto it = std::find(array->elements.begin(), array->elements.end(), key);
        if (it == array->elements.end()) {
            done = true;
            if constexpr (std::is_same_v<T, std::string>) {
                return Fail(missing + key);
            } else {
                return Fail(missing + std::to_string(key));
            }
        }
        if (_last) {
            array->elements.erase(it);
            _changed = true;
            done = true;
            return true;
        }
        // The element is boxed so that the walk can go on from it: in an array of links it is the
        // key that the next object step follows.
        _cur = Primitive<T>::Create(*it);
        type = element;
        return true;
    }

    CacheChange* _change;
    const std::string& _path;
    bool& _changed;
    std::string& _error;
    Ref<Any> _top;
    Ref<Any> _cur;
    const DataProperty* _property = nullptr;  // the last property stepped into
    bool _last = false;
};

}  // namespace

void CreatePropertyCache(bool coarseConversion, Ref<PropertyCache>& out) {
    out = new PropertyCacheImpl(coarseConversion);
}

PropertyCacheImpl::PropertyCacheImpl(bool coarseConversion)
    : _coarseConversion(coarseConversion), _mutex(std::make_unique<std::mutex>()) {
    _objects.max_load_factor(1.0f);
}

PropertyCacheImpl::~PropertyCacheImpl() = default;

// A callback hears of values applied from now on; those already cached are not replayed to it.
void PropertyCacheImpl::AddCallback(PropertyCacheCallback callback) {
    std::lock_guard<std::mutex> lock(*_mutex);
    _callbacks.push_back(std::move(callback));
}

// The caller holds the lock, which is not recursive, so a callback must not call the cache. It
// must also accept null, as a whole change may carry no value.
void PropertyCacheImpl::Notify(Any* value) {
    for (auto& callback : _callbacks) callback(value);
}

void PropertyCacheImpl::Get(const std::string& id, const std::string& name, Ref<Any>& out) {
    std::lock_guard<std::mutex> lock(*_mutex);
    // Cleared first, so that an unknown object, an unknown property and a property cached as null
    // all look the same to the caller.
    out = nullptr;
    auto object = _objects.find(id);
    if (object == _objects.end()) {
        QUILLET_LOG(CacheLogger(), Level::Trivia, "Failed to find moid: %1", id);
        return;
    }
    auto property = object->second._properties.find(name);
    if (property == object->second._properties.end()) {
        QUILLET_LOG(CacheLogger(), Level::Trivia, "Failed to find property: %1.%2", id, name);
        return;
    }
    if (!property->second) return;
    // Later partial changes edit the cached value in place; the clone keeps them away from the
    // caller, and the caller's edits away from the cache.
    out = property->second->Clone();
    if (!out) QUILLET_LOG(CacheLogger(), Level::Trivia, "Failed to clone property: %1.%2", id, name);
}

bool PropertyCacheImpl::Read(const std::string& id, const std::string& name,
                             const std::function<void(const Any&)>& read) {
    std::lock_guard<std::mutex> lock(*_mutex);
    auto object = _objects.find(id);
    if (object == _objects.end()) return false;
    auto property = object->second._properties.find(name);
    if (property == object->second._properties.end() || !property->second) return false;
    // The lock is held until read returns, so a slow one holds up updates and other readers.
    read(*property->second);
    return true;
}

void PropertyCacheImpl::ApplyUpdates(Ref<DataArray<CacheObjectUpdate>>& updates) {
    std::lock_guard<std::mutex> lock(*_mutex);
    if (!updates) return;
    // An exception from here ends the batch: the updates after it and the removals below are then
    // not carried out.
    for (size_t i = 0; i < updates->GetLength(); ++i) {
        CacheObjectUpdate* update = updates->Get(i);
        if (update && update->kind != Kind::leave) ApplyObjectUpdate(update);
    }
    // Removals wait for the first pass: an enter and a leave of one object in
    // one batch leave it unknown.
    for (size_t i = 0; i < updates->GetLength(); ++i) {
        CacheObjectUpdate* update = updates->Get(i);
        if (!update || update->kind != Kind::leave) continue;
        const std::string& id = update->obj->GetId();
        _objects.erase(id);
        QUILLET_LOG(CacheLogger(), Level::Trivia, "Removed %1", id);
    }
}

void PropertyCacheImpl::ApplyObjectUpdate(CacheObjectUpdate* update) {
    const std::string& id = update->obj->GetId();
    // An object not seen before gets an entry here, whatever kind of update names it, as long as
    // it is not a leave.
    auto [slot, made] = _objects.try_emplace(id);
    ObjectEntry& entry = slot->second;
    if (made) {
        entry.id = id;
        entry._properties.max_load_factor(1.0f);
    }
    std::deque<Ref<CacheChange>> retry;
    DataArray<CacheChange>* changes = update->GetChangeSet();
    // The list shrinks and grows during the walk, so each branch sets j itself; after an erase it
    // stays, because the next change has moved into its place.
    for (size_t j = 0; j < changes->GetLength();) {
        // The reference keeps the change alive after it is erased from the list.
        Ref<CacheChange> c(changes->Get(j));
        const std::string& name = c->name;
        if (!IsPartial(name)) {
            j = ApplyWholeChange(entry, update, changes, j, c.GetPtr());
            continue;
        }
        // One partial change turns the mode on for all objects of this cache, and nothing here
        // turns it off again.
        if (!_coarseConversion) {
            QUILLET_LOG(CacheLogger(), Level::Trivia, "Enabling coarse conversion algorithm (%1:%2)", id, name);
            _coarseConversion = true;
        }
        const Outcome outcome = ApplyPartialChange(entry, update, c.GetPtr());
        if (!outcome.ok) {
            // An earlier change may need a later one (a member assigned before
            // its element is added).
            QUILLET_LOG(CacheLogger(), Level::Trivia, "Failed update for %1:%2, deferring.  Error: %3", id, name,
                        outcome.error);
            // The change also stays in the list at its place, so only the cache sees it applied
            // late.
            retry.push_back(c);
            ++j;
        } else if (!outcome.changed) {
            QUILLET_LOG(CacheLogger(), Level::Trivia, "Partial property %1:%2 unchanged, ignoring", id, name);
            EraseAt(changes, j);
        } else {
            ++j;
        }
    }
    // Each deferred change gets one more try, in the original order. Given an assign to
    // disk["a"].size followed by an add of disk["a"], the assign fails at first, the add goes in,
    // and the assign then finds its element.
    for (; !retry.empty(); retry.pop_front()) {
        CacheChange* c = retry.front().GetPtr();
        const Outcome outcome = ApplyPartialChange(entry, update, c);
        if (!outcome.ok) {
            QUILLET_LOG(CacheLogger(), Level::Error, "Failed to apply partial update on %1:\n%2\nerror: %3", id,
                        Text(c), outcome.error);
            // The cached value no longer matches the remote one: forget it
            // rather than answer it.
            entry._properties.erase(PathThrough(c->name, 0));
            continue;
        }
        if (!outcome.changed) {
            QUILLET_LOG(CacheLogger(), Level::Trivia, "Retried property %1:%2 unchanged, ignoring", id, c->name);
            auto& elements = changes->elements;
            // Found by identity, since no index was kept and earlier removals may have moved it;
            // an equal change elsewhere in the list stays.
            elements.erase(std::remove_if(elements.begin(), elements.end(),
                                          [c](const Ref<Any>& e) { return e.GetPtr() == c; }),
                           elements.end());
        }
    }
}

size_t PropertyCacheImpl::ApplyWholeChange(ObjectEntry& entry, CacheObjectUpdate* update,
                                           DataArray<CacheChange>* changes, size_t j, CacheChange* c) {
    const std::string& id = entry.id;
    Ref<CacheChange> held(c);
    // Callbacks hear of the value before the comparison, and so even when it turns out to be
    // unchanged.
    Notify(c->val.GetPtr());
    const ManagedObjectType* managed = update->obj->GetManagedType();
    const ManagedProperty* property = managed ? managed->FindProperty(c->name) : nullptr;
    // A property not seen before is entered as null here, and the new value is then compared with
    // that.
    Ref<Any>& old = entry._properties[c->name];
    PropertyDiffSet diffs;
    try {
        DiffValues(old.GetPtr(), c->val.GetPtr(), c->name, 0, diffs);
    } catch (const Quillet::TypeMismatchException&) {
        QUILLET_LOG(CacheLogger(), Level::Error, "Failed to diff %1:%2, had %3, got %4", id, c->name,
                    TypeNameOf(old.GetPtr()), TypeNameOf(c->val.GetPtr()));
        // Values that cannot be compared count as changed, so the new one is still stored.
        diffs.changed.push_back(c->name);
    }
    size_t next = j + 1;
    // A single difference at the property itself would only be replaced by the same change again.
    const bool wholeOnly =
        diffs.added.empty() && diffs.removed.empty() && diffs.changed.size() == 1 &&
        ComparePropertyPaths(diffs.changed[0], c->name) == 0;
    if (diffs.IsEmpty()) {
        QUILLET_LOG(CacheLogger(), Level::Trivia, "Property %1:%2 unchanged, ignoring", id, c->name);
        EraseAt(changes, j);
        return j;
    }
    // Without the property's description the finer paths could not be resolved in the new value,
    // so the change then stays whole.
    if (!wholeOnly && _coarseConversion && property) {
        QUILLET_LOG(CacheLogger(), Level::Trivia, "Replacing change %1:%2 with:", id, c->name);
        const std::vector<std::string>* lists[] = {&diffs.added, &diffs.removed, &diffs.changed};
        const Op ops[] = {Op::add, Op::remove, Op::assign};
        size_t inserted = 0;
        bool whole = false;
        for (int list = 0; list < 3 && !whole; ++list) {
            for (const std::string& path : *lists[list]) {
                Ref<Any> value;
                // A removed path has no counterpart in the new value, so its change goes out with
                // a null value.
                if (ops[list] != Op::remove &&
                    !ResolvePathValue(c->val.GetPtr(), property, path, nullptr, value)) {
                    QUILLET_LOG(CacheLogger(), Level::Warning, "Failed to find path %1 (%2) in %3:%4:\n%5", path, list,
                                id, c->name, Text(c->val.GetPtr()));
                    QUILLET_LOG(CacheLogger(), Level::Warning, "Sending full property update.");
                    auto& elements = changes->elements;
                    // Takes back the finer changes inserted so far, which moves the original to j
                    // again. With j = 2 and two inserted, entries 2 and 3 go and the walk resumes
                    // at 3.
                    elements.erase(elements.begin() + static_cast<std::ptrdiff_t>(j),
                                   elements.begin() + static_cast<std::ptrdiff_t>(j + inserted));
                    whole = true;
                    break;
                }
                Ref<CacheChange> finer(new CacheChange());
                finer->name = path;
                finer->op = ops[list];
                finer->val = value;
                // Finer changes go in front of the original, in the order added, removed, changed.
                // With j = 2 and three of them they fill 2 to 4 and the original moves to 5.
                changes->elements.insert(changes->elements.begin() + static_cast<std::ptrdiff_t>(j + inserted),
                                         Ref<Any>(finer.GetPtr()));
                ++inserted;
                QUILLET_LOG(CacheLogger(), Level::Trivia, "%1", Text(finer.GetPtr()));
            }
        }
        if (!whole) {
            EraseAt(changes, j + inserted);
            // The walk resumes behind the finer changes. The new value already contains them, so
            // applying them as partial changes would repeat them.
            next = j + inserted;
        }
    }
    // The cache shares this value with the change instead of copying it, so a later partial edit
    // shows in both.
    old = c->val;
    QUILLET_LOG(CacheLogger(), Level::Trivia, "Updated whole property %1:%2 (%3):\n%4", id, c->name, OpName(c->op),
                Text(old.GetPtr()));
    return next;
}

PropertyCacheImpl::Outcome PropertyCacheImpl::ApplyPartialChange(ObjectEntry& entry, CacheObjectUpdate* update,
                                                                 CacheChange* c) {
    Outcome outcome;
    const std::string top = PathThrough(c->name, 0);
    auto cached = entry._properties.find(top);
    // A partial change needs a value to work on. Its absence is a plain failure, so a whole change
    // later in the same list can still supply one.
    if (cached == entry._properties.end() || !cached->second) {
        outcome.ok = false;
        outcome.error = "Failed to apply partial update for property " + top +
                        (cached == entry._properties.end() ? ": no original value in cache"
                                                           : ": original value in cache is empty");
        QUILLET_LOG(CacheLogger(), Level::Error, "%1", outcome.error);
        return outcome;
    }
    // Success without a change makes the caller drop it from the list.
    if (c->op == Op::indirectRemove) {
        QUILLET_LOG(CacheLogger(), Level::Trivia, "Ignoring indirectRemove for %1:%2", entry.id, c->name);
        return outcome;
    }
    std::string error;
    try {
        outcome.ok = ValueWalk(cached->second.GetPtr(), c, outcome.changed, error).Run();
    } catch (const Core::InvalidProperty::Exception&) {
        const ManagedObjectType* managed = update->obj->GetManagedType();
        QUILLET_LOG(CacheLogger(), Level::Error, "Update referred to unknown property: %1:%2.%3",
                    managed ? managed->GetName() : std::string(), entry.id, c->name);
        throw;
    }
    if (!outcome.ok) {
        outcome.error = "Failed to apply property path update: " + error;
        return outcome;
    }
    // Callbacks get the whole top-level value, for "config.name" that of "config", even if the
    // change left it as it was.
    Notify(cached->second.GetPtr());
    QUILLET_LOG(CacheLogger(), Level::Trivia, "Applied partial update to property %1:%2 (%3):\n%4", entry.id, c->name,
                OpName(c->op), Text(cached->second.GetPtr()));
    return outcome;
}

}  // namespace Ostik
