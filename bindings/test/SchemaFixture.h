#pragma once
// A test fixture over the registered schema: every module registered once per
// test suite, the schema index's units, the generated records of a unit and
// the flags of a field.

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "bindings/SchemaIndex.h"
#include "bindings/SchemaRegistration.h"
#include "ostik/typeSystem/Field.h"
#include "ostik/typeSystem/TypeRegistry.h"

namespace Bindings::Testing {

// The property-record flags of a field, rebuilt from its answers.
inline uint64_t FlagsOf(const Ostik::DataField& f) {
    using namespace Ostik;
    const std::pair<bool, uint64_t> bits[] = {
        {f.IsArray(), PropertyArray},       {f.IsOptional(), PropertyOptional},
        {f.IsReadOnly(), PropertyReadOnly}, {f.IsLinkable(), PropertyLinkable},
        {f.IsLink(), PropertyLink},         {f.HasFlagBit6(), PropertyBit6},
        {f.HasFlagBit7(), PropertyBit7},    {f.HasFlagBit8(), PropertyBit8},
        {f.IsSecret(), PropertySecret},     {f.HasFlagBit10(), PropertyBit10},
    };
    uint64_t flags = 0;
    for (const auto& [set, bit] : bits) {
        if (set) flags |= bit;
    }
    return flags;
}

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
