// The handlers of values with child elements or a type only xsi:type tells:
// data objects, Any values and localized faults.

#include "ostik/soap/parse/ContextHandlers.h"
#include "ostik/typeSystem/Field.h"
#include "ostik/typeSystem/Type.h"
#include "ostik/typeSystem/ValueHelpers.h"
#include "ostik/typeSystem/versions/Version.h"
#include "quillet/system/Exception.h"
#include "quillet/system/Format.h"

namespace Ostik::Soap::Parse {

using Quillet::FormatString;

namespace {

// Cuts the prefix off at the last colon: "xsd:string" gives "string", and a name without a colon
// comes back whole. The prefix itself is dropped unchecked. The result is a view into name, so it
// is valid only as long as the caller's text.
std::string_view LocalPart(std::string_view name) {
    const size_t colon = name.rfind(':');
    return colon == std::string_view::npos ? name : name.substr(colon + 1);
}

// A property that may be absent: an optional one, or an array (an empty
// array is written as no element at all).
bool MayBeAbsent(const DataProperty* property) {
    return property->IsOptional() || property->IsArray();
}

}  // namespace

// --- DataObjectContextHandler -------------------------------------------------------

DataObjectContextHandler::DataObjectContextHandler(const Version* version,
                                                   const Type* staticType, bool array,
                                                   MissingProperties* missing,
                                                   const ServerGuidDefaults* guids)
    : TypedContextHandler(version, staticType, array, missing, guids),
      _staticDataType(AsDataObjectType(staticType)),
      _currentType(_staticDataType) {
    // In array mode this one handler reads the items one after another and gathers them here. The
    // array is made from the declared type, even where single items turn out to be of a subtype.
    if (array) {
        Quillet::Ref<Any> made = _staticDataType->CreateArray();
        _arrayValue = CheckedCast<DataArrayBase>(made.GetPtr());
    }
}

// Release takes nested handlers apart in a loop. Plain member destruction would recurse once per
// nesting level, so a deeply nested document could use up the stack.
DataObjectContextHandler::~DataObjectContextHandler() {
    Release(_child);
}

// Gives up the open child so that Release can destroy this handler without descending into it. The
// pointer may be null, since Release skips empty entries.
void DataObjectContextHandler::TakeChildren(
    std::vector<std::unique_ptr<TypedContextHandler>>& out) {
    out.push_back(std::move(_child));
}

// Has to run before StartContext, which creates the object from _currentType. The declared type is
// accepted by its own wire name without a lookup; another type must be a data object or fault type
// derived from the declared one. On failure _currentType keeps its value.
bool DataObjectContextHandler::SetXsiType(std::string_view text, std::string& error) {
    const std::string_view local = LocalPart(text);
    if (local == _staticDataType->GetWireName()) {
        _currentType = _staticDataType;
        return true;
    }
    const Type* type;
    try {
        // An unknown name comes back as null with a message already added, while the catch below
        // deals with other exceptions from the lookup. Null then falls through to the last message
        // of this method, so an unknown name adds two messages to error.
        type = FindDynamicType(_version, local, error);
    } catch (const Quillet::Exception&) {
        error += FormatString("\nUnable to find specified dynamic type %1", text);
        return false;
    }
    if (type &&
        (type->GetKind() == TypeKind::DataObject || type->GetKind() == TypeKind::Fault)) {
        const DataObjectType* dataType = AsDataObjectType(type);
        // The object ends up in a property or an array of the declared type, so a type outside
        // that family has to be turned down before an instance is created.
        if (!dataType->IsSubtypeOf(_staticDataType)) {
            error += FormatString("\nSpecified dynamic type %1 is not a %2.", text,
                                  _staticDataType->GetWireName());
            return false;
        }
        _currentType = dataType;
        return true;
    }
    error += FormatString("\nSpecified dynamic type %1 is not a DataObject type.", text);
    return false;
}

bool DataObjectContextHandler::StartContext(std::string&) {
    // In array mode this runs once per item, so matching has to begin again at the first property.
    _index = 0;
    _object = _currentType->CreateInstance();
    // The item enters the array before its properties are read. EndContext does not append it
    // again; the children that follow fill the object already listed here.
    if (_array) _arrayValue->Append(_object.GetPtr());
    return true;
}

// Judges the properties from _index up to, but not including, end, which the document has passed
// over. With all false it stops at the first error. Example: with a required, b optional, c
// required and _index 0, a first tag c gives end 2; b is let through, and a is an error if the
// version knows it.
bool DataObjectContextHandler::CheckSkipped(size_t end, bool all, std::string& error) {
    const auto& properties = _currentType->GetPropertyList();
    bool ok = true;
    for (size_t i = _index; i < end; ++i) {
        const DataProperty* property = properties[i];
        if (MayBeAbsent(property)) continue;
        if (property->IsVisibleIn(_version)) {
            error += FormatString(
                "\nRequired property %1 is missing from data object of type %2",
                property->GetName(), _currentType->GetWireName());
            ok = false;
            if (!all) return false;
            continue;
        }
        // A required property the document's version does not know.
        if (_missing) _missing->push_back(MissingProperty{property, _object});
    }
    return ok;
}

// Matches child elements to the property list in order. _index is the first property not yet
// finished, and the search only moves forward, so a tag for an earlier property is refused. A
// child's value is stored when the next tag arrives or in EndContext, not when its element closes,
// because only then is it certain that an array has no more items.
ContextHandler* DataObjectContextHandler::SelectContextHandler(
    std::string_view qualifiedName, std::string_view, std::string_view localName,
    std::string& error) {
    const auto& properties = _currentType->GetPropertyList();
    // While a property's child is open, _index still points at that property. An array that is
    // last in the list can therefore take more items without running into this test.
    if (_index >= properties.size()) {
        error +=
            FormatString("Tag %1 seen with no more properties expected.", qualifiedName);
        return nullptr;
    }
    if (_child) {
        const DataProperty* property = properties[_index];
        if (localName == property->GetName()) {
            if (property->IsArray()) return _child.get();  // the next item
            // A true result means the child held this property's value, so a second tag of the
            // same name is a duplicate. On false the child is dropped and the tag is looked up as
            // a new one.
            if (_child->StoreResult(_object.GetPtr(), property)) {
                error += FormatString("\nSingle property %1 provided multiple times",
                                      property->GetName());
                return nullptr;
            }
        } else if (_child->StoreResult(_object.GetPtr(), property)) {
            // A different tag closes the property. With an array at _index 2, the first tag of
            // another name stores the gathered items and moves _index to 3, where the search below
            // starts.
            ++_index;
        }
        _child.reset();
    }
    // This tag is accepted beside the property list only while _index is 0. Its child sits in the
    // same slot as a property's child, but opening it does not move _index.
    if (_index == 0 && localName == "dynamicType") {
        _child = std::make_unique<IgnoredDataContextHandler>();
        return _child.get();
    }
    size_t i = _index;
    while (i < properties.size() && properties[i]->GetName() != localName) ++i;
    // Comes before the test for an unknown tag. A tag that matches nothing counts as passing over
    // all remaining properties, so if one of them is required the error names that property and
    // not the tag.
    if (!CheckSkipped(i, false, error)) return nullptr;
    if (i == properties.size()) {
        error += FormatString("\nUnexpected element tag \"%1\" seen", qualifiedName);
        return nullptr;
    }
    // Every property before this one is done.
    _index = i;
    const DataProperty* property = properties[i];
    // Nested handlers get the same _missing and _guids pointers, so gaps found at any depth land
    // in one list and references at any depth see the same defaults. The result is null for a type
    // without a handler, such as an array of arrays.
    _child.reset(
        CreateContextHandler(_version, property->GetType(), false, _missing, _guids));
    if (!_child) {
        error += FormatString("\nNo handler found to parse field %1 of type %2, kind %3",
                              property->GetName(), property->GetType()->GetWireName(),
                              static_cast<uint32_t>(property->GetType()->GetKind()));
        return nullptr;
    }
    return _child.get();
}

bool DataObjectContextHandler::EndContext(std::string& error) {
    const auto& properties = _currentType->GetPropertyList();
    if (_child) {
        // The last child has no following tag to close it, so its value is stored here, before the
        // check for missing properties. Otherwise a required last property would be reported as
        // missing.
        if (_child->StoreResult(_object.GetPtr(), properties[_index])) ++_index;
        _child.reset();
    }
    // Every missing required property is reported, not only the first.
    const bool ok = CheckSkipped(properties.size(), true, error);
    _index = properties.size();
    if (_array) {
        // The next item may come without xsi:type and then has to start from the declared type,
        // not from the subtype of the item before it. The finished object stays in _arrayValue.
        _object = nullptr;
        _currentType = _staticDataType;
    }
    return ok;
}

void DataObjectContextHandler::AbortContext(std::string& error) {
    // An open child means the failure came while a property was being read, so that property is
    // named first and the object's type after it.
    if (_child) {
        const auto& properties = _currentType->GetPropertyList();
        if (_index < properties.size()) {
            const DataProperty* property = properties[_index];
            error +=
                FormatString("\nwhile parsing property \"%1\" of static type %2\n",
                             property->GetName(), property->GetType()->GetWireName());
        }
    }
    error += FormatString("\nwhile parsing serialized DataObject of type %1",
                          _currentType->GetName());
}

void DataObjectContextHandler::GetResult(Quillet::Ref<Any>& out) {
    if (_array) {
        out = _arrayValue.GetPtr();
    } else {
        out = _object.GetPtr();
    }
}

// The true result tells the parent handler that the property now has its value; the parent uses it
// to advance its position or to detect a duplicate.
bool DataObjectContextHandler::StoreResult(DataObject* object,
                                           const DataProperty* field) {
    Quillet::Ref<Any> value;
    GetResult(value);
    field->SetValue(object, value.GetPtr());
    return true;
}

// --- AnyContextHandler ----------------------------------------------------------------

AnyContextHandler::AnyContextHandler(const Version* version, const Type* staticType,
                                     bool array, MissingProperties* missing,
                                     const ServerGuidDefaults* guids)
    : TypedContextHandler(version, staticType, array, missing, guids) {
    // The items are held as Any because each one may name a different type.
    if (array) _values = DataArray<Any>::CreateEmpty();
}

AnyContextHandler::~AnyContextHandler() {
    Release(_delegate);
}

void AnyContextHandler::TakeChildren(
    std::vector<std::unique_ptr<TypedContextHandler>>& out) {
    out.push_back(std::move(_delegate));
}

// Only records the type; ResolveDelegate decides whether it counts. It has to run before
// SetAttribute and StartContext, since the first of these creates the delegate and a type set
// later would not change it.
bool AnyContextHandler::SetXsiType(std::string_view text, std::string& error) {
    const std::string_view local = LocalPart(text);
    if (local == _staticType->GetWireName()) {
        _xsiType = _staticType;
        return true;
    }
    _xsiType = FindDynamicType(_version, local, error);
    return _xsiType != nullptr;
}

// Chooses the handler that does the real parsing, at the first moment it is needed. Both
// SetAttribute and StartContext call it because an attribute may arrive first; later calls find
// _delegate set and keep it until EndContext.
bool AnyContextHandler::ResolveDelegate(std::string& error) {
    if (_delegate) return true;
    const TypeKind staticKind = _staticType->GetKind();
    if (staticKind == TypeKind::Any && !_xsiType) {
        error += "\nUnable to determine type of Any";
        return false;
    }
    // A static type that is neither anyType nor a data object (which a
    // subtype may refine) decides by itself.
    _effectiveType = _xsiType ? _xsiType : _staticType;
    // For example, a value declared as int is read as an int even if its xsi:type names long.
    if (staticKind != TypeKind::Any && staticKind != TypeKind::DataObject) {
        _effectiveType = _staticType;
    }
    // CreateContextHandler turns an array type into a handler in array mode, which expects to be
    // started and ended once per item. This flag keeps the events of the enclosing element away
    // from it.
    _arrayDelegate = _effectiveType->GetKind() == TypeKind::Array;
    _delegate.reset(
        CreateContextHandler(_version, _effectiveType, false, _missing, _guids));
    if (!_delegate) {
        error += FormatString("\nNo ContextHandler available for dynamic type %1",
                              _effectiveType->GetWireName());
        return false;
    }
    return true;
}

bool AnyContextHandler::SetAttribute(std::string_view qualifiedName, std::string_view ns,
                                     std::string_view localName, std::string_view value,
                                     std::string& error) {
    if (!ResolveDelegate(error)) return false;
    // For an array the attributes sit on the enclosing element and belong to no item, so they are
    // accepted and dropped.
    if (_arrayDelegate || !_delegate->WantsAttributes()) return true;
    return _delegate->SetAttribute(qualifiedName, ns, localName, value, error);
}

bool AnyContextHandler::StartContext(std::string& error) {
    if (!ResolveDelegate(error)) return false;
    if (_arrayDelegate) return true;
    return _delegate->StartContext(error);
}

ContextHandler* AnyContextHandler::SelectContextHandler(std::string_view qualifiedName,
                                                        std::string_view ns,
                                                        std::string_view localName,
                                                        std::string& error) {
    if (_arrayDelegate) return _delegate.get();  // each child is one item
    return _delegate->SelectContextHandler(qualifiedName, ns, localName, error);
}

bool AnyContextHandler::OnCharacters(const char* text, int length, std::string& error) {
    if (_arrayDelegate) return true;
    return _delegate->OnCharacters(text, length, error);
}

bool AnyContextHandler::EndContext(std::string& error) {
    // An array delegate was not started for this element, so there is nothing to end here; it
    // already holds its items.
    if (!_arrayDelegate && !_delegate->EndContext(error)) return false;
    Quillet::Ref<Any> value;
    // The result has to be taken before the delegate is destroyed below.
    _delegate->GetResult(value);
    if (_array) {
        _values->Append(value.GetPtr());
    } else {
        _value = value;
    }
    // In array mode the next item names its own type, so an int may be followed by a string. A
    // delegate left in place would make ResolveDelegate return early and read the string as an
    // int.
    _delegate.reset();
    _arrayDelegate = false;
    _xsiType = nullptr;
    _effectiveType = nullptr;
    return true;
}

void AnyContextHandler::AbortContext(std::string& error) {
    // Forwards only to a delegate that shares this element. An array delegate was not started by
    // this handler's StartContext, so it gets no abort from here either.
    if (_delegate && !_arrayDelegate) _delegate->AbortContext(error);
    if (_xsiType) {
        error +=
            FormatString("\nerror parsing Any with xsiType %1", _xsiType->GetWireName());
    } else {
        error += "\nerror parsing Any value";
    }
}

void AnyContextHandler::GetResult(Quillet::Ref<Any>& out) {
    if (_array) {
        out = _values.GetPtr();
    } else {
        out = _value;
    }
}

bool AnyContextHandler::StoreResult(DataObject* object, const DataProperty* field) {
    Quillet::Ref<Any> value;
    GetResult(value);
    field->SetValue(object, value.GetPtr());
    return true;
}

// --- FaultContextHandler
// ----------------------------------------------------------------

FaultContextHandler::FaultContextHandler(const Version* version, const Type* staticType,
                                         bool array, MissingProperties* missing,
                                         const ServerGuidDefaults* guids)
    : TypedContextHandler(version, staticType, array, missing, guids) {
    if (array) {
        Quillet::Ref<Any> made = AsDataObjectType(staticType)->CreateArray();
        _arrayValue = CheckedCast<DataArrayBase>(made.GetPtr());
    }
}

FaultContextHandler::~FaultContextHandler() {
    Release(_faultChild);
    Release(_messageChild);
}

// This handler can own two children at once, so both are given up; either may be null.
void FaultContextHandler::TakeChildren(
    std::vector<std::unique_ptr<TypedContextHandler>>& out) {
    out.push_back(std::move(_faultChild));
    out.push_back(std::move(_messageChild));
}

// Accepts the two tags in either order, each at most once per fault. Both children stay alive
// until EndContext joins their results.
ContextHandler* FaultContextHandler::SelectContextHandler(std::string_view qualifiedName,
                                                          std::string_view,
                                                          std::string_view localName,
                                                          std::string& error) {
    if (localName == "fault") {
        if (_faultChild) {
            error += "\nmultiple <fault> tags seen";
            return nullptr;
        }
        // Built directly because CreateContextHandler answers a type of kind Fault with another
        // FaultContextHandler, which would look for a further <fault> tag inside this one. The
        // concrete fault type comes from xsi:type on the <fault> element.
        _faultChild = std::make_unique<DataObjectContextHandler>(
            _version, GetType<MethodFault>(), false, _missing, _guids);
        return _faultChild.get();
    }
    if (localName == "localizedMessage") {
        if (_messageChild) {
            error += "\nmultiple <localizedMessage> tags seen";
            return nullptr;
        }
        _messageChild.reset(CreateContextHandler(_version, GetType<std::string>(), false,
                                                 _missing, _guids));
        return _messageChild.get();
    }
    error += FormatString("\nUnexpected element tag \"%1\" seen", qualifiedName);
    return nullptr;
}

bool FaultContextHandler::EndContext(std::string& error) {
    // The fault is required and the message is optional, so a localizedMessage alone is not
    // enough.
    if (!_faultChild) {
        error += "\nrequired <fault> tag not seen";
        return false;
    }
    Quillet::Ref<Any> value;
    _faultChild->GetResult(value);
    _fault = CheckedCast<MethodFault>(value.GetPtr());
    if (_messageChild) {
        Quillet::Ref<Any> message;
        _messageChild->GetResult(message);
        // The message stands beside <fault> in the document, not inside it, so it is copied into
        // the finished fault object. Without the tag msg keeps the value it had.
        _fault->msg = CheckedCast<Primitive<std::string>>(message.GetPtr())->value;
    }
    if (_array) _arrayValue->Append(_fault.GetPtr());
    // Empty children also restart the duplicate tests, so the next array item may bring its own
    // fault and message.
    _faultChild.reset();
    _messageChild.reset();
    return true;
}

void FaultContextHandler::AbortContext(std::string& error) {
    error += "\nwhile processing MethodFault";
}

void FaultContextHandler::GetResult(Quillet::Ref<Any>& out) {
    if (_array) {
        out = _arrayValue.GetPtr();
    } else {
        out = _fault.GetPtr();
    }
}

bool FaultContextHandler::StoreResult(DataObject* object, const DataProperty* field) {
    Quillet::Ref<Any> value;
    GetResult(value);
    field->SetValue(object, value.GetPtr());
    return true;
}

}  // namespace Ostik::Soap::Parse
