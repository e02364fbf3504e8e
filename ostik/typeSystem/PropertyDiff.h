#pragma once
// The difference of two values of one property, optionally below a sub-path
// inside it: the elements added to and removed from arrays, and the paths
// whose values changed. Every path starts with the property's name or with
// the sub-path.

#include <string>
#include <vector>

namespace Ostik {

class Any;
class DataField;

// Empties the three lists, then fills them. A sub-path must begin with the
// property's name and fit its type (else the InvalidArgument fault naming
// the path up to the offending element); values that do not fit the type
// raise the type-mismatch exception; malformed path text raises the path
// parser's fault. On any error the lists stay empty.
void DiffPropertyValues(const DataField& property, const Any* a, const Any* b,
                        std::vector<std::string>& added, std::vector<std::string>& removed,
                        std::vector<std::string>& changed, const std::string* subPath);

}  // namespace Ostik
