/*
 * Turns method calls, results and faults into SOAP body elements and reads such elements back into
 * framework values. Writing goes through SerializeField or Serialize with a
 * SoapSerializationVisitor on the caller's writer, between tags that are put by hand; reading goes
 * through DeserializeElement and then a type check. A request travels from SerializeRequest to
 * DeserializeRequest, whose plainForm result must be handed to SerializeResponse so that the
 * answer carries the element name that fits the request. Both readers pass the member
 * _pendingLinks to DeserializeElement. Failures leave as raised faults, so a caller must be ready
 * for exceptions.
 */
#include "ostik/soap/SoapBinding.h"

#include "ostik/soap/SoapDeserializationVisitor.h"
#include "ostik/soap/SoapSerializer.h"
#include "ostik/typeSystem/Fault.h"
#include "ostik/typeSystem/Field.h"
#include "ostik/typeSystem/FrameworkFaults.h"
#include "ostik/typeSystem/ManagedObject.h"
#include "ostik/typeSystem/MoRef.h"
#include "ostik/typeSystem/Type.h"
#include "ostik/typeSystem/ValueHelpers.h"
#include "ostik/typeSystem/Values.h"
#include "ostik/typeSystem/versions/Version.h"
#include "quillet/main/xml/Node.h"
#include "quillet/system/Format.h"
#include "quillet/system/Logger.h"
#include "quillet/system/Writer.h"

namespace Ostik::Soap {
namespace {

using Quillet::Ref;

constexpr std::string_view kTaskSuffix = "_Task";

// The size test comes first because a shorter name would make the unsigned subtraction wrap round,
// and compare would then throw for a position past the end.
bool EndsWithTask(const std::string& name) {
    return name.size() >= kTaskSuffix.size() &&
           name.compare(name.size() - kTaskSuffix.size(), kTaskSuffix.size(),
                        kTaskSuffix) == 0;
}

// The name must already have passed EndsWithTask. "PowerOn_Task" has 12 characters and the suffix
// 5, so the first 7 remain: "PowerOn".
std::string WithoutTask(const std::string& name) {
    return name.substr(0, name.size() - kTaskSuffix.size());
}

void Put(Quillet::Writer* writer, const std::string& text) {
    writer->Write(text.data(), static_cast<int32_t>(text.size()));
}

void Put(Quillet::Writer* writer, const char* text) {
    writer->Write(text, static_cast<int32_t>(std::char_traits<char>::length(text)));
}

// "returnval" with a type chosen per call; every other question goes to the
// method's declared result field, when there is one.
class SoapReturnField : public DataField {
  public:
    // Both pointers are borrowed, so the result field and the type must outlive this object. A
    // null result field is allowed and stands for a method that declares no result.
    SoapReturnField(const DataField* result, const Type* type)
        : _result(result), _type(type) {}

    const Type* GetType() const override { return _type; }
    const std::string& GetName() const override { return Name(); }
    const std::string& GetWireName() const override { return Name(); }
    const std::string& GetPrivilegeId() const override {
        return _result ? _result->GetPrivilegeId() : Empty();
    }
    // Without a declared result the field counts as optional, while the flag questions answer
    // false.
    bool IsOptional() const override { return !_result || _result->IsOptional(); }
    bool IsSimple() const override { return _result && _result->IsSimple(); }
    bool IsReadOnly() const override { return _result && _result->IsReadOnly(); }
    bool IsLink() const override { return _result && _result->IsLink(); }
    const Type* GetDeclaredType() const override { return _type; }
    bool IsLinkable() const override { return _result && _result->IsLinkable(); }
    bool IsArray() const override { return _result && _result->IsArray(); }
    bool HasFlagBit6() const override { return _result && _result->HasFlagBit6(); }
    bool HasFlagBit7() const override { return _result && _result->HasFlagBit7(); }
    bool HasFlagBit8() const override { return _result && _result->HasFlagBit8(); }
    Version* GetVersion() const override {
        return _result ? _result->GetVersion() : nullptr;
    }
    // SerializeField writes only Begin and End for a field the version does not know. A method
    // without a declared result field must therefore answer true here, or its value would be
    // dropped.
    bool IsVisibleIn(const Version* version) const override {
        return !_result || _result->IsVisibleIn(version);
    }
    bool IsSecret() const override { return _result && _result->IsSecret(); }
    bool HasFlagBit10() const override { return _result && _result->HasFlagBit10(); }

  private:
    static const std::string& Name() {
        static const std::string name = "returnval";
        return name;
    }
    // The getters return references, so the empty string has to be a static that outlives the
    // call.
    static const std::string& Empty() {
        static const std::string empty;
        return empty;
    }

    const DataField* _result;
    const Type* _type;
};

// Built on first use and shared from then on. SerializeRequest puts it before the other fields,
// and DeserializeRequest insists on "_this" as the first child.
const DataField& ThisField() {
    static const CustomDataFieldImpl field("_this", GetType<MoRef>(), nullptr);
    return field;
}

const DataField& PropField() {
    static const CustomDataFieldImpl field("prop", GetType<std::string>(), nullptr);
    return field;
}

// Callers rely on this not returning: they go on to use the pointers they have just tested. Since
// it is marked noreturn, coming back from Raise would be undefined behaviour.
[[noreturn]] void ThrowInvalidRequest(const std::string& message) {
    Ref<Fault::InvalidRequest> fault(new Fault::InvalidRequest());
    fault->msg = message;
    fault->Raise();
}

[[noreturn]] void ThrowMethodNotFound(MoRef* target, const std::string& name) {
    Ref<Fault::MethodNotFound> fault(new Fault::MethodNotFound());
    fault->receiver = target;
    fault->method = name;
    fault->Raise();
}

[[noreturn]] void ThrowInvalidResponse() {
    Ref<Fault::SystemError> fault(new Fault::SystemError("Invalid response"));
    fault->Raise();
}

// Stands in for an element that is absent. An absent array becomes an empty array object, so the
// receiver can loop over it without a null test; other kinds become null.
Ref<Any> EmptyValueOf(const Type* type) {
    if (type->GetKind() == TypeKind::Array)
        return static_cast<const ArrayType*>(type)->CreateArray();
    return nullptr;
}

// A value read for a typed place (a parameter, a result) must be of that
// type or a subtype; the reader checks what goes into nested places itself.
void CheckValueType(const Type* expected, const Any* value) {
    // Null passes here, since whether a value may be missing is decided by the callers. Only data
    // objects and faults are checked; for other expected kinds the function returns without
    // looking at the value.
    if (!value || (expected->GetKind() != TypeKind::DataObject &&
                   expected->GetKind() != TypeKind::Fault)) {
        return;
    }
    // A value whose type is no DataObjectType, such as a boxed string, gives null here and is
    // refused just like an unrelated object type.
    const auto* type = dynamic_cast<const DataObjectType*>(value->GetType());
    if (!type || !type->IsSubtypeOf(expected)) {
        throw Quillet::TypeMismatchException(Quillet::FormatString(
            "Specified dynamic type %1 is not a %2.", value->GetType()->GetWireName(),
            expected->GetWireName()));
    }
}

// A fetched value that names a type or a method arrives as its wire name.
std::string FrameworkName(const Version* version, TypeKind kind,
                          const std::string& wire) {
    // A name the version cannot resolve is not an error: a failed lookup and a thrown exception
    // both fall through to the received text. A PropertyPath kind matches neither branch, so its
    // text comes back unchanged.
    try {
        if (kind == TypeKind::TypeName) {
            if (const Type* type = version->FindType(wire)) return type->GetName();
        } else if (kind == TypeKind::MethodName) {
            if (const ManagedMethod* method = version->FindMethod(wire))
                return method->GetFullName();
        }
    } catch (const Quillet::Exception&) {
        // Kept as received.
    }
    return wire;
}

// Rebuilds a boxed string or an array of strings as T, keeping the order and number of the
// elements.
template <class T>
Ref<Any> TranslateNames(const Version* version, TypeKind kind, const Any* value) {
    if (const auto* text = dynamic_cast<const Primitive<std::string>*>(value))
        return Box(T(FrameworkName(version, kind, text->value)));
    if (const auto* texts = dynamic_cast<const Array<std::string>*>(value)) {
        Ref<Array<T>> out(new Array<T>());
        for (const std::string& text : texts->elements)
            out->elements.emplace_back(FrameworkName(version, kind, text));
        return out.GetPtr();
    }
    // A value that is neither a string nor a string array, null included, is handed back as the
    // same object. The cast only serves Ref, which holds a non-const pointer.
    return const_cast<Any*>(value);
}

}  // namespace

// A null version is accepted. The requests then skip their visibility checks, and the namespace is
// taken from the version of the Any type.
SoapBinding::SoapBinding(const Version* version, Quillet::Service::Logger* logger,
                         std::string endpoint, std::string serverGuid)
    : _version(version),
      _logger(logger),
      _endpoint(std::move(endpoint)),
      _serverGuid(std::move(serverGuid)) {}

// For a task method with the wire name "PowerOn_Task", taskForm true gives "PowerOn_Task" and
// false gives "PowerOn". A method that is not a task keeps its wire name even if it ends in the
// suffix.
std::string SoapBinding::RequestElementName(const ManagedMethod* method, bool taskForm) {
    if (method->GetProperty()) return "Fetch";
    const std::string& wire = method->GetWireName();
    if (method->IsTask() && !taskForm && EndsWithTask(wire)) return WithoutTask(wire);
    return wire;
}

// The flag has the opposite sense to the one in RequestElementName. For the task method
// "PowerOn_Task", plainForm true gives "PowerOnResponse" and false gives "PowerOn_TaskResponse".
std::string SoapBinding::ResponseElementName(const ManagedMethod* method,
                                             bool plainForm) {
    if (method->GetProperty()) return "FetchResponse";
    const std::string& wire = method->GetWireName();
    // A task method answered in plain form carries its wire name without the suffix.
    if (method->IsTask() && plainForm && EndsWithTask(wire)) {
        return WithoutTask(wire) + "Response";
    }
    return wire + "Response";
}

// Once per message, without the text itself (it may be anything).
void SoapBinding::LogReplacedText(const char* message, const ManagedMethod* method,
                                  size_t count) const {
    if (count == 0 || !_logger || !_logger->IsEnabled(Quillet::Service::Level::Warning))
        return;
    Quillet::Service::Log(_logger.GetPtr(), Quillet::Service::Level::Warning,
                          "Text of the %1 of method %2 was not UTF-8: %3 byte sequences "
                          "were sent as U+FFFD",
                          message, method ? method->GetName() : std::string("Unknown"),
                          count);
}

// Writes the target as "_this" and then the arguments in parameter order. The checks come before
// the first Put, so a refused call leaves the writer untouched.
void SoapBinding::SerializeRequest(const ManagedMethod* method, const MoRef* target,
                                   const std::vector<Ref<Any>>& arguments, bool taskForm,
                                   Quillet::Writer* writer) {
    // The message is put together from three pieces: for a method A and a version B it reads:
    // Method "A" is not defined in version "B".
    if (_version && !method->IsVisibleIn(_version)) {
        ThrowInvalidRequest(
            Quillet::FormatString("Method \"%1\"%2\"%3\".", method->GetName(),
                                  " is not defined in version ", _version->GetName()));
    }
    // The two vectors run in parallel: values[i] is written as fields[i], so they must grow
    // together.
    std::vector<const DataField*> fields{&ThisField()};
    std::vector<const Any*> values{target};
    // The values vector holds plain pointers, so the boxed property name is declared out here to
    // stay alive until the loop below has written it.
    Ref<Any> propertyName;
    if (const ManagedProperty* property = method->GetProperty()) {
        propertyName = Box(property->GetName());
        fields.push_back(&PropField());
        values.push_back(propertyName.GetPtr());
    } else {
        for (const DataField* parameter : method->GetParameters())
            fields.push_back(parameter);
        for (const auto& argument : arguments) values.push_back(argument.GetPtr());
    }
    // There must be one argument per parameter, with null for an unset one. A method with two
    // parameters has three fields, counting "_this", so one argument gives two values and is
    // refused. For a property getter the arguments are not looked at.
    if (fields.size() != values.size()) ThrowInvalidRequest("");
    const std::string name = RequestElementName(method, taskForm);
    const std::string& ns = _version ? GetNamespaceKey(*_version)
                                     : GetNamespaceKey(*GetType<Any>()->GetVersion());
    Put(writer, Quillet::FormatString("<%1 xmlns=\"urn:%2\">", name, ns));
    {
        // One visitor serves all the fields, so its count of replaced sequences covers the whole
        // request and gives at most one log entry.
        SoapSerializationVisitor visitor(writer, _version, &_serverGuid, nullptr,
                                         kWrapFaults);
        for (size_t i = 0; i < fields.size(); ++i) {
            SerializeField(fields[i], values[i], visitor, 0);
        }
        LogReplacedText("request", method, visitor.GetReplacedCount());
    }
    Put(writer, Quillet::FormatString("</%1>", name));
}

void SoapBinding::SerializeResponse(Quillet::Writer* writer, const ManagedMethod* method,
                                    const Any* result, bool plainForm) {
    const DataField* resultField = method->GetResult();
    const bool taskForm = method->IsTask() && !plainForm;
    // Raised before anything is written. The task form needs a value whatever the result field
    // says, because the task itself is the answer. In the remaining cases a null result yields an
    // empty response element.
    if (!result && ((resultField && !resultField->IsOptional()) || taskForm)) {
        Ref<Fault::SystemError> fault(
            new Fault::SystemError("Missing non-optional field"));
        fault->Raise();
    }
    const std::string name = ResponseElementName(method, plainForm);
    const std::string& ns = _version ? GetNamespaceKey(*_version)
                                     : GetNamespaceKey(*GetType<Any>()->GetVersion());
    Put(writer, Quillet::FormatString("<%1 xmlns=\"urn:%2\">", name, ns));
    if (result) {
        const Type* type = GetType<Any>();
        // A property value is written as Any, whatever type the result field declares.
        // DeserializeResponse matches this by expecting Any when the element carries an xsi:type.
        if (method->GetProperty()) {
            type = GetType<Any>();
        } else if (taskForm) {
            // The declared result type describes what the plain form returns; here the value is
            // the task, so the field must report the task type instead.
            type = method->GetTaskType();
        } else if (resultField) {
            type = resultField->GetType();
        }
        SoapReturnField field(resultField, type);
        SoapSerializationVisitor visitor(writer, _version, &_serverGuid, nullptr,
                                         kWrapFaults);
        SerializeField(&field, result, visitor, 0);
        LogReplacedText("response", method, visitor.GetReplacedCount());
    }
    Put(writer, Quillet::FormatString("</%1>", name));
}

// Writes a fault that the client may expect: a RuntimeFault or one the method declares, as seen by
// the binding's version. Others go out as a SystemError. The soapenv prefix is not declared here,
// so the output must go inside an element that binds it.
void SoapBinding::SerializeFault(Quillet::Writer* writer, const ManagedMethod* method,
                                 MethodFault* fault) {
    Ref<MethodFault> sent(fault);
    // The test uses the type that this version sees, not the dynamic type. With a null method
    // there is no list of declared faults, so only runtime faults pass.
    const Type* visible = GetVisibleType(fault->GetType(), _version);
    bool declared = false;
    if (const auto* visibleData = dynamic_cast<const DataObjectType*>(visible)) {
        declared = visibleData->IsSubtypeOf(GetType<RuntimeFault>());
        if (!declared && method) {
            std::vector<const DataObjectType*> faults;
            method->GetFaults(faults);
            for (const DataObjectType* type : faults) {
                if (visibleData->IsSubtypeOf(type)) {
                    declared = true;
                    break;
                }
            }
        }
    }
    if (!declared) {
        Ref<Fault::SystemError> replaced(new Fault::SystemError("Invalid fault"));
        // The message of the substitute carries the framework name of the original type, which
        // then also appears in the faultstring.
        replaced->msg = fault->GetType()->GetName();
        if (_logger && _logger->IsEnabled(Quillet::Service::Level::Error)) {
            Quillet::Service::Log(_logger.GetPtr(), Quillet::Service::Level::Error,
                                  "Method %1 threw undeclared fault of type %2",
                                  method ? method->GetName() : std::string("Unknown"),
                                  fault->GetType()->GetName());
        }
        // From here on the substitute is what gets written, but the detail element keeps the name
        // of the original fault's visible type if there is one.
        sent = replaced.GetPtr();
        // A fault type that the version does not know at all is named after
        // the system fault.
        if (!visible) visible = GetVisibleType(replaced->GetType(), _version);
        // The last fallback makes sure that the pointer is not null when the root name is built
        // from it.
        if (!visible) visible = replaced->GetType();
    }
    Put(writer,
        "<soapenv:Fault><faultcode>ServerFaultCode</faultcode>"
        "<faultstring>");
    // Counts the replacements in the faultstring first; those of the detail are added below, so
    // that the log gives one total.
    size_t replaced = 0;
    Quillet::Xml::WriteEscaped(writer, ToWellFormedUtf8(sent->msg, replaced));
    Put(writer, "</faultstring><detail>");
    {
        // For a wire name "NotFound" the detail element is "NotFoundFault". The string is declared
        // before the visitor, which receives its character pointer, and so outlives it.
        const std::string rootName = visible->GetWireName() + "Fault";
        SoapSerializationVisitor visitor(writer, _version, &_serverGuid, rootName.c_str(),
                                         0);
        Serialize(sent.GetPtr(), visitor, 0);
        replaced += visitor.GetReplacedCount();
    }
    LogReplacedText("fault", method, replaced);
    Put(writer, "</detail></soapenv:Fault>");
}

// Reads the target, finds the method by the request's element name and collects one argument per
// parameter. The outputs are filled along the way, so after an exception they may be partly set
// and must not be used.
void SoapBinding::DeserializeRequest(Quillet::Xml::ElementNode* request,
                                     Ref<ManagedMethod>& method, Ref<MoRef>& target,
                                     std::vector<Ref<Any>>& arguments, bool& plainForm) {
    Quillet::Xml::ElementNode* element = Quillet::Xml::GetFirstChildElement(request);
    if (!element || element->GetName() != "_this") ThrowInvalidRequest("");
    Ref<Any> self;
    DeserializeElement(_version, element, GetType<MoRef>(), true, self);
    target = CheckedCast<MoRef>(self.GetPtr());
    // A reference without a managed type cannot be used, since the lookup of the property or
    // method below starts from that type.
    if (!target || !target->GetManagedType()) ThrowInvalidRequest("");
    const ManagedObjectType* type = target->GetManagedType();
    const std::string& name = request->GetName();
    element = Quillet::Xml::GetNextSiblingElement(element);
    arguments.clear();
    // Handled before the method lookup, because "Fetch" names no method: the property to read is
    // given by the element after "_this". An unknown property is an InvalidRequest, while a
    // missing or invisible getter is a MethodNotFound.
    if (name == "Fetch") {
        if (!element) ThrowInvalidRequest("");
        Ref<Any> propertyName;
        DeserializeElement(_version, element, GetType<std::string>(), true, propertyName);
        const auto* text = CheckedCast<Primitive<std::string>>(propertyName.GetPtr());
        const ManagedProperty* property =
            text ? type->FindProperty(text->value) : nullptr;
        if (!property) ThrowInvalidRequest("");
        ManagedMethod* getter = property->GetGetter();
        if (!getter || (_version && !getter->IsVisibleIn(_version)))
            ThrowMethodNotFound(target.GetPtr(), name);
        method = getter;
        plainForm = true;
        if (Quillet::Xml::GetNextSiblingElement(element)) ThrowInvalidRequest("");
        return;
    }
    ManagedMethod* found = type->FindMethodByWireName(name);
    if (!found || (_version && !found->IsVisibleIn(_version)))
        ThrowMethodNotFound(target.GetPtr(), name);
    // Elements must come in parameter order. With parameters a, b (optional) and c, the elements
    // a, c work: b does not match c, gets an empty value, and c is then matched. The elements c, a
    // fail at a if it is required.
    for (const DataField* parameter : found->GetParameters()) {
        const Type* parameterType = parameter->GetType();
        if ((_version && !parameter->IsVisibleIn(_version)) || !element ||
            element->GetName() != parameter->GetName()) {
            // A parameter the version does not know is not demanded, even if it is required; it
            // gets the empty value so that the arguments stay in step with the parameters.
            if (!parameter->IsOptional() &&
                (!_version || parameter->IsVisibleIn(_version)))
                ThrowInvalidRequest(parameter->GetName());
            arguments.push_back(EmptyValueOf(parameterType));
            continue;
        }
        Ref<Any> value;
        try {
            DeserializeElement(_version, element, parameterType, true, value, nullptr,
                               &GetServerGuidDefaults(), &_pendingLinks);
            CheckValueType(parameterType, value.GetPtr());
        } catch (const Fault::InvalidRequest::Exception&) {
            // An InvalidRequest from the reader passes on as it is. Other framework exceptions are
            // turned into one that keeps only their text.
            throw;
        } catch (const Quillet::Exception& e) {
            ThrowInvalidRequest(e.what());
        }
        arguments.push_back(value);
        // The items of an array are siblings of one name.
        while (element && element->GetName() == parameter->GetName())
            element = Quillet::Xml::GetNextSiblingElement(element);
    }
    // What is left matched no parameter in its turn: an unknown name, an element out of order, or
    // a parameter this version does not know.
    if (element) ThrowInvalidRequest("");
    method = found;
    // Taken from the name the client sent, not from the method: "PowerOn_Task" gives false and
    // "PowerOn" gives true. SerializeResponse needs this to pick both the element name and the
    // type.
    plainForm = !EndsWithTask(name);
}

void SoapBinding::DeserializeResponse(const ManagedMethod* method,
                                      Quillet::Xml::ElementNode* response,
                                      Ref<Any>& result) {
    // Only the task form of the name is accepted for a task method. On another name the function
    // returns without touching the result, so a caller that must tell the cases apart has to set
    // it beforehand.
    if (response->GetName() != ResponseElementName(method, false)) return;
    const DataField* resultField = method->GetResult();
    const ManagedProperty* property = method->GetProperty();
    // The response of the task form carries the task.
    const Type* expected = method->IsTask() ? method->GetTaskType()
                           : resultField    ? resultField->GetType()
                                            : nullptr;
    Quillet::Xml::ElementNode* first = Quillet::Xml::GetFirstChildElement(response);
    std::string xsiType;
    // The type of a fetched value is taken from the element itself when it states one; without the
    // attribute the declared type still applies.
    if (property && first && first->GetAttribute("xsi:type", xsiType))
        expected = GetType<Any>();
    if (!first) {
        // No element is a valid answer here: the method declares no result, or it is a task or a
        // property without a value. Past this test the result field exists, so the expected type
        // is not null.
        if (!resultField || method->IsTask() || property) {
            result = nullptr;
            return;
        }
        // An empty array result is written as no element at all.
        if (expected->GetKind() == TypeKind::Array) {
            result = EmptyValueOf(expected);
            return;
        }
        if (resultField->IsOptional()) {
            result = nullptr;
            return;
        }
        ThrowInvalidResponse();
    }
    // An element arrived although the method declares no result to read it as.
    if (!expected) {
        if (_logger && _logger->IsEnabled(Quillet::Service::Level::Error)) {
            Quillet::Service::Log(_logger.GetPtr(), Quillet::Service::Level::Error,
                                  "SoapBinding::DeserializeResponse - invalid response");
        }
        ThrowInvalidResponse();
    }
    // Read into a local first, so that the result stays as it was if reading or checking fails.
    Ref<Any> value;
    try {
        DeserializeElement(_version, first, expected, true, value, nullptr,
                               &GetServerGuidDefaults(), &_pendingLinks);
        CheckValueType(expected, value.GetPtr());
    } catch (const Quillet::Exception& e) {
        if (_logger && _logger->IsEnabled(Quillet::Service::Level::Error)) {
            Quillet::Service::Log(_logger.GetPtr(), Quillet::Service::Level::Error,
                                  "Exception in DeserializeObj: %1", e.what());
        }
        Ref<Fault::SystemError> fault(new Fault::SystemError(e.what()));
        fault->Raise();
    }
    // Fetched names can arrive as plain strings, so they are boxed again in the class the property
    // declares. For an array the element kind decides, so an array of strings becomes an array of
    // type names, for example.
    if (property && value) {
        const Type* declared = property->GetType();
        const TypeKind kind =
            declared->GetKind() == TypeKind::Array
                ? static_cast<const ArrayType*>(declared)->GetElementType()->GetKind()
                : declared->GetKind();
        if (kind == TypeKind::TypeName) {
            value = TranslateNames<TypeName>(_version, kind, value.GetPtr());
        } else if (kind == TypeKind::MethodName) {
            value = TranslateNames<MethodName>(_version, kind, value.GetPtr());
        } else if (kind == TypeKind::PropertyPath) {
            value = TranslateNames<PropertyPath>(_version, kind, value.GetPtr());
        }
    }
    result = value;
}

}  // namespace Ostik::Soap
