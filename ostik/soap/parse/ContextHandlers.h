#pragma once
// Typed context handlers: the handlers that read one SOAP value element of a
// type the schema declares (or that xsi:type names) into a framework value.
// Leaf handlers collect the element's text and convert it at its end; the
// structured ones (data objects, Any, localized faults, ignored data) choose
// the handlers of their children by the type's schema. In array mode one
// handler reads every consecutive occurrence of an array field's element.

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "ostik/soap/parse/SaxParser.h"
#include "ostik/typeSystem/Fault.h"
#include "ostik/typeSystem/Values.h"
#include "quillet/system/Ref.h"

namespace Ostik {
class DataField;
class DataObjectType;
class DataProperty;
class Type;
class Version;
}  // namespace Ostik

namespace Ostik::Soap::Parse {

// A required property that the document's version does not know, left unset
// in its object for the caller to complete.
struct MissingProperty {
    const DataField* field;
    Quillet::Ref<DataObject> object;
};
using MissingProperties = std::vector<MissingProperty>;

// The server GUID for references that carry none, used when flag is set.
struct ServerGuidDefaults {
    int32_t flag = 0;
    std::string guid;
};

class TypedContextHandler : public ContextHandler {
  public:
    TypedContextHandler(const Version* version, const Type* staticType, bool array,
                        MissingProperties* missing, const ServerGuidDefaults* guids)
        : _version(version),
          _staticType(staticType),
          _array(array),
          _missing(missing),
          _guids(guids) {}

    // The parsed value, or in array mode the array.
    virtual void GetResult(Quillet::Ref<Any>& out) = 0;
    // Sets the value on the object through the property; true when a value was set.
    virtual bool StoreResult(DataObject* object, const DataProperty* field) = 0;

    // A value element has no child elements.
    ContextHandler* SelectContextHandler(std::string_view qualifiedName,
                                         std::string_view ns, std::string_view localName,
                                         std::string& error) override;
    void AbortContext(std::string& error) override;

    const Type* GetStaticType() const { return _staticType; }

    // Moves the handlers this one owns to out, so that a chain of open
    // handlers is released one by one instead of recursively.
    virtual void TakeChildren(std::vector<std::unique_ptr<TypedContextHandler>>& out) {}
    // After its result was taken: back to the state of a new handler, when
    // this handler can read another element; false when it cannot.
    virtual bool Recycle() { return false; }

  protected:
    // Releases the handler and everything below it without recursion.
    static void Release(std::unique_ptr<TypedContextHandler>& handler);

    const Version* _version;
    const Type* _staticType;
    bool _array;
    MissingProperties* _missing;
    const ServerGuidDefaults* _guids;
};

// The handler for a type: an Any handler when forced, the element type's
// handler in array mode for an array type, else by kind. Null when no
// handler reads the kind. The caller owns the result.
TypedContextHandler* CreateContextHandler(const Version* version, const Type* type,
                                          bool forceAny, MissingProperties* missing,
                                          const ServerGuidDefaults* guids);

// The type an xsi:type names: "LocalizedMethodFault" is the fault base,
// "anyURI" the URI type, otherwise the version's lookup by wire name (which
// knows the "ArrayOf" names). Unknown names append a message and give null.
const Type* FindDynamicType(const Version* version, std::string_view wireName,
                            std::string& error);

class DataObjectContextHandler : public TypedContextHandler {
  public:
    DataObjectContextHandler(const Version* version, const Type* staticType, bool array,
                             MissingProperties* missing, const ServerGuidDefaults* guids);
    ~DataObjectContextHandler() override;

    bool WantsXsiType() const override { return true; }
    bool SetXsiType(std::string_view type, std::string& error) override;
    bool StartContext(std::string& error) override;
    ContextHandler* SelectContextHandler(std::string_view qualifiedName,
                                         std::string_view ns, std::string_view localName,
                                         std::string& error) override;
    bool EndContext(std::string& error) override;
    void AbortContext(std::string& error) override;
    void GetResult(Quillet::Ref<Any>& out) override;
    bool StoreResult(DataObject* object, const DataProperty* field) override;
    void TakeChildren(std::vector<std::unique_ptr<TypedContextHandler>>& out) override;

  private:
    // Checks the properties from the index to end, which no element named:
    // a required one the version knows is an error (all: every one is
    // reported), one it does not know goes to the missing list.
    bool CheckSkipped(size_t end, bool all, std::string& error);
    // Releases the child of the property at index, or keeps it for reuse.
    void DisposeChild(size_t index);

    const DataObjectType* _staticDataType;
    const DataObjectType* _currentType;
    Quillet::Ref<DataObject> _object;
    Quillet::Ref<DataArrayBase> _arrayValue;
    std::unique_ptr<TypedContextHandler> _child;
    size_t _index = 0;
    std::vector<std::pair<const DataProperty*, std::unique_ptr<TypedContextHandler>>>
        _spares;
};

class AnyContextHandler : public TypedContextHandler {
  public:
    AnyContextHandler(const Version* version, const Type* staticType, bool array,
                      MissingProperties* missing, const ServerGuidDefaults* guids);
    ~AnyContextHandler() override;

    bool WantsXsiType() const override { return true; }
    bool SetXsiType(std::string_view type, std::string& error) override;
    bool WantsAttributes() const override { return true; }
    bool SetAttribute(std::string_view qualifiedName, std::string_view ns,
                      std::string_view localName, std::string_view value,
                      std::string& error) override;
    bool StartContext(std::string& error) override;
    ContextHandler* SelectContextHandler(std::string_view qualifiedName,
                                         std::string_view ns, std::string_view localName,
                                         std::string& error) override;
    bool OnCharacters(const char* text, int length, std::string& error) override;
    bool EndContext(std::string& error) override;
    void AbortContext(std::string& error) override;
    void GetResult(Quillet::Ref<Any>& out) override;
    bool StoreResult(DataObject* object, const DataProperty* field) override;
    void TakeChildren(std::vector<std::unique_ptr<TypedContextHandler>>& out) override;

  private:
    bool ResolveDelegate(std::string& error);

    bool _arrayDelegate = false;
    Quillet::Ref<Any> _value;
    Quillet::Ref<DataArray<Any>> _values;
    std::unique_ptr<TypedContextHandler> _delegate;
    const Type* _xsiType = nullptr;
    const Type* _effectiveType = nullptr;
};

// A fault in the localized form: a holder with a "fault" child (its
// xsi:type names the concrete fault) and an optional "localizedMessage".
class FaultContextHandler : public TypedContextHandler {
  public:
    FaultContextHandler(const Version* version, const Type* staticType, bool array,
                        MissingProperties* missing, const ServerGuidDefaults* guids);
    ~FaultContextHandler() override;

    bool WantsAttributes() const override { return true; }
    bool SetAttribute(std::string_view, std::string_view, std::string_view,
                      std::string_view, std::string&) override {
        return true;
    }
    ContextHandler* SelectContextHandler(std::string_view qualifiedName,
                                         std::string_view ns, std::string_view localName,
                                         std::string& error) override;
    bool EndContext(std::string& error) override;
    void AbortContext(std::string& error) override;
    void GetResult(Quillet::Ref<Any>& out) override;
    bool StoreResult(DataObject* object, const DataProperty* field) override;
    void TakeChildren(std::vector<std::unique_ptr<TypedContextHandler>>& out) override;

  private:
    Quillet::Ref<MethodFault> _fault;
    Quillet::Ref<DataArrayBase> _arrayValue;
    std::unique_ptr<TypedContextHandler> _faultChild;
    std::unique_ptr<TypedContextHandler> _messageChild;
};

// Skips an element and its text.
class IgnoredDataContextHandler : public TypedContextHandler {
  public:
    IgnoredDataContextHandler()
        : TypedContextHandler(nullptr, nullptr, false, nullptr, nullptr) {}
    bool EndContext(std::string&) override { return true; }
    void AbortContext(std::string&) override {}
    void GetResult(Quillet::Ref<Any>& out) override { out = nullptr; }
    bool StoreResult(DataObject*, const DataProperty*) override { return false; }
};

}  // namespace Ostik::Soap::Parse
