#include "ostik/service/DebugBrowseInvoke.h"

#include "ostik/service/DebugBrowseRenderer.h"
#include "ostik/soap/SoapDeserializationVisitor.h"
#include "ostik/soap/SoapSerializer.h"
#include "ostik/typeSystem/CoreTypes.h"
#include "ostik/typeSystem/Fault.h"
#include "ostik/typeSystem/Field.h"
#include "ostik/typeSystem/FrameworkFaults.h"
#include "ostik/typeSystem/MoRef.h"
#include "ostik/typeSystem/TextValues.h"
#include "ostik/typeSystem/Type.h"
#include "ostik/typeSystem/ValueHelpers.h"
#include "ostik/typeSystem/Values.h"
#include "quillet/http/HttpText.h"
#include "quillet/http/Response.h"
#include "quillet/main/session/Session.h"
#include "quillet/main/xml/Node.h"
#include "quillet/main/xml/XMLParser.h"
#include "quillet/system/DateTime.h"
#include "quillet/system/Exception.h"
#include "quillet/system/ExceptionLayers.h"
#include "quillet/system/Format.h"

namespace Ostik {

using Quillet::FormatString;
using Quillet::Ref;
using Quillet::Http::EscapeHtml;

namespace {

constexpr int kSampleDepthLimit = 11;
constexpr const char* kSampleUri = "http://sample.invalid/";

[[noreturn]] void ThrowInvalidArgument(const std::string& name) {
    throw Fault::InvalidArgument::Exception(Quillet::Optional<std::string>(name));
}

template <class T>
Ref<Any> Sample(const Type* type, bool array, T single, T element) {
    if (array) return Ref<Any>(new Array<T>(std::vector<T>{std::move(element)}));
    return Ref<Any>(Box(std::move(single)));
}

Ref<Any> SampleObject(const DataObjectType* type, int depth) {
    Ref<DataObject> object = type->CreateInstance();
    std::vector<DataProperty*> properties;
    type->GetProperties(properties);
    for (DataProperty* property : properties) {
        if (property->IsOptional() &&
            (property->GetName() == "dynamicProperty" || property->GetName() == "dynamicType" ||
             depth > 3)) {
            continue;
        }
        Ref<Any> value;
        BuildSampleValue(property->GetType(), depth + 1, value);
        if (value) property->SetValue(object.GetPtr(), value.GetPtr());
    }
    return Ref<Any>(object.GetPtr());
}

}  // namespace

std::string MethodPageAddress(const std::string& basePath, const std::string& moId,
                              const std::string& method, bool pravl) {
    return FormatString(pravl ? "%1/?moid=%2&amp;method=%3&amp;pravl=1" : "%1/?moid=%2&amp;method=%3",
                        basePath, Quillet::Http::EscapeUrl(moId), method);
}

void BuildSampleValue(const Type* type, int depth, Ref<Any>& out) {
    out = nullptr;
    if (depth >= kSampleDepthLimit) return;
    bool array = type->GetKind() == TypeKind::Array;
    const Type* element = array ? static_cast<const ArrayType*>(type)->GetElementType() : type;
    switch (element->GetKind()) {
        case TypeKind::Any:
            if (array) {
                Ref<DataArrayBase> any(NewDataArrayOf(element));
                any->Append(Box(std::string("TYPE::ANY")));
                out = any.GetPtr();
            } else {
                out = Box(std::string("TYPE::ANY"));
            }
            return;
        case TypeKind::Boolean: out = Sample<bool>(type, array, false, false); return;
        case TypeKind::Byte: out = Sample<signed char>(type, array, 0, 0); return;
        case TypeKind::Short: out = Sample<short>(type, array, 0, 0); return;
        case TypeKind::Int: out = Sample<int>(type, array, 0, 0); return;
        case TypeKind::Long: out = Sample<long>(type, array, 0, 0); return;
        case TypeKind::Float: out = Sample<float>(type, array, 0, 0); return;
        case TypeKind::Double: out = Sample<double>(type, array, 0, 0); return;
        case TypeKind::String: out = Sample<std::string>(type, array, "", "string"); return;
        case TypeKind::DateTime:
            out = Sample<Quillet::System::DateTime>(type, array, {}, {});
            return;
        case TypeKind::Uri: out = Sample<Uri>(type, array, kSampleUri, kSampleUri); return;
        case TypeKind::Binary: {
            std::vector<unsigned char> bytes = {0xDE, 0xAD, 0xC0, 0xDE};
            out = Sample<std::vector<unsigned char>>(type, array, bytes, bytes);
            return;
        }
        case TypeKind::TypeName: out = Sample<TypeName>(type, array, "Type Name", "TypeName"); return;
        case TypeKind::MethodName:
            out = Sample<MethodName>(type, array, "Method Name", "MethodName");
            return;
        case TypeKind::PropertyPath:
            out = Sample<PropertyPath>(type, array, "Property Path", "Property.Path");
            return;
        case TypeKind::Enum: {
            const EnumType* enumType = AsEnumType(element);
            if (enumType->GetValueNames().empty()) return;
            if (array) {
                Ref<Any> names(new Array<std::string>({enumType->GetValueName(0)}));
                out = enumType->ArrayFromNames(names.GetPtr());
            } else {
                out = enumType->CreateValueAt(0);
            }
            return;
        }
        case TypeKind::DataObject:
        case TypeKind::Fault: {
            const DataObjectType* dataType = AsDataObjectType(element);
            if (!array) {
                out = SampleObject(dataType, depth);
                return;
            }
            Ref<DataArrayBase> objects(NewDataArrayOf(element));
            Ref<Any> one = SampleObject(dataType, depth + 1);
            objects->Append(one.GetPtr());
            out = objects.GetPtr();
            return;
        }
        case TypeKind::ManagedObject: {
            Ref<MoRef> ref =
                MoRef::CreateWithServerGuid(AsManagedObjectType(element), "MOID", "Server GUID");
            if (!array) {
                out = ref.GetPtr();
                return;
            }
            Ref<DataArrayBase> refs(NewDataArrayOf(element));
            refs->Append(ref.GetPtr());
            out = refs.GetPtr();
            return;
        }
        default: return;
    }
}

std::string GetDefaultArgumentText(const DebugBrowseRenderer& renderer, const DataField* parameter) {
    if (parameter->IsSimple()) return {};
    Ref<Any> sample;
    BuildSampleValue(parameter->GetType(), 0, sample);
    if (!sample) return {};
    return SerializeForPage(sample.GetPtr(), renderer.GetVersion(), parameter->GetName(),
                            Soap::kPretty);
}

void RenderInvocationResult(const DebugBrowseRenderer& renderer, const MoRef* moRef, Any* result,
                            Quillet::Writer& writer) {
    WriteText(writer, FormatString("<p class=\"table-title\">Method Invocation Result: %1</p>",
                             renderer.GetMappedName(result->GetType())));
    if (auto* object = dynamic_cast<DataObject*>(result)) {
        WriteText(writer, renderer.RenderDataObjectTable(moRef, object, ""));
        return;
    }
    Ref<DynamicProperty> wrapped(new DynamicProperty());
    wrapped->name = "Return value";
    wrapped->val = result;
    WriteText(writer, renderer.RenderDataObjectTable(moRef, wrapped.GetPtr(), ""));
}

void RenderMethod(const DebugBrowseRenderer& renderer, const MoRef* moRef,
                  const ManagedMethod* method, Any* result, Quillet::Writer& writer,
                  const DebugBrowseFields* entered) {
    if (!moRef || !method) return;
    DataField* resultField = method->GetResult();
    std::string returnType = resultField && resultField->GetType()
                                 ? renderer.GetMappedName(resultField->GetType())
                                 : std::string("void");
    std::string shownName = renderer.GetMethodName(method);
    WriteText(writer, FormatString(
                    "<table><tbody><tr class=\"title\"><td colspan=\"3\"><span "
                    "class=\"object\">Managed Object Type: <strong>%1</strong></span><br /><span "
                    "class=\"property\">Managed Object ID: <strong>%2</strong></span><br /><span "
                    "class=\"property\">Method: <strong>%3</strong></span></td></tr></tbody></"
                    "table><br /><h1>%4 %3</h1>",
                    renderer.GetMappedName(moRef->GetType()), EscapeHtml(moRef->GetId()),
                    shownName, returnType));
    std::string rows;
    for (const DataField* parameter : method->GetParameters()) {
        if (!renderer.IsPravlMode() && !parameter->IsVisibleIn(renderer.GetVersion())) continue;
        std::string text;
        auto found = entered ? entered->find(parameter->GetName()) : DebugBrowseFields::const_iterator();
        if (entered && found != entered->end()) {
            text = found->second;
        } else {
            text = GetDefaultArgumentText(renderer, parameter);
        }
        const char* field = parameter->IsSimple() && !parameter->IsArray()
                                ? "<input name=\"%1\" value=\"%2\" type=\"text\" />"
                                : "<textarea cols=\"10\" rows=\"5\" name=\"%1\">%2</textarea>";
        rows += FormatString(
            "<tr><td class=\"c1\" nowrap=\"nowrap\"><strong>%1</strong> (%2)</td><td class=\"c2\" "
            "nowrap=\"nowrap\">%3</td><td>%4</td></tr>",
            parameter->GetName(), parameter->IsOptional() ? "optional" : "required",
            renderer.GetMappedName(parameter->GetType()),
            FormatString(field, parameter->GetName(), EscapeHtml(text)));
    }
    std::string action = MethodPageAddress(renderer.GetBasePath(), moRef->GetId(),
                                           method->GetName(), renderer.IsPravlMode());
    WriteText(writer,
        FormatString("<form name=\"method\" action=\"%1\" method=\"post\"><input name=\"%3\" "
                     "type=\"hidden\" value=\"%4\"><p class=\"table-title\">Parameters</p><table "
                     "cellspacing=\"0\"><tr><th>Name</th><th>Type</th><th>Value</th></tr>%2<tr><td "
                     "colspan=\"3\"></td></tr></table></form><br /><table><tr><td class=\"c1\" "
                     "align=\"right\"><a href=\"javascript:invokeMethod()\">Invoke "
                     "Method</a></td></tr></table>",
                     action, rows, "tolvex-session-nonce", renderer.GetSession()->GetNonce()));
    WriteText(writer, "<br />");
    if (result) RenderInvocationResult(renderer, moRef, result, writer);
}

void ReadArguments(const ManagedMethod* method, const DebugBrowseFields& entered,
                   const Version* version, std::vector<Ref<Any>>& out) {
    out.clear();
    Ref<Quillet::Xml::XMLHandler> handler;
    Quillet::Xml::CreateDocHandler(handler);
    Ref<Quillet::Xml::XMLParser> parser;
    Quillet::Xml::CreateXMLParser(handler.GetPtr(), parser);
    for (const DataField* parameter : method->GetParameters()) {
        const std::string& name = parameter->GetName();
        auto found = entered.find(name);
        if (found == entered.end() || found->second.empty()) {
            if (!parameter->IsOptional()) ThrowInvalidArgument(name);
            if (parameter->GetType()->GetKind() == TypeKind::Array) {
                out.push_back(static_cast<const ArrayType*>(parameter->GetType())->CreateArray());
            } else {
                out.emplace_back();
            }
            continue;
        }
        std::string text = found->second;
        if (parameter->IsSimple() && !parameter->IsArray()) {
            text = FormatString("<%1>%2</%1>", name, text);
        }
        text = FormatString("<root>%1</root>", text);
        Ref<Quillet::Xml::Document> document;
        try {
            parser->Parse(text, true, document);
        } catch (const Quillet::Xml::XMLParseException&) {
            ThrowInvalidArgument(name);
        }
        Quillet::Xml::ElementNode* element =
            document ? Quillet::Xml::GetFirstChildElement(document->GetRootElement()) : nullptr;
        if (!element) ThrowInvalidArgument(name);
        Ref<Any> value;
        Soap::DeserializeElement(version, element, parameter->GetType(), false, value);
        out.push_back(value);
    }
}

void WriteMethodResultPage(const DebugBrowseRenderer& renderer, const MoRef* moRef,
                           const ManagedMethod* method, Any* result, bool voidLine,
                           Quillet::Http::Response* response, const DebugBrowseFields& entered) {
    response->SetContentType("text/html", "utf-8");
    WriteText(*response, kDebugBrowsePageHead);
    RenderMethod(renderer, moRef, method, result, *response, &entered);
    if (voidLine && !result) {
        WriteText(*response, FormatString("<p class=\"table-title\">Method Invocation Result: %1</p>",
                                    "void"));
    }
    WriteText(*response, kDebugBrowsePageEnd);
    response->Complete();
}

DebugActivationResponse::DebugActivationResponse(MoRef* moRef, const ManagedMethod* method,
                                                 Quillet::Http::Response* response,
                                                 DebugBrowseRenderer* renderer,
                                                 DebugBrowseFields entered)
    : _moRef(moRef),
      _method(const_cast<ManagedMethod*>(method)),
      _response(response),
      _renderer(renderer),
      _entered(std::move(entered)) {}

DebugActivationResponse::~DebugActivationResponse() = default;

void DebugActivationResponse::SetResult(Any* result) {
    WriteMethodResultPage(*_renderer, _moRef.GetPtr(), _method.GetPtr(), result, true,
                          _response.GetPtr(), _entered);
}

void DebugActivationResponse::SetError(MethodFault* fault) {
    WriteMethodResultPage(*_renderer, _moRef.GetPtr(), _method.GetPtr(), fault, false,
                          _response.GetPtr(), _entered);
}

}  // namespace Ostik
