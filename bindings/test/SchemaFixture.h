#pragma once
// A test fixture over the registered schema: every module registered once per
// test suite, the schema index's units and the generated records of a unit.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "bindings/SchemaIndex.h"
#include "bindings/SchemaRegistration.h"
#include "ostik/typeSystem/TypeRegistry.h"

namespace Bindings::Testing {

class SchemaFixture : public ::testing::Test {
protected:
    static void SetUpTestSuite() { RegisterAllSchemaModules(); }

    static std::vector<SchemaUnitInfo> Units() {
        uint32_t count = 0;
        const SchemaUnitInfo* units = GetSchemaUnits(&count);
        return {units, units + count};
    }

    static const SchemaUnitInfo* Unit(const std::string& name) {
        uint32_t count = 0;
        const SchemaUnitInfo* units = GetSchemaUnits(&count);
        for (uint32_t i = 0; i < count; ++i) {
            if (name == units[i].unitNamespace) return &units[i];
        }
        return nullptr;
    }

    // The generated records of a unit, in registration order (none for the
    // framework's units, whose tables are the type system's).
    static std::vector<const Ostik::TypeListEntry*> Records(const SchemaUnitInfo& unit) {
        std::vector<const Ostik::TypeListEntry*> out;
        for (uint32_t s = 0; s < unit.shardCount; ++s) {
            const Ostik::TypeUnit& shard = *unit.shards[s];
            for (uint32_t i = 0; i < shard.typeCount; ++i) out.push_back(&shard.types[i]);
        }
        return out;
    }

    static const Ostik::Type* Find(const std::string& name) {
        return Ostik::TypeRegistry::Get()->FindType(name);
    }
};

}  // namespace Bindings::Testing
