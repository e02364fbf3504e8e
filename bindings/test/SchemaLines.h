#pragma once
// Registered types and schema files written as the same lines, one per type,
// property, method, per-type privilege of a method, parameter, result,
// declared fault and enum value, so that a test compares the registry with
// the files line by line. The lines of the files come from schema_lines.py.

#include <set>
#include <string>
#include <vector>

#include "ostik/typeSystem/Type.h"

namespace Bindings::Testing {

using SchemaLineSet = std::set<std::string>;

// Adds the lines of one registered type.
void DescribeType(const Ostik::Type& type, SchemaLineSet& out);

// The lines of the named units' schema files under bindings/schema.
SchemaLineSet SchemaFileLines(const std::vector<std::string>& units);

// One failure per line found on one side only.
void ExpectSameLines(const SchemaLineSet& schema, const SchemaLineSet& registry);

}  // namespace Bindings::Testing
