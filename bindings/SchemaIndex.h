#pragma once
// The list of the schema's units and their types, generated beside the
// registration tables into the library qel_bindings_index, for tests and
// tools that compare the registry with the schema.

#include <cstdint>

#include "ostik/typeSystem/Records.h"

namespace Bindings {

struct SchemaTypeInfo {
    const char* name;
    const char* wireName;
    uint32_t kind;  // Ostik::TypeKind
};

// One unit (a namespace of a module): its types in registration order and
// the generated type-info units that carry them. A framework unit's tables
// are the type system's own, so it has no generated units.
struct SchemaUnitInfo {
    const char* unitNamespace;
    const char* module;
    const SchemaTypeInfo* types;
    uint32_t typeCount;
    const Ostik::TypeUnit* const* shards;
    uint32_t shardCount;
    bool framework;
};

// Modules dependencies first, each module's units in registration order.
const SchemaUnitInfo* GetSchemaUnits(uint32_t* count);

}  // namespace Bindings
