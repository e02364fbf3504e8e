#include "ostik/soap/SoapDeserializationVisitor.h"

#include <deque>
#include <string>
#include <vector>

#include "ostik/soap/FloatText.h"
#include "ostik/soap/parse/ContextHandlers.h"
#include "ostik/typeSystem/Fault.h"
#include "ostik/typeSystem/Field.h"
#include "ostik/typeSystem/FrameworkFaults.h"
#include "ostik/typeSystem/MoRef.h"
#include "ostik/typeSystem/Type.h"
#include "ostik/typeSystem/versions/Version.h"
#include "ostik/typeSystem/versions/VersionMap.h"
#include "quillet/main/xml/Node.h"
#include "quillet/system/DateTime.h"
#include "quillet/system/Exception.h"
#include "quillet/system/Format.h"
#include "quillet/system/StringUtil.h"

namespace Ostik::Soap {
namespace {

using Quillet::Ref;
using Quillet::Xml::ElementNode;

constexpr std::string_view kUrn = "urn:";

[[noreturn]] void ThrowRequestError(const std::string& text) {
    Ref<Fault::InvalidRequest> fault(new Fault::InvalidRequest());
    fault->msg = text;
    fault->Raise();
}

// The text of the element's first text node; empty without one.
std::string TextOf(const ElementNode* element) {
    for (Quillet::Xml::Node* n = element->GetFirstChild(); n; n = n->GetNextSibling()) {
        if (n->GetType() != Quillet::Xml::Node::TEXT_NODE) continue;
        if (auto* text = dynamic_cast<Quillet::Xml::TextNode*>(n)) return text->GetText();
    }
    return {};
}

std::string WithoutPrefix(const std::string& name) {
    const size_t colon = name.rfind(':');
    return colon == std::string::npos ? name : name.substr(colon + 1);
}

template <class T, bool (*parse)(std::string_view, T&)>
T ParseFloating(const std::string& text) {
    T value;
    if (!parse(text, value)) throw Quillet::NumberFormatException(text);
    return value;
}

bool IsAnyField(const FieldRef* ref) {
    return ref && ref->field && ref->field->GetType()->GetKind() == TypeKind::Any;
}

const Type* ElementTypeOf(const Type* type) {
    if (type && type->GetKind() == TypeKind::Array)
        return static_cast<const ArrayType*>(type)->GetElementType();
    return type;
}

class SoapDeserializationVisitorImpl : public SoapDeserializationVisitor,
                                       public Quillet::ObjectImpl {
  public:
    SoapDeserializationVisitorImpl(const Version* version, ElementNode* root,
                                   const Type* rootType, bool localizedFault)
        : _version(version), _localizedFault(localizedFault) {
        if (!_version) _version = VersionOfRoot(root);
        Reset(root, rootType);
    }

    void Reset(ElementNode* root, const Type* rootType) override {
        _rootType = rootType ? rootType : GetType<Any>();
        _root = root;
        _stack.clear();
        _wrapped.clear();
    }

    const Type* Begin(const Version*& version) override {
        version = _version;
        return _rootType;
    }
    void End() override {}

    const Type* BeginDataObject(const FieldRef* field) override {
        ElementNode* element = Next(field);
        if (!element) {
            _stack.push_back({nullptr, nullptr});
            return nullptr;
        }
        const Type* type = TypeOf(field, element);
        Enter(element);
        return ElementTypeOf(type);
    }
    void EndDataObject(const FieldRef*) override { Leave(); }

    int32_t BeginArray(const FieldRef* field) override {
        const bool anyRoot = !field && _rootType->GetKind() == TypeKind::Any;
        if (anyRoot || IsAnyField(field)) {
            ElementNode* wrapper = Next(field);
            _wrapped.push_back(wrapper != nullptr);
            if (!wrapper) return 0;
            Enter(wrapper);
            return CountRun(_stack.back().cursor, nullptr);
        }
        _wrapped.push_back(0);
        if (_stack.empty()) return CountRun(_root.GetPtr(), nullptr);
        if (!field || !field->field) return CountRun(_stack.back().cursor, nullptr);
        return CountRun(_stack.back().cursor, &field->field->GetName());
    }
    void EndArray(const FieldRef*) override {
        const bool wrapped = !_wrapped.empty() && _wrapped.back();
        if (!_wrapped.empty()) _wrapped.pop_back();
        if (wrapped) Leave();
    }

    const Type* BeginAny(const FieldRef* field) override {
        ElementNode* element = Candidate(field);
        return element ? TypeOf(field, element) : nullptr;
    }
    void EndAny(const FieldRef*) override {}

    const Type* BeginFault(const FieldRef* field, std::string& message) override {
        if (!_localizedFault && _stack.empty()) return BeginDataObject(field);
        ElementNode* holder = Next(field);
        ElementNode* fault = holder ? holder->FindChildElement("fault") : nullptr;
        if (!fault) {
            // An absent holder, or one without its fault: nothing to read.
            _stack.push_back({nullptr, nullptr});
            return nullptr;
        }
        Enter(fault);
        std::string xsiType;
        const Type* type = nullptr;
        if (fault->GetAttribute("xsi:type", xsiType)) {
            type = FindType(WithoutPrefix(xsiType));
            CheckAssignable(SlotType(field), type);
        }
        ElementNode* text = holder->FindChildElement("localizedMessage");
        if (!text) return nullptr;
        message = TextOf(text);
        return type;
    }
    void EndFault(const FieldRef*) override {
        if (_stack.empty()) ThrowRequestError("Message contained invalid fault field");
        _stack.pop_back();
    }

    bool ReadBool(const FieldRef* field, bool& value) override {
        return Read(field, [&](const std::string& text, const ElementNode*) {
            const std::string lower = Quillet::StringToLower(text);
            if (lower == "true" || lower == "1") {
                value = true;
            } else if (lower == "false" || lower == "0") {
                value = false;
            } else {
                throw Quillet::TypeMismatchException(text);
            }
        });
    }
    bool ReadByte(const FieldRef* field, int8_t& value) override {
        return ReadWith(field, value, &Quillet::ParseInt8);
    }
    bool ReadShort(const FieldRef* field, int16_t& value) override {
        return ReadWith(field, value, &Quillet::ParseInt16);
    }
    bool ReadInt(const FieldRef* field, int32_t& value) override {
        return ReadWith(field, value, &Quillet::ParseInt);
    }
    bool ReadLong(const FieldRef* field, int64_t& value) override {
        return ReadWith(field, value, &Quillet::ParseInt64);
    }
    bool ReadFloat(const FieldRef* field, float& value) override {
        return ReadWith(field, value, &ParseFloating<float, &ParseFloatText>);
    }
    bool ReadDouble(const FieldRef* field, double& value) override {
        return ReadWith(field, value, &ParseFloating<double, &ParseDoubleText>);
    }
    bool ReadString(const FieldRef* field, std::string& value) override {
        return ReadText(field, value);
    }
    bool ReadDateTime(const FieldRef* field, Quillet::System::DateTime& value) override {
        return ReadWith(field, value, &Quillet::System::DateTime::Parse);
    }
    bool ReadUri(const FieldRef* field, std::string& value) override {
        return ReadText(field, value);
    }
    bool ReadBinary(const FieldRef* field, std::vector<unsigned char>& value) override {
        return Read(field, [&](const std::string& text, const ElementNode* element) {
            try {
                Quillet::Base64Decode(text, value);
            } catch (const Quillet::Base64FormatException&) {
                throw Quillet::InvalidArgumentException(element->GetName());
            }
        });
    }
    bool ReadMoRef(const FieldRef* field, Ref<MoRef>& value,
                   const ServerGuidDefaults* guids) override {
        return Read(field, [&](const std::string& text, const ElementNode* element) {
            std::string typeName;
            if (!element->GetAttribute("type", typeName)) ThrowRequestError("type");
            const Type* type = nullptr;
            try {
                type = _version->FindType(WithoutPrefix(typeName));
            } catch (const Quillet::NotFoundException&) {
            }
            const auto* managed = dynamic_cast<const ManagedObjectType*>(type);
            if (!managed) ThrowRequestError("type");
            std::string guid;
            element->GetAttribute("serverGuid", guid);
            if (guid.empty() && guids && guids->flag) guid = guids->guid;
            value = MoRef::CreateWithServerGuid(managed, text, guid);
        });
    }
    bool ReadLink(const FieldRef* field, std::string& value) override {
        return ReadText(field, value);
    }
    bool ReadEnum(const FieldRef* field, std::string& value) override {
        return ReadText(field, value);
    }
    bool ReadPropertyPath(const FieldRef* field, std::string& value) override {
        return ReadText(field, value);
    }
    bool ReadTypeName(const FieldRef* field, std::string& value) override {
        if (!ReadText(field, value)) return false;
        try {
            if (const Type* type = _version->FindType(value)) value = type->GetName();
        } catch (const Quillet::Exception&) {
            // Kept as received.
        }
        return true;
    }
    bool ReadMethodName(const FieldRef* field, std::string& value) override {
        if (!ReadText(field, value)) return false;
        try {
            if (const ManagedMethod* method = _version->FindMethod(value))
                value = method->GetFullName();
        } catch (const Quillet::Exception&) {
            // Kept as received.
        }
        return true;
    }

  private:
    struct Entry {
        ElementNode* element;
        ElementNode* cursor;
    };

    static const Version* VersionOfRoot(const ElementNode* root) {
        std::string ns;
        if (!root || !root->GetAttribute("xmlns", ns))
            throw Quillet::InvalidArgumentException(
                "Expected version attribute; not found");
        std::string id;
        const bool hasId = root->GetAttribute("versionId", id);
        const Version* version = nullptr;
        VersionMap* map = VersionMap::Get();
        if (map && ns.compare(0, kUrn.size(), kUrn) == 0) {
            const std::string name = ns.substr(kUrn.size());
            version =
                hasId ? map->FindByWireId(name, id) : map->FindNamespaceDefault(name);
        }
        if (!version) throw Quillet::InvalidArgumentException(ns + "/" + id);
        return version;
    }

    void Enter(ElementNode* element) {
        _stack.push_back({element, Quillet::Xml::GetFirstChildElement(element)});
    }
    void Leave() {
        if (!_stack.empty()) _stack.pop_back();
    }

    // Whether the field's element must carry the field's name: all but the
    // elements of an untyped array are named after their field.
    static bool NamedAfterField(const FieldRef* field) {
        return field && field->field && (!IsAnyField(field) || field->index < 0);
    }

    // The element a read of the field would consume, or null.
    ElementNode* Candidate(const FieldRef* field) const {
        if (_stack.empty()) return _root.GetPtr();
        ElementNode* cursor = _stack.back().cursor;
        if (cursor && NamedAfterField(field) &&
            cursor->GetName() != field->field->GetName())
            return nullptr;
        return cursor;
    }

    ElementNode* Next(const FieldRef* field) {
        if (_stack.empty()) {
            ElementNode* element = _root.GetPtr();
            if (element) _root = Quillet::Xml::GetNextSiblingElement(element);
            return element;
        }
        ElementNode* element = Candidate(field);
        if (element) _stack.back().cursor = Quillet::Xml::GetNextSiblingElement(element);
        return element;
    }

    // Consecutive elements from first that share a name (the given one, or
    // first's own).
    static int32_t CountRun(const ElementNode* first, const std::string* name) {
        if (!first) return 0;
        const std::string& wanted = name ? *name : first->GetName();
        int32_t count = 0;
        for (const ElementNode* e = first; e && e->GetName() == wanted;
             e = Quillet::Xml::GetNextSiblingElement(e)) {
            ++count;
        }
        return count;
    }

    // By wire name; "LocalizedMethodFault" is the fault base. Unknown names
    // throw NotFoundException.
    const Type* FindType(const std::string& wireName) const {
        std::string ignored;
        const Type* type = Parse::FindDynamicType(_version, wireName, ignored);
        if (!type) throw Quillet::NotFoundException();
        return type;
    }

    const Type* TypeOf(const FieldRef* field, const ElementNode* element) const {
        const Type* type = nullptr;
        if (field && field->field) {
            if (IsAnyField(field) && field->index >= 0) {
                type = FindTypeOrNull(element->GetName());
            } else {
                type = ElementTypeOf(field->field->GetType());
            }
        } else if (field && field->index >= 0) {
            // An element of a root array: of the root's element type, or
            // named after its own type inside an untyped wrapper.
            type = _rootType->GetKind() == TypeKind::Array
                       ? ElementTypeOf(_rootType)
                       : FindTypeOrNull(element->GetName());
        } else {
            type = _rootType;
        }
        std::string xsiType;
        if (element->GetAttribute("xsi:type", xsiType)) {
            const Type* named = FindType(WithoutPrefix(xsiType));
            CheckAssignable(SlotType(field), named);
            type = named;
        }
        if (!type) ThrowRequestError("type");
        return type;
    }

    // The type of the slot that a value read for the field goes into: a
    // property's (or its array's element) type, or a typed root array's
    // element type; null for the root itself, which the caller checks.
    const Type* SlotType(const FieldRef* field) const {
        if (field && field->field) return ElementTypeOf(field->field->GetType());
        if (field && field->index >= 0 && _rootType->GetKind() == TypeKind::Array)
            return ElementTypeOf(_rootType);
        return nullptr;
    }

    // A data object or fault that goes into a slot must be of the slot's
    // type or a subtype: the slot holds that class.
    static void CheckAssignable(const Type* declared, const Type* named) {
        if (!declared || (declared->GetKind() != TypeKind::DataObject &&
                          declared->GetKind() != TypeKind::Fault)) {
            return;
        }
        const auto* data = dynamic_cast<const DataObjectType*>(ElementTypeOf(named));
        if (!data || !data->IsSubtypeOf(declared)) {
            throw Quillet::TypeMismatchException(
                Quillet::FormatString("Specified dynamic type %1 is not a %2.",
                                      named->GetWireName(), declared->GetWireName()));
        }
    }

    const Type* FindTypeOrNull(const std::string& wireName) const {
        try {
            return FindType(wireName);
        } catch (const Quillet::NotFoundException&) {
            return nullptr;
        }
    }

    template <class F>
    bool Read(const FieldRef* field, F convert) {
        ElementNode* element = Next(field);
        if (!element) return false;
        convert(TextOf(element), element);
        return true;
    }

    // The element's text converted by parse, whose errors pass through.
    template <class T, class P>
    bool ReadWith(const FieldRef* field, T& value, P parse) {
        return Read(field, [&](const std::string& text, const ElementNode*) {
            value = parse(text);
        });
    }

    bool ReadText(const FieldRef* field, std::string& value) {
        return Read(field,
                    [&](const std::string& text, const ElementNode*) { value = text; });
    }

    const Version* _version;
    std::deque<Entry> _stack;
    std::vector<uint8_t> _wrapped;
    const Type* _rootType = nullptr;
    Ref<ElementNode> _root;
    bool _localizedFault;
};

}  // namespace

void CreateSoapDeserializationVisitor(const Version* version, ElementNode* root,
                                      Ref<SoapDeserializationVisitor>& out,
                                      const Type* rootType, bool localizedFault) {
    out = new SoapDeserializationVisitorImpl(version, root, rootType, localizedFault);
}

void DeserializeElement(const Version* version, ElementNode* element,
                        const Type* expected, bool localizedFault, Ref<Any>& result,
                        MissingPropertyList* missing, const ServerGuidDefaults* guids,
                        PendingLinkList* links) {
    Ref<SoapDeserializationVisitor> visitor;
    CreateSoapDeserializationVisitor(version, element, visitor, expected, localizedFault);
    Deserialize(visitor.GetPtr(), missing, links, result, guids);
}

}  // namespace Ostik::Soap
