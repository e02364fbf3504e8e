#pragma once
// The shared accessor functions that every generated data type uses: one set
// of functions driven by the property table, so that a type contributes only
// its class and its constant tables.
//
// Member contract (the generated classes follow it; `offset` in each
// PropertyRecord is offsetof the member in the class):
//   array, or kind any / data / fault / managed  Quillet::Ref<C> for the value class C
//   link (flag 32), not an array                 std::string / Quillet::Optional<std::string>
//   boolean                                      bool; optional: signed char, -1 unset, 0, 1
//   byte, short, int, long, float, double        int8_t ... double; optional: Quillet::Optional<T>
//   string, pravl.URI, pravl.TypeName,           std::string, Ostik::Uri, Ostik::TypeName,
//   pravl.MethodName, pravl.PropertyPath         Ostik::MethodName, Ostik::PropertyPath (or Optional)
//   pravl.DateTime                               Quillet::System::DateTime (or Optional)
//   pravl.Binary                                 std::vector<unsigned char> (or Optional)
//   enum                                         a 32-bit enumeration (or Optional of it)
// Locations follow the record's location types; `swap` exchanges with a
// location of the member's own type. The record must have a typeSlot.

#include <cstdint>
#include <string>

#include "ostik/typeSystem/Records.h"
#include "ostik/typeSystem/Values.h"

namespace Ostik {

void TableGet(const DataTypeRecord& record, DataObject* object, uint32_t index, void* location);
void* TableGetAddress(const DataTypeRecord& record, DataObject* object, uint32_t index);
void TableSet(const DataTypeRecord& record, DataObject* object, uint32_t index,
              const void* location);
void TableSwap(const DataTypeRecord& record, DataObject* object, uint32_t index, void* location);
bool TableIsSet(const DataTypeRecord& record, DataObject* object, uint32_t index);
void TableClear(const DataTypeRecord& record, DataObject* object, uint32_t index);

// The shared Clone, IsEqual and DiffProperties of data objects, member by
// member over the records of the value's type and its bases, root first,
// each record's own properties in table order. A record with own
// properties must use the table accessors (its offsets are read).
//   copy: plain members by value; a counted member gets its value's Clone
//   equal: PropertyPath members by ComparePropertyPaths; optional members
//     equal when both unset or both set and equal, else with `partial` when
//     other's is unset (optional boolean: other's byte -1); counted members
//     by AreEqual with the property's flags
//   difference: ".name" for a differing plain member; DiffProperty with the
//     property's flags for a counted one
// Equality and difference start below `after` when it is given (a class that
// compares its own part of the chain itself). A value of another type is
// unequal, and its difference records prefix.
DataObject* TableClone(const DataObject& source);
// The copy of the members of one record's own properties, as TableClone
// makes it; a generated copy constructor calls it for its own part.
void TableCopyMembers(const DataTypeRecord& record, const DataObject& source,
                      DataObject& target);
bool TableIsEqual(const DataObject& a, const Any* other, bool partial,
                  const DataTypeRecord* after);
void TableDiffProperties(const DataObject& a, const Any* other, const std::string& prefix,
                         PropertyDiffSet& diffs, const DataTypeRecord* after);

template <class T>
DataObject* NewDataObject(const DataTypeRecord&) {
    return new T();
}

template <class T>
Any* NewDataArray(const DataTypeRecord& record) {
    return new DataArray<T>(*record.typeSlot);
}

}  // namespace Ostik

// The accessor fields of a DataTypeRecord for a class T with own properties:
// get, getAddress, set, swap, isSet, clear, newInstance, newArray.
#define OSTIK_TABLE_ACCESSORS(T)                                                        \
    &::Ostik::TableGet, &::Ostik::TableGetAddress, &::Ostik::TableSet, &::Ostik::TableSwap, \
        &::Ostik::TableIsSet, &::Ostik::TableClear, &::Ostik::NewDataObject<T>,           \
        &::Ostik::NewDataArray<T>
