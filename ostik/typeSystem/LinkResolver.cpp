/*
 * Builds an index from key to object over a data-object tree and answers link lookups from it. The
 * constructor walks the tree once through Visit, which passes each value of a linkable property to
 * Index and then descends into it. Resolve and ResolveArray only read that index, while
 * AddLinkable and RemoveLinkable change it without walking the tree again. Problems go to the
 * handler together with the scope. The panic handler logs them and throws, so with it the first
 * problem ends the work, even inside the constructor; a handler that returns lets the resolver go
 * on.
 */
#include "ostik/typeSystem/LinkResolver.h"

#include "quillet/system/Logger.h"
#include "ostik/typeSystem/Field.h"
#include "ostik/typeSystem/Type.h"
#include "ostik/typeSystem/ValueHelpers.h"

namespace Ostik {

namespace {

// Gives a printable name for a null value or a value without a type too, so that building an error
// message can't itself fail on them.
std::string TypeNameOf(const Any* value) {
    const Type* type = value ? value->GetType() : nullptr;
    return type ? type->GetName() : std::string("(null)");
}

std::string NameOf(const Type* type) { return type ? type->GetName() : std::string("(null)"); }

// The two lines of the panic handler, then the end of the caller's work.
[[noreturn]] void Fail(const std::string& first, const std::string& message) {
    // Both texts go to the default logger before the throw, and only the second becomes the
    // exception's message. The first, often a large dump, is found in the log alone.
    Quillet::Service::Logger* root = Quillet::Service::GetDefaultLogger();
    Quillet::Service::Log(root, Quillet::Service::Level::Panic, first);
    Quillet::Service::Log(root, Quillet::Service::Level::Panic, message);
    throw LinkResolutionException(message);
}

[[noreturn]] void FailInScope(DataObject* scope, const std::string& message) {
    Fail("Link resolution scope:\n" + FormatAnyArg(scope), message);
}

// Whether a property of the field's type holds counted values.
bool HoldsValues(const DataField& field) {
    // A link property holds the key of an object, not the object, so the walk must not descend
    // into it.
    if (field.IsLink()) return false;
    switch (field.GetType()->GetKind()) {
        case TypeKind::Any:
        case TypeKind::DataObject:
        case TypeKind::Fault:
        case TypeKind::Array:
            return true;
        default:
            return false;
    }
}

DataProperty* KeyPropertyOf(DataObject* object) {
    DataProperty* key = object->GetDataType()->FindProperty("key");
    // The property is looked up by its name on the object's own data type, so linkable types need
    // no common base class for their keys.
    if (!key) {
        throw Quillet::InvalidArgumentException("Linkable " + TypeNameOf(object) +
                                                " has no key property");
    }
    return key;
}

}  // namespace

// --- Panic handler --------------------------------------------------------

void PanicLinkErrorHandler::UnsetKey(DataObject* scope, const DataField& field,
                                     DataObject* linkable) {
    FailInScope(scope, "Unset key in linkable " + TypeNameOf(linkable) + " referenced by field " +
                           field.GetName() + " (wsdl name " + field.GetWireName() + ")");
}

void PanicLinkErrorHandler::EmptyKey(DataObject* scope, const DataField& field,
                                     DataObject* linkable) {
    FailInScope(scope, "Empty key in linkable " + TypeNameOf(linkable) + " referenced by field " +
                           field.GetName() + " (wsdl name " + field.GetWireName() + ")");
}

void PanicLinkErrorHandler::DuplicateKey(DataObject* scope, const std::string& key,
                                         const DataField& field, DataObject* linkable) {
    FailInScope(scope, "Duplicate key '" + key + "' in linkable " + TypeNameOf(linkable) +
                           " referenced by field " + field.GetName() + " (wsdl name " +
                           field.GetWireName() + ")");
}

// The text depends on which arguments are known. Without a field, index -1 gives "Empty link" and
// index 2 gives "Empty link at 2"; with a field named disk, index 2 gives "Empty link in field
// disk[2]" followed by the wire name and type.
void PanicLinkErrorHandler::EmptyLink(DataObject* scope, const DataField* field, int32_t index) {
    std::string message;
    if (!field) {
        message = index < 0 ? "Empty link" : "Empty link at " + std::to_string(index);
    } else if (index < 0) {
        message = "Empty link in field " + field->GetName() + " (wsdl name " +
                  field->GetWireName() + ", data type " + NameOf(field->GetDeclaredType()) + ")";
    } else {
        message = "Empty link in field " + field->GetName() + "[" + std::to_string(index) +
                  "] (wsdl name " + field->GetWireName() + ", data type " +
                  NameOf(field->GetDeclaredType()) + ")";
    }
    FailInScope(scope, message);
}

void PanicLinkErrorHandler::UnresolvedLink(DataObject* scope, const std::string& key,
                                           int32_t index) {
    FailInScope(scope, index < 0 ? "Unable to resolve link '" + key + "'"
                                 : "Unable to resolve link '" + key + "' at array index " +
                                       std::to_string(index));
}

void PanicLinkErrorHandler::TypeMismatch(DataObject* scope, const Type* expected,
                                         DataObject* linkable) {
    // This case has two dumps, so the scope is logged here and Fail adds the linkable and the
    // message: three log entries in the order scope, linkable, message.
    Quillet::Service::Logger* root = Quillet::Service::GetDefaultLogger();
    Quillet::Service::Log(root, Quillet::Service::Level::Panic,
                          "Link resolution scope:\n" + FormatAnyArg(scope));
    Fail("Linkable:\n" + FormatAnyArg(linkable), "Type mis-match when resolving link. Expected " +
                                                    NameOf(expected) + " found " +
                                                    TypeNameOf(linkable));
}

// --- Resolver -------------------------------------------------------------

LinkResolverImpl::LinkResolverImpl(DataObject* scope, LinkErrorHandler* handler)
    : _scope(scope), _handler(handler) {
    _linkables.max_load_factor(1.0f);
    // A null scope leaves the index empty; objects can still be entered through AddLinkable. The
    // walk may call the handler, so the handler must be ready before the resolver is constructed.
    if (scope) Visit(scope);
}

// Recurses depth first in property order. No record of visited objects is kept, so the values must
// form a tree: a cycle would never end, and an object reached twice through linkable properties is
// reported as a duplicate key.
void LinkResolverImpl::Visit(DataObject* object) {
    for (DataProperty* property : object->GetDataType()->GetPropertyList()) {
        if (!HoldsValues(*property)) continue;
        auto* value = static_cast<Any*>(property->GetAddress(object));
        if (!value) continue;
        if (auto* array = dynamic_cast<DataArrayBase*>(value)) {
            for (const Quillet::Ref<Any>& e : array->elements) {
                // Null elements are skipped without a report, as are null property values above.
                if (!e) continue;
                // The linkable flag belongs to the array property and so applies to each element.
                // An element is indexed before its children, so an outer object wins over a nested
                // one with the same key.
                if (property->IsLinkable()) Index(*property, e.GetPtr());
                if (auto* child = dynamic_cast<DataObject*>(e.GetPtr())) Visit(child);
            }
            continue;
        }
        if (property->IsLinkable()) Index(*property, value);
        if (auto* child = dynamic_cast<DataObject*>(value)) Visit(child);
    }
}

// Reports an unset key and an empty key separately, and in both cases leaves the object out of the
// index if the handler returns.
void LinkResolverImpl::Index(const DataField& field, Any* value) {
    auto* object = CheckedCast<DataObject>(value);
    DataProperty* keyProperty = KeyPropertyOf(object);
    if (!keyProperty->IsSet(object)) {
        _handler->UnsetKey(_scope.GetPtr(), field, object);
        return;
    }
    // The key is copied into the index. Changing the object's key property later doesn't move its
    // entry, so remove the object before the change and add it again afterwards.
    const std::string key = keyProperty->GetString(object);
    if (key.empty()) {
        _handler->EmptyKey(_scope.GetPtr(), field, object);
        return;
    }
    // emplace doesn't overwrite. If two objects have the key "d1", the first one visited stays and
    // the second is only reported.
    auto [it, inserted] = _linkables.emplace(key, object);
    if (!inserted) _handler->DuplicateKey(_scope.GetPtr(), key, field, object);
}

void LinkResolverImpl::AddLinkable(DataObject* object) {
    _linkables.emplace(KeyPropertyOf(object)->GetString(object), object);
}

void LinkResolverImpl::RemoveLinkable(DataObject* object) {
    const std::string key = KeyPropertyOf(object)->GetString(object);
    // Removal goes by key alone and doesn't compare objects: whichever object is indexed under the
    // key is dropped.
    if (_linkables.erase(key) == 0) {
        throw Quillet::InvalidArgumentException("No linkable of key '" + key + "'");
    }
}

DataObject* LinkResolverImpl::Resolve(const std::string& key) {
    // No field or index is known here, hence null and -1. If the handler returns, the empty key
    // still goes through the lookup below.
    if (key.empty()) _handler->EmptyLink(_scope.GetPtr(), nullptr, -1);
    auto it = _linkables.find(key);
    // The plain pointer is kept alive by the index entry, so a caller that needs it after the
    // entry or the resolver is gone must hold its own reference.
    if (it != _linkables.end()) return it->second.GetPtr();
    _handler->UnresolvedLink(_scope.GetPtr(), key, -1);
    return nullptr;
}

void LinkResolverImpl::ResolveArray(const Array<std::string>* keys,
                                    std::vector<Quillet::Ref<DataObject>>& out) {
    // Cleared before the null check, so null keys give an empty result and not the caller's old
    // contents.
    out.clear();
    if (!keys) return;
    out.reserve(keys->elements.size());
    for (size_t i = 0; i < keys->elements.size(); ++i) {
        DataObject* found = Resolve(keys->elements[i]);
        if (!found) {
            // Resolve has already reported this key with index -1; this second report adds the
            // position. A handler that throws on the first report never gets here.
            _handler->UnresolvedLink(_scope.GetPtr(), keys->elements[i], static_cast<int32_t>(i));
        }
        // Null is stored too, which keeps out[i] matched to keys[i]: if only the second of three
        // keys fails, the result is object, null, object.
        out.emplace_back(found);
    }
}

// The index is left unnamed because the handler's TypeMismatch takes none.
void LinkResolverImpl::ReportTypeMismatch(const Type* expected, DataObject* object, int32_t) {
    _handler->TypeMismatch(_scope.GetPtr(), expected, object);
}

void CreateLinkResolver(DataObject* scope, LinkErrorHandler* handler,
                        Quillet::Ref<LinkResolver>& out) {
    out = new LinkResolverImpl(scope, handler);
}

}  // namespace Ostik
