#pragma once
// Generic equality and differences of values. Every function takes values as
// raw pointers (either may be null) and never takes or drops references on
// its arguments. The flags word comes from the property being compared:
// 1 array (a null array equals an empty one), 2 optional (with the partial
// flag a null second value matches), 32 link (string arrays compared as sets).
//
// Difference paths: a prefix, then ".name" per property and "[key]" per
// keyed array element; an integer key is written in decimal, any other key
// in double quotes with a backslash before every backslash and double quote.

#include <cstdint>
#include <string>
#include <vector>

#include "quillet/system/DateTime.h"
#include "quillet/system/Optional.h"
#include "ostik/typeSystem/TextValues.h"
#include "ostik/typeSystem/Values.h"

namespace Ostik {

class DataProperty;

enum DiffFlag : uint64_t {
    DiffArray = 0x1,
    DiffOptional = 0x2,
    DiffLink = 0x20,
};

// Three ordered lists of property paths; the operations only append.
struct PropertyDiffSet {
    std::vector<std::string> added;    // array elements only in the second value
    std::vector<std::string> removed;  // array elements only in the first value
    std::vector<std::string> changed;  // values that differ

    // Appends prefix + suffix to changed.
    static void AddPath(const std::string& prefix, const char* suffix, PropertyDiffSet& diffs);
    bool IsEmpty() const { return added.empty() && removed.empty() && changed.empty(); }
};

bool AreEqual(const Any* a, const Any* b, uint64_t flags, bool partial);
inline bool AreEqualStrict(const Any* a, const Any* b) { return AreEqual(a, b, 0, false); }
inline bool AreDifferent(const Any* a, const Any* b) { return !AreEqual(a, b, 0, true); }
// Element by element in order; a null array counts as empty.
bool ArraysEqual(const DataArrayBase* a, const DataArrayBase* b, uint64_t flags, bool partial);

// Nothing when a and b are the same pointer; otherwise DiffValues at prefix + suffix.
void DiffProperty(const Any* a, const Any* b, const std::string& prefix, const char* suffix,
                  uint64_t flags, PropertyDiffSet& diffs);
void DiffValues(const Any* a, const Any* b, const std::string& path, uint64_t flags,
                PropertyDiffSet& diffs);
// Keyed arrays (references, data objects with a "key" property) report
// element additions and removals; other arrays record path when unequal.
void DiffArrays(const DataArrayBase* a, const DataArrayBase* b, const std::string& path,
                uint64_t flags, PropertyDiffSet& diffs);
// The two string arrays as sets (null = empty); duplicates count once.
void DiffStringSets(const Array<std::string>* a, const Array<std::string>* b,
                    const std::string& path, PropertyDiffSet& diffs);

enum class ArrayKeyKind { String, Reference, Integer };

// The key of an array element: for a data-object element type the value of
// keyProperty read by its own kind (an unset optional key gives none; text
// kinds, URIs and enum names as strings, a reference's id, integers of every
// width in decimal; any other kind, a data object among them, gives none);
// for a reference element type the reference's id. A null element has no key.
bool GetArrayElementKey(const Any* element, const Type* elementType,
                        const DataProperty* keyProperty, std::string& key, ArrayKeyKind& kind);
// "[key]" in path form.
void AppendKeyElement(std::string& path, const std::string& key, ArrayKeyKind kind);

// Typed differences of the plain members of data types.
template <class T>
void DiffProperty(const T& a, const T& b, const std::string& prefix, const char* suffix,
                  PropertyDiffSet& diffs) {
    if (!(a == b)) PropertyDiffSet::AddPath(prefix, suffix, diffs);
}
template <>
void DiffProperty<PropertyPath>(const PropertyPath& a, const PropertyPath& b,
                                const std::string& prefix, const char* suffix,
                                PropertyDiffSet& diffs);
template <>
void DiffProperty<Quillet::Optional<PropertyPath>>(const Quillet::Optional<PropertyPath>& a,
                                                   const Quillet::Optional<PropertyPath>& b,
                                                   const std::string& prefix, const char* suffix,
                                                   PropertyDiffSet& diffs);

}  // namespace Ostik
