#pragma once
// The deserializer driver: the generic reader of framework values from any
// source that can answer, field by field, whether a value is present and
// what it is. The driver walks the expected types, creates the values, sets
// the properties, enforces the required ones and skips what the source's
// version does not have, reporting the required properties so skipped.
//
// The walk keeps an explicit stack of open containers and never recurses, so
// the depth of a value is never the depth of the thread's stack.

#include <cstdint>
#include <string>
#include <vector>

#include "ostik/soap/ResultFilter.h"
#include "ostik/soap/Serializer.h"
#include "ostik/soap/parse/ContextHandlers.h"
#include "quillet/system/Object.h"
#include "quillet/system/Ref.h"

namespace Quillet {
class Reader;
}
namespace Quillet::System {
class DateTime;
}
namespace Quillet::Xml {
class XMLParserPool;
}

namespace Ostik {

class MoRef;
class Type;
class Version;

using ServerGuidDefaults = Soap::Parse::ServerGuidDefaults;

// The defaults every caller of this process passes: no server GUID.
const ServerGuidDefaults& GetServerGuidDefaults();

// A link as the reader left it: the key of the object it names, with the
// object and the property that hold it, for a caller that resolves keys
// once the whole value is read. A link array gives one entry per key.
struct PendingLink {
    Quillet::Ref<DataObject> owner;
    const DataField* field = nullptr;
    std::string key;
};
using PendingLinkList = std::vector<PendingLink>;

// A source of values. Every operation but Begin and End takes the place of
// the value (null for the root); each Read returns true when the value is
// present and only then sets the out value.
class DeserializationVisitor : public virtual Quillet::Object {
  public:
    // The root's type; version is set to the one the source was written in,
    // or null for no filtering.
    virtual const Type* Begin(const Version*& version) = 0;
    virtual void End() = 0;
    // The object's type, or null when absent; EndDataObject follows either way.
    virtual const Type* BeginDataObject(const FieldRef* field) = 0;
    virtual void EndDataObject(const FieldRef* field) = 0;
    // The element count; below 1 means none.
    virtual int32_t BeginArray(const FieldRef* field) = 0;
    virtual void EndArray(const FieldRef* field) = 0;
    // The type of the value found, or null.
    virtual const Type* BeginAny(const FieldRef* field) = 0;
    virtual void EndAny(const FieldRef* field) = 0;
    virtual const Type* BeginFault(const FieldRef* field, std::string& message) = 0;
    virtual void EndFault(const FieldRef* field) = 0;
    virtual bool ReadBool(const FieldRef* field, bool& value) = 0;
    virtual bool ReadByte(const FieldRef* field, int8_t& value) = 0;
    virtual bool ReadShort(const FieldRef* field, int16_t& value) = 0;
    virtual bool ReadInt(const FieldRef* field, int32_t& value) = 0;
    virtual bool ReadLong(const FieldRef* field, int64_t& value) = 0;
    virtual bool ReadFloat(const FieldRef* field, float& value) = 0;
    virtual bool ReadDouble(const FieldRef* field, double& value) = 0;
    virtual bool ReadString(const FieldRef* field, std::string& value) = 0;
    virtual bool ReadDateTime(const FieldRef* field,
                              Quillet::System::DateTime& value) = 0;
    virtual bool ReadUri(const FieldRef* field, std::string& value) = 0;
    virtual bool ReadBinary(const FieldRef* field, std::vector<unsigned char>& value) = 0;
    virtual bool ReadMoRef(const FieldRef* field, Quillet::Ref<MoRef>& value,
                           const ServerGuidDefaults* guids) = 0;
    // Not called by the driver: a link field reports the string type.
    virtual bool ReadLink(const FieldRef* field, std::string& value) = 0;
    // The value's name; the driver converts it.
    virtual bool ReadEnum(const FieldRef* field, std::string& value) = 0;
    virtual bool ReadPropertyPath(const FieldRef* field, std::string& value) = 0;
    // Framework names.
    virtual bool ReadTypeName(const FieldRef* field, std::string& value) = 0;
    virtual bool ReadMethodName(const FieldRef* field, std::string& value) = 0;

  protected:
    ~DeserializationVisitor() = default;
};

// Reads the root value into result. Errors of the source and of the type
// system pass through; a required property that the source lacks throws
// InvalidArgumentException "<type>.<property>". After an error the result
// holds whatever was stored before it.
void Deserialize(DeserializationVisitor* visitor, Quillet::Ref<Any>& result,
                 const ServerGuidDefaults* guids);
// The same, appending the required properties that the source's version
// lacks, with their objects, to missing.
void Deserialize(DeserializationVisitor* visitor, MissingPropertyList* missing,
                 Quillet::Ref<Any>& result, const ServerGuidDefaults* guids);
// The same, appending every non-empty link it reads to links.
void Deserialize(DeserializationVisitor* visitor, MissingPropertyList* missing,
                 PendingLinkList* links, Quillet::Ref<Any>& result,
                 const ServerGuidDefaults* guids);

// The SOAP text of one serialized value, read by the streaming parser and
// completed through the filter. A text that does not parse is logged and
// throws InvalidRequest; the filter is not called then.
void DeserializeFromString(const std::string& text, Quillet::Ref<Any>& result,
                           const Version* version, const Type* expected,
                           ResultFilter* filter, const ServerGuidDefaults* guids);
void DeserializeFromReader(Quillet::Reader* reader, Quillet::Ref<Any>& result,
                           const Version* version, const Type* expected,
                           ResultFilter* filter, const ServerGuidDefaults* guids);

// The process-wide XML parser pool; all threads get the same one.
void GetXmlParserPool(Quillet::Ref<Quillet::Xml::XMLParserPool>& out);

}  // namespace Ostik
