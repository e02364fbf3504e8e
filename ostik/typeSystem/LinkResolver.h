#pragma once
// Link resolution: some properties of a data-object tree hold the key of an
// object (a link) that sits in a linkable property elsewhere in the same
// tree. A resolver indexes every object of a linkable property by its "key"
// property and turns keys back into objects. Broken keys and links go to the
// caller's error handler, which decides what they mean; the resolver itself
// goes on (an unresolved key gives null, the first of a duplicated key stays).
// One thread uses a resolver at a time.

#include <cstdint>
#include <string>
#include <unordered_map>
#include <vector>

#include "quillet/system/Exception.h"
#include "quillet/system/Object.h"
#include "quillet/system/Ref.h"
#include "ostik/typeSystem/Values.h"

namespace Ostik {

class DataField;

class LinkErrorHandler {
public:
    virtual void UnsetKey(DataObject* scope, const DataField& field, DataObject* linkable) = 0;
    virtual void EmptyKey(DataObject* scope, const DataField& field, DataObject* linkable) = 0;
    virtual void DuplicateKey(DataObject* scope, const std::string& key, const DataField& field,
                              DataObject* linkable) = 0;
    // field may be null, index -1 when there is none.
    virtual void EmptyLink(DataObject* scope, const DataField* field, int32_t index) = 0;
    virtual void UnresolvedLink(DataObject* scope, const std::string& key, int32_t index) = 0;
    virtual void TypeMismatch(DataObject* scope, const Type* expected, DataObject* linkable) = 0;

protected:
    ~LinkErrorHandler() = default;
};

// Raised by the panic handler after its messages; ends the caller's work on
// the tree.
QUILLET_DECLARE_EXCEPTION(LinkResolutionException, Quillet::Exception, "Link resolution failed");

// Writes "Link resolution scope:\n<scope>" and the operation's message at the
// panic level of the default logger, then raises LinkResolutionException with
// that message. It has no state.
class PanicLinkErrorHandler : public LinkErrorHandler {
public:
    void UnsetKey(DataObject* scope, const DataField& field, DataObject* linkable) override;
    void EmptyKey(DataObject* scope, const DataField& field, DataObject* linkable) override;
    void DuplicateKey(DataObject* scope, const std::string& key, const DataField& field,
                      DataObject* linkable) override;
    void EmptyLink(DataObject* scope, const DataField* field, int32_t index) override;
    void UnresolvedLink(DataObject* scope, const std::string& key, int32_t index) override;
    void TypeMismatch(DataObject* scope, const Type* expected, DataObject* linkable) override;
};

class LinkResolver : public virtual Quillet::Object {
public:
    // Enters the object under its key; a key already indexed changes nothing.
    virtual void AddLinkable(DataObject* object) = 0;
    // Removes the object's key; a key that is not indexed raises
    // InvalidArgumentException.
    virtual void RemoveLinkable(DataObject* object) = 0;
    virtual DataObject* Resolve(const std::string& key) = 0;
    // One entry per key in key order, null where a key does not resolve;
    // null keys count as none.
    virtual void ResolveArray(const Array<std::string>* keys,
                              std::vector<Quillet::Ref<DataObject>>& out) = 0;
    virtual void ReportTypeMismatch(const Type* expected, DataObject* object, int32_t index) = 0;

protected:
    ~LinkResolver() = default;
};

class LinkResolverImpl : public LinkResolver, public Quillet::ObjectImpl {
public:
    // Indexes the tree below scope. The handler is not owned: it must outlive
    // the resolver. A linkable object whose type has no "key" property
    // raises InvalidArgumentException.
    LinkResolverImpl(DataObject* scope, LinkErrorHandler* handler);

    void AddLinkable(DataObject* object) override;
    void RemoveLinkable(DataObject* object) override;
    DataObject* Resolve(const std::string& key) override;
    void ResolveArray(const Array<std::string>* keys,
                      std::vector<Quillet::Ref<DataObject>>& out) override;
    void ReportTypeMismatch(const Type* expected, DataObject* object, int32_t index) override;

    size_t GetLinkableCount() const { return _linkables.size(); }

private:
    void Visit(DataObject* object);
    void Index(const DataField& field, Any* value);

    Quillet::Ref<DataObject> _scope;
    LinkErrorHandler* _handler;
    std::unordered_map<std::string, Quillet::Ref<DataObject>> _linkables;
};

void CreateLinkResolver(DataObject* scope, LinkErrorHandler* handler,
                        Quillet::Ref<LinkResolver>& out);

}  // namespace Ostik
