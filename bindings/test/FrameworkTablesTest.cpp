// The framework's own type tables (units pravl, pravl.fault and pravl.infra,
// written by hand in the type system) against their schema files: every
// type, property, method, parameter and declared fault as the registry holds
// it, line by line against what schema_lines.py prints for the files, so
// that the two cannot drift apart.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "bindings/test/SchemaFixture.h"
#include "bindings/test/SchemaLines.h"
#include "ostik/typeSystem/Type.h"

namespace {

using namespace Ostik;
using namespace Bindings::Testing;

class FrameworkTablesTest : public Bindings::Testing::SchemaFixture {};

TEST_F(FrameworkTablesTest, HandWrittenTablesAreTheirSchemaFiles) {
    // Each registered type belongs to the unit with the longest namespace
    // that its name continues.
    std::vector<std::string> all, framework;
    for (const Bindings::SchemaUnitInfo& unit : Units()) {
        all.push_back(unit.unitNamespace);
        if (unit.framework) framework.push_back(unit.unitNamespace);
    }
    ASSERT_EQ(framework,
              (std::vector<std::string>{"pravl", "pravl.fault", "pravl.infra"}));
    auto unitOf = [&](const std::string& name) {
        std::string best;
        for (const std::string& u : all) {
            if (name.size() > u.size() && name.compare(0, u.size(), u) == 0 &&
                name[u.size()] == '.' && u.size() > best.size()) {
                best = u;
            }
        }
        return best;
    };
    SchemaLineSet registry;
    for (const Type* type : TypeRegistry::Get()->GetTypes()) {
        // Primitives are the schema's vocabulary, not types of a unit.
        if (type->GetKind() == TypeKind::Any || IsPrimitiveKind(type->GetKind()))
            continue;
        const std::string unit = unitOf(type->GetName());
        for (const std::string& f : framework) {
            if (unit == f) DescribeType(*type, registry);
        }
    }
    const SchemaLineSet schema = SchemaFileLines(framework);
    ASSERT_GT(schema.size(), 40u);
    ExpectSameLines(schema, registry);
}

}  // namespace
