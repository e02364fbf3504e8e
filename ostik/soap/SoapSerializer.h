#pragma once
// The SOAP value encoding: the serializer visitor that writes framework
// values as SOAP-encoded XML, one element per value named after the field
// that holds it, with xsi:type wherever a reader could not otherwise know the
// value's type. The streaming parser of ostik/soap/parse reads this form back.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "ostik/soap/Serializer.h"
#include "quillet/system/Ref.h"

namespace Quillet {
class Writer;
}

namespace Ostik {
class Type;
}

namespace Ostik::Soap {

// Options of the visitor (not of the driver).
constexpr uint32_t kWrapFaults =
    1;                             // every fault in the localized form, also at the root
constexpr uint32_t kPretty = 2;    // indentation and line breaks
constexpr uint32_t kComments = 4;  // XML comments; only with kPretty

class SoapSerializationVisitor : public SerializationVisitor {
  public:
    // A null root name means "obj", a null server GUID an empty one. The
    // version is the one the output is meant for: what it does not know is
    // left out.
    SoapSerializationVisitor(Quillet::Writer* writer, const Version* version,
                             const std::string* defaultServerGuid, const char* rootName,
                             uint32_t options);
    // Hands buffered output to the writer; a writer error is then lost.
    ~SoapSerializationVisitor() override;

    const Version* Begin(const FieldRef* field, const Any* value) override;
    void End(const FieldRef* field) override;
    void BeginDataObject(const FieldRef* field, const DataObject* object) override;
    void EndDataObject(const FieldRef* field) override;
    void BeginArray(const FieldRef* field, const Any* array) override;
    void EndArray(const FieldRef* field) override;
    void BeginFault(const FieldRef* field, const MethodFault* fault) override;
    void EndFault(const FieldRef* field) override;
    void VisitBool(const FieldRef* field, bool value) override;
    void VisitByte(const FieldRef* field, int8_t value) override;
    void VisitShort(const FieldRef* field, int16_t value) override;
    void VisitInt(const FieldRef* field, int32_t value) override;
    void VisitLong(const FieldRef* field, int64_t value) override;
    void VisitFloat(const FieldRef* field, float value) override;
    void VisitDouble(const FieldRef* field, double value) override;
    void VisitString(const FieldRef* field, const std::string& value) override;
    void VisitDateTime(const FieldRef* field,
                       const Quillet::System::DateTime& value) override;
    void VisitUri(const FieldRef* field, const Uri& value) override;
    void VisitBinary(const FieldRef* field,
                     const std::vector<unsigned char>& value) override;
    void VisitMoRef(const FieldRef* field, const MoRef* value) override;
    void VisitLink(const FieldRef* field, const std::string& key) override;
    void VisitEnum(const FieldRef* field, const EnumType* type,
                   const std::string& name) override;
    void VisitPropertyPath(const FieldRef* field, const PropertyPath& value) override;
    void VisitTypeName(const FieldRef* field, const TypeName& value) override;
    void VisitMethodName(const FieldRef* field, const MethodName& value) override;
    void VisitUnset(const FieldRef* field) override;

    // Hands the buffered output to the writer.
    void Flush();
    // How many ill-formed UTF-8 sequences in text values went out as U+FFFD.
    size_t GetReplacedCount() const { return _replaced; }

  private:
    const std::string* ElementName(const FieldRef* field) const;
    bool NeedsXsiType(const FieldRef* field, const Type* valueType) const;
    const std::string& TypeNamespace(const Type* type) const;
    const std::string* TypePrefix(const Type* type);
    const std::string* Enclosing() const { return _prefixes.back(); }
    void Put(const char* text, size_t length) { _out.append(text, length); }
    void Put(const std::string& text) { _out.append(text); }
    void PutEscaped(const char* text, size_t length);
    void PutEscaped(const std::string& text) { PutEscaped(text.data(), text.size()); }
    void PutQualified(const std::string* prefix, const std::string& name);
    void PutRootDeclarations();
    void Indent();
    void Newline();
    void Comment(const char* text);
    void OptionalComment(const FieldRef* field);
    // The start tag of a data object, array wrapper, fault or enum; pushes
    // the name and the prefix its children use.
    void StartTag(const std::string* name, const Type* xsiType,
                  const char* literalXsiType, bool rootDeclarations,
                  bool defaultNamespaceOnly);
    void EndTag();
    // <name [xsi:type="xsdType"]>, then the caller's text, then CloseSimple.
    void OpenSimple(const FieldRef* field, const Type* type, const char* xsdType);
    void CloseSimple(const FieldRef* field);
    void Simple(const FieldRef* field, const Type* type, const char* xsdType,
                const char* text, size_t length);
    void SimpleEscaped(const FieldRef* field, const Type* type, const char* xsdType,
                       const std::string& text);
    void MaybeFlush();

    Quillet::Ref<Quillet::Writer> _writer;
    const Version* _version;
    std::vector<const std::string*> _names;
    std::vector<const std::string*> _prefixes;
    std::vector<uint8_t> _arrayWrapped;
    std::vector<uint8_t> _faultForms;
    std::vector<const std::string*> _faultMessages;
    std::string _rootName;
    std::string _pending;
    const std::string* _defaultNamespace;
    const std::string* _referenceNamespace;
    const std::string* _versionNamespace;
    std::string _referencePrefix;
    std::string _referenceDeclaration;
    std::string _serverGuid;
    std::string _out;
    bool _wrapFaults;
    bool _singleNamespace;
    bool _internal;
    bool _pretty;
    bool _comments;
    int32_t _depth = 0;
    size_t _replaced = 0;
};

// The text with each ill-formed UTF-8 sequence replaced by U+FFFD; replaced
// grows by the number of replacements.
std::string ToWellFormedUtf8(std::string_view text, size_t& replaced);

// The value as XML text for the version, with the root element "obj" and
// faults in the localized form; the string is reserved to the capacity.
std::string SerializeToXmlString(const Any* value, size_t capacity,
                                 const Version* version);

}  // namespace Ostik::Soap
