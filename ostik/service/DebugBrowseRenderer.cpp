#include "ostik/service/DebugBrowseRenderer.h"

#include <algorithm>
#include <vector>

#include "ostik/propertyCollector/propertyProvider/PropertyProvider.h"
#include "ostik/soap/SoapSerializer.h"
#include "ostik/soap/TextDump.h"
#include "ostik/typeSystem/Field.h"
#include "ostik/typeSystem/ManagedObject.h"
#include "ostik/typeSystem/MoRef.h"
#include "ostik/typeSystem/TextValues.h"
#include "ostik/typeSystem/Type.h"
#include "ostik/typeSystem/ValueHelpers.h"
#include "ostik/typeSystem/Values.h"
#include "quillet/http/HttpText.h"
#include "quillet/main/session/Session.h"
#include "quillet/system/DateTime.h"
#include "quillet/system/Exception.h"
#include "quillet/system/Format.h"
#include "quillet/system/Logger.h"

namespace Ostik {

using Quillet::FormatString;
using Quillet::Ref;
using Quillet::Http::EscapeHtml;
using Quillet::Http::EscapeUrl;
using Quillet::Service::Level::Info;
using Quillet::Service::Level::Verbose;

namespace {

constexpr const char* kArrayOpen = "<table class=\"clean\"><tbody>";
constexpr const char* kArrayClose = "</tbody></table>";
constexpr const char* kArrayMore =
    "</tbody><tfoot><tr><td class=\"clean\"><a href=\"\" onclick=\"moreLessPropertyArray(this); "
    "return false\">(more...)</a></td></tr></tfoot><tbody style=\"display:none;\">";
constexpr const char* kDataArrayLinkRow =
    "<tr><td class=\"clean\">%%3</td><td class=\"clean\">%1</td></tr>";
constexpr const char* kSecretText =
    "<span onclick=\"showHideSecretField(this, '%1');\">(not shown) (click to show)</span>";
constexpr const char* kDataTableOpen =
    "         <table summary=\"Table of properties for this Data Object\">                <tr>"
    "                  <th>Name</th>                  <th>Type</th>                  "
    "<th>Value</th>                </tr>";
constexpr const char* kMethodsOpen =
    "<p class=\"table-title\">Methods</p><table>  <tr>     <th>Return Type</th>     "
    "<th>Name</th>  </tr>";

// Quoted for a single-quoted JavaScript string inside an attribute.
// The path of a member below path; a member of the object itself has no
// leading ".", which would not resolve.
std::string MemberPath(const std::string& path, const std::string& name) {
    return path.empty() ? name : path + "." + name;
}

std::string QuoteForScript(const std::string& text) {
    std::string out;
    for (char c : text) {
        if (c == '\\' || c == '\'') out.push_back('\\');
        out.push_back(c);
    }
    return out;
}

std::string ValueText(const Any* value) {
    std::string text;
    PrintToString(text, value, 0);
    return text;
}

}  // namespace

void WriteText(Quillet::Writer& writer, const std::string& text) {
    writer.Write(text.data(), static_cast<int32_t>(text.size()));
}

std::string SerializeForPage(const Any* value, const Version* version, const std::string& name,
                             uint32_t visitorOptions) {
    std::string text;
    {
        Quillet::StackStringWriter writer(text);
        Soap::SoapSerializationVisitor visitor(&writer, version, nullptr, name.c_str(),
                                               visitorOptions);
        Serialize(value, visitor, kSerializeFaultMessage);
    }
    return text;
}

DebugBrowseArrayCell::DebugBrowseArrayCell(Quillet::Writer& writer) : _writer(writer) {
    WriteText(_writer, kArrayOpen);
}

void DebugBrowseArrayCell::Next() {
    if (_index++ == 5) WriteText(_writer, kArrayMore);
}

DebugBrowseArrayCell::~DebugBrowseArrayCell() {
    WriteText(_writer, kArrayClose);
}

DebugBrowseRenderer::DebugBrowseRenderer(bool pravlMode, bool displayObjectName,
                                         const Version* version, DebugBrowseResolve resolve,
                                         Quillet::Service::Logger* logger,
                                         Quillet::Session* session, const std::string& basePath)
    : _pravlMode(pravlMode),
      _displayObjectName(displayObjectName),
      _version(version),
      _resolve(std::move(resolve)),
      _logger(logger),
      _session(session),
      _basePath(basePath) {}

std::string DebugBrowseRenderer::GetMappedName(const Type* type) const {
    if (_pravlMode) return type->GetName();
    try {
        const Type* shown = type;
        bool array = type->GetKind() == TypeKind::Array;
        if (array) shown = static_cast<const ArrayType*>(type)->GetElementType();
        std::string name = shown->GetWireName();
        if (shown->GetKind() == TypeKind::ManagedObject) {
            name = FormatString("ManagedObjectReference:%1", name);
        }
        if (array) name += "[]";
        return name;
    } catch (const Quillet::Exception&) {
        QUILLET_LOG(_logger.GetPtr(), Verbose, "Caught in GetMappedName for type: %1",
                    type->GetName());
        return type->GetName();
    }
}

std::string DebugBrowseRenderer::DataObjectLink(const MoRef* moRef, const std::string& path,
                                                const std::string& text) const {
    const char* format = _pravlMode ? "<a href=\"%1/?moid=%2&amp;doPath=%3&amp;pravl=1\">%4</a>"
                                    : "<a href=\"%1/?moid=%2&amp;doPath=%3\">%4</a>";
    return FormatString(format, _basePath, EscapeUrl(moRef ? moRef->GetId() : ""),
                        EscapeUrl(path), text);
}

std::string DebugBrowseRenderer::GetMethodName(const ManagedMethod* method) const {
    return _pravlMode ? method->GetName() : method->GetWireName();
}

std::string DebugBrowseRenderer::GetNameStringFromMORef(const MoRef* moRef) const {
    if (!_displayObjectName || !moRef) return {};
    Ref<ManagedObject> object;
    try {
        if (!_resolve(moRef->GetId(), object) || !object) return {};
    } catch (const Quillet::Exception&) {
        QUILLET_LOG(_logger.GetPtr(), Verbose,
                    "Caught in in GetNameStringFromMORef while resolving moid: %1", moRef->GetId());
        return {};
    }
    try {
        const ManagedObjectType* type = AsManagedObjectType(object->GetType());
        ManagedProperty* property = type ? type->FindProperty("name") : nullptr;
        if (!property) return {};
        std::vector<Ref<Any>> none;
        Ref<Any> value;
        property->GetGetter()->Invoke(object.GetPtr(), none, value);
        auto* text = dynamic_cast<Primitive<std::string>*>(value.GetPtr());
        if (!text) return {};
        return " (" + text->GetValue() + ")";
    } catch (const Quillet::Exception&) {
        QUILLET_LOG(_logger.GetPtr(), Verbose,
                    "Caught in in GetNameStringFromMORef while getting name: %1", moRef->GetId());
        return {};
    }
}

void DebugBrowseRenderer::RenderProperty(const std::string& name, const Type* type, Any* value,
                                         const MoRef* moRef, const std::string& path,
                                         const std::string& rowFormat, Quillet::Writer& writer,
                                         bool linkMode, bool secret) const {
    std::string text = "Unset";
    const Type* shown = type;
    if (value) {
        switch (type->GetKind()) {
            case TypeKind::Any:
                RenderProperty(name, value->GetType(), value, moRef, path, rowFormat, writer,
                               linkMode, false);
                return;
            case TypeKind::String:
                text = Quillet::Http::EscapeHtmlMultiline(ValueText(value));
                break;
            case TypeKind::DataObject:
            case TypeKind::Fault: {
                std::string nested = MemberPath(path, name);
                if (linkMode) {
                    text = DataObjectLink(moRef, nested, EscapeHtml(name));
                } else {
                    text = RenderDataObjectTable(moRef, CheckedCast<DataObject>(value), nested);
                    shown = value->GetType();
                }
                break;
            }
            case TypeKind::ManagedObject: {
                auto* ref = CheckedCast<MoRef>(value);
                const char* format = _pravlMode ? "<a href=\"%1/?moid=%2&amp;pravl=1\">%3</a>%4"
                                                : "<a href=\"%1/?moid=%2\">%3</a>%4";
                text = FormatString(format, _basePath, EscapeUrl(ref->GetId()),
                                    EscapeHtml(ref->GetId()),
                                    EscapeHtml(GetNameStringFromMORef(ref)));
                if (ref->GetManagedType()) shown = ref->GetManagedType();
                break;
            }
            case TypeKind::Array: {
                std::string cell;
                Quillet::StackStringWriter cellWriter(cell);
                RenderArray(name, static_cast<const ArrayType*>(type)->GetElementType(), value,
                            moRef, path, cellWriter, linkMode);
                text = std::move(cell);
                break;
            }
            default:  // the plain kinds and enums
                text = EscapeHtml(ValueText(value));
                break;
        }
    }
    if (secret) text = FormatString(kSecretText, EscapeHtml(QuoteForScript(text)));
    WriteText(writer, FormatString(rowFormat, GetMappedName(shown), name, text));
}

template <class T>
void DebugBrowseRenderer::RenderPrimitiveArray(Any* value, Quillet::Writer& writer) const {
    auto* array = CheckedCast<Array<T>>(value);
    if (array->elements.empty()) return;
    DebugBrowseArrayCell cell(writer);
    for (const T& element : array->elements) {
        cell.Next();
        Ref<Any> boxed(Box(element));
        RenderProperty("", GetType<T>(), boxed.GetPtr(), nullptr, "", kArrayRow, writer, true,
                       false);
    }
}

void DebugBrowseRenderer::RenderArray(const std::string& name, const Type* elementType,
                                      Any* value, const MoRef* moRef, const std::string& path,
                                      Quillet::Writer& writer, bool linkMode) const {
    switch (elementType->GetKind()) {
        case TypeKind::Boolean: return RenderPrimitiveArray<bool>(value, writer);
        case TypeKind::Byte: return RenderPrimitiveArray<signed char>(value, writer);
        case TypeKind::Short: return RenderPrimitiveArray<short>(value, writer);
        case TypeKind::Int: return RenderPrimitiveArray<int>(value, writer);
        case TypeKind::Long: return RenderPrimitiveArray<long>(value, writer);
        case TypeKind::Float: return RenderPrimitiveArray<float>(value, writer);
        case TypeKind::Double: return RenderPrimitiveArray<double>(value, writer);
        case TypeKind::String: return RenderPrimitiveArray<std::string>(value, writer);
        case TypeKind::DateTime: return RenderPrimitiveArray<Quillet::System::DateTime>(value, writer);
        case TypeKind::Uri: return RenderPrimitiveArray<Uri>(value, writer);
        case TypeKind::Binary: return RenderPrimitiveArray<std::vector<unsigned char>>(value, writer);
        case TypeKind::TypeName: return RenderPrimitiveArray<TypeName>(value, writer);
        case TypeKind::MethodName: return RenderPrimitiveArray<MethodName>(value, writer);
        case TypeKind::PropertyPath: return RenderPrimitiveArray<PropertyPath>(value, writer);
        case TypeKind::Enum: {
            Ref<Any> names = AsEnumType(elementType)->NamesFromArray(value);
            return RenderPrimitiveArray<std::string>(names.GetPtr(), writer);
        }
        case TypeKind::ManagedObject: {
            auto* array = CheckedCast<DataArrayBase>(value);
            if (array->GetLength() == 0) return;
            DebugBrowseArrayCell cell(writer);
            for (uint32_t i = 0; i < array->GetLength(); ++i) {
                cell.Next();
                RenderProperty("", elementType, array->GetAt(i), moRef, path, kArrayRow, writer,
                               linkMode, false);
            }
            return;
        }
        case TypeKind::Any:
        case TypeKind::DataObject:
        case TypeKind::Fault:
            return RenderDataArray(name, elementType, value, moRef, path, writer, linkMode);
        default:  // arrays of arrays
            return;
    }
}

void DebugBrowseRenderer::RenderDataArray(const std::string& name, const Type* elementType,
                                          Any* value, const MoRef* moRef,
                                          const std::string& path, Quillet::Writer& writer,
                                          bool linkMode) const {
    const DataObjectType* dataType = AsDataObjectType(elementType);
    auto* array = CheckedCast<DataArrayBase>(value);
    if (array->GetLength() == 0) return;
    DataProperty* key = dataType->FindProperty("key");
    if (linkMode && !key) {
        WriteText(writer, DataObjectLink(moRef, MemberPath(path, name), name));
        return;
    }
    DebugBrowseArrayCell cell(writer);
    for (uint32_t i = 0; i < array->GetLength(); ++i) {
        cell.Next();
        auto* element = CheckedCast<DataObject>(array->GetAt(i));
        std::string elementName;
        if (key && element) {
            if (key->IsOptional() && !key->IsSet(element)) {
                elementName = FormatString("%1[<Unset>]", name);
            } else {
                switch (key->GetType()->GetKind()) {
                    case TypeKind::Int:
                        elementName = FormatString("%1[%2]", name, key->GetInt(element));
                        break;
                    case TypeKind::String:
                        elementName = FormatString("%1[\"%2\"]", name, key->GetString(element));
                        break;
                    case TypeKind::ManagedObject: {
                        Ref<Any> ref = key->GetValue(element);
                        elementName = FormatString("%1[\"%2\"]", name,
                                                   CheckedCastRef<MoRef>(ref)->GetId());
                        break;
                    }
                    default: break;
                }
            }
        }
        std::string row = kArrayRow;
        const Type* rowType = element ? element->GetType() : elementType;
        if (linkMode) row = FormatString(kDataArrayLinkRow, GetMappedName(rowType));
        RenderProperty(elementName, elementType, element, moRef, path, row, writer, linkMode,
                       false);
    }
}

void DebugBrowseRenderer::RenderDataObjectRows(const MoRef* moRef, DataObject* object,
                                               const std::string& path, Quillet::Writer& writer,
                                               bool linkMode) const {
    std::vector<DataProperty*> properties;
    object->GetDataType()->GetProperties(properties);
    if (!_pravlMode) {
        std::erase_if(properties, [&](DataProperty* p) { return !p->IsVisibleIn(_version); });
        std::stable_sort(properties.begin(), properties.end(),
                         [](DataProperty* a, DataProperty* b) { return a->GetName() < b->GetName(); });
    }
    for (DataProperty* property : properties) {
        Ref<Any> value = property->GetValue(object);
        RenderProperty(property->GetName(), property->GetType(), value.GetPtr(), moRef, path,
                       kPropertyRow, writer, linkMode, property->IsSecret());
    }
}

std::string DebugBrowseRenderer::RenderDataObjectTable(const MoRef* moRef, DataObject* object,
                                                       const std::string& path) const {
    std::string table = kDataTableOpen;
    Quillet::StackStringWriter writer(table);
    RenderDataObjectRows(moRef, object, path, writer, false);
    table += "</table>";
    return table;
}

void DebugBrowseRenderer::RenderManagedObject(ManagedObject* object, Quillet::Writer& writer,
                                              DebugBrowseValues& values) const {
    const ManagedObjectType* type = AsManagedObjectType(object->GetType());
    std::vector<ManagedProperty*> properties;
    type->GetProperties(properties);
    if (!_pravlMode) {
        std::erase_if(properties, [&](ManagedProperty* p) { return !p->IsVisibleIn(_version); });
        std::stable_sort(
            properties.begin(), properties.end(),
            [](ManagedProperty* a, ManagedProperty* b) { return a->GetName() < b->GetName(); });
    }
    auto* provider = dynamic_cast<PropertyProvider*>(object);
    for (ManagedProperty* property : properties) {
        Ref<Any> value;
        try {
            if (provider) provider->ReadProperty(property->GetName(), false, nullptr, false, value);
        } catch (const Quillet::Exception& e) {
            QUILLET_LOG(_logger.GetPtr(), Info, "_FetchPropertyPath %1 exception %2",
                        property->GetName(), e);
            value = nullptr;
        }
        values[property->GetName()] = value;
        RenderProperty(property->GetName(), property->GetType(), value.GetPtr(),
                       object->GetMoRef(), "", kPropertyRow, writer, true, false);
    }
    WriteText(writer, "</table>");
    WriteText(writer, "<br />");
    WriteText(writer, kMethodsOpen);
    std::vector<ManagedMethod*> methods;
    type->ListMethods(methods, true);
    if (!_pravlMode) {
        std::erase_if(methods, [&](ManagedMethod* m) {
            return !m->IsVisibleIn(_version) || m->IsInternal();
        });
    }
    std::stable_sort(methods.begin(), methods.end(), [](ManagedMethod* a, ManagedMethod* b) {
        return a->GetName() < b->GetName();
    });
    const std::string& id = object->GetMoRef()->GetId();
    for (ManagedMethod* method : methods) {
        DataField* result = method->GetResult();
        std::string returnType = result && result->GetType() ? GetMappedName(result->GetType())
                                                             : std::string("void");
        std::string link = FormatString(
            "<a href=\"javascript:openMethodInvocationWindow('%1','%2','%3', %4)\">%5</a>",
            _basePath, id, method->GetName(), _pravlMode, GetMethodName(method));
        WriteText(writer, FormatString("<tr><td class=\"c1\" nowrap=\"nowrap\">%1</td><td "
                                 "nowrap=\"nowrap\">%2</td></tr>",
                                 returnType, link));
    }
}

}  // namespace Ostik
