#pragma once
// The serializer driver: one walker over every framework value (data
// objects, faults, arrays, boxed primitives, enums, references, or any of
// these held as Any) that calls a visitor for each piece. The driver decides
// what a value is, which properties the visitor's version knows and in which
// order nested values come; the visitor only writes.
//
// The walk keeps an explicit stack of open containers and never recurses, so
// the depth of a value is never the depth of the thread's stack.

#include <cstdint>
#include <string>
#include <vector>

#include "ostik/typeSystem/TextValues.h"
#include "quillet/system/Object.h"

namespace Quillet::System {
class DateTime;
}

namespace Ostik {

class Any;
class DataField;
class DataObject;
class EnumType;
class MethodFault;
class MoRef;
class Version;

// Where a value sits: a field's own value (index -1) or an element of the
// field's array. A null FieldRef pointer stands for the root value.
struct FieldRef {
    const DataField* field;
    int32_t index;
};

class SerializationVisitor : public Quillet::StackAllocated {
  public:
    virtual ~SerializationVisitor() = default;

    // Called once before the walk; the version returned (or null) filters
    // everything below it.
    virtual const Version* Begin(const FieldRef* field, const Any* value) = 0;
    virtual void End(const FieldRef* field) = 0;
    virtual void BeginDataObject(const FieldRef* field, const DataObject* object) = 0;
    virtual void EndDataObject(const FieldRef* field) = 0;
    // The array is null for a required array field that holds none.
    virtual void BeginArray(const FieldRef* field, const Any* array) = 0;
    virtual void EndArray(const FieldRef* field) = 0;
    virtual void BeginFault(const FieldRef* field, const MethodFault* fault) = 0;
    virtual void EndFault(const FieldRef* field) = 0;
    virtual void VisitBool(const FieldRef* field, bool value) = 0;
    virtual void VisitByte(const FieldRef* field, int8_t value) = 0;
    virtual void VisitShort(const FieldRef* field, int16_t value) = 0;
    virtual void VisitInt(const FieldRef* field, int32_t value) = 0;
    virtual void VisitLong(const FieldRef* field, int64_t value) = 0;
    virtual void VisitFloat(const FieldRef* field, float value) = 0;
    virtual void VisitDouble(const FieldRef* field, double value) = 0;
    virtual void VisitString(const FieldRef* field, const std::string& value) = 0;
    virtual void VisitDateTime(const FieldRef* field,
                               const Quillet::System::DateTime& value) = 0;
    virtual void VisitUri(const FieldRef* field, const Uri& value) = 0;
    virtual void VisitBinary(const FieldRef* field,
                             const std::vector<unsigned char>& value) = 0;
    virtual void VisitMoRef(const FieldRef* field, const MoRef* value) = 0;
    // The key held by a link field. The driver never calls it: a link field
    // reports the string type and arrives as a string.
    virtual void VisitLink(const FieldRef* field, const std::string& key) = 0;
    virtual void VisitEnum(const FieldRef* field, const EnumType* type,
                           const std::string& name) = 0;
    virtual void VisitPropertyPath(const FieldRef* field, const PropertyPath& value) = 0;
    virtual void VisitTypeName(const FieldRef* field, const TypeName& value) = 0;
    virtual void VisitMethodName(const FieldRef* field, const MethodName& value) = 0;
    // The field holds no value.
    virtual void VisitUnset(const FieldRef* field) = 0;
};

// Option bit 0: each fault ends with its message as an extra string field
// "msg".
constexpr uint32_t kSerializeFaultMessage = 1;

// Writes a root value; a null value writes nothing, not even Begin.
void Serialize(const Any* value, SerializationVisitor& visitor, uint32_t options);

// Writes a value as the value of a named field (a parameter, a result). With
// a null field it is Serialize. A field the visitor's version does not know
// gives Begin and End only; a null value gives VisitUnset, or the empty-array
// pair for a required array field.
void SerializeField(const DataField* field, const Any* value,
                    SerializationVisitor& visitor, uint32_t options);

}  // namespace Ostik
