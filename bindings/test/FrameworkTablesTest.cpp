// The framework's own type tables (units pravl, pravl.fault and pravl.infra,
// written by hand in the type system) against their schema files: every
// type, property, method, parameter and declared fault as the registry holds
// it, line by line against what a python3 reader of the files prints, so
// that the two cannot drift apart.

#include <gtest/gtest.h>

#include <cstdio>
#include <set>
#include <string>
#include <vector>

#include "bindings/test/SchemaFixture.h"
#include "ostik/typeSystem/Field.h"
#include "ostik/typeSystem/Type.h"
#include "ostik/typeSystem/versions/Version.h"

namespace {

using namespace Ostik;

using Bindings::Testing::FlagsOf;

std::string Or(const std::string& text) {
    return text.empty() ? "-" : text;
}

std::string VersionText(const Version* version) {
    return version ? version->GetName() : "-";
}

// Primitives by kind number, everything else by name; the element type of an array.
std::string TypeText(const Type* type) {
    if (type->GetKind() == TypeKind::Array)
        type = static_cast<const ArrayType*>(type)->GetElementType();
    const TypeKind kind = type->GetKind();
    if (kind == TypeKind::Any || IsPrimitiveKind(kind)) {
        return "kind:" + std::to_string(static_cast<uint32_t>(kind));
    }
    return type->GetName();
}

std::string FieldLine(const char* kind, const std::string& where, const DataField& f,
                      const std::string& privilege) {
    return std::string(kind) + " " + where + " type=" + TypeText(f.GetDeclaredType()) +
           " flags=" + std::to_string(FlagsOf(f)) +
           " since=" + VersionText(f.GetVersion()) + " privilege=" + Or(privilege);
}

void DescribeManaged(const ManagedObjectType& type, std::set<std::string>& out) {
    for (const PropertyRecord* p = type.GetRecord().properties; p && p->name; ++p) {
        const ManagedProperty* property = type.FindProperty(p->name);
        out.insert(FieldLine("property", type.GetName() + "." + p->name, *property,
                             property->GetPrivilegeId()));
    }
    std::vector<ManagedMethod*> methods;
    type.ListMethods(methods, false);
    for (const ManagedMethod* m : methods) {
        const std::string where = type.GetName() + "." + m->GetName();
        out.insert("method " + where + " wire=" + m->GetWireName() +
                   " since=" + VersionText(m->GetVersion()) + " privilege=" +
                   Or(m->GetPrivilegeId(&type)) + " task=" + (m->IsTask() ? "1" : "0") +
                   " internal=" + (m->IsInternal() ? "1" : "0"));
        for (const DataField* p : m->GetParameters()) {
            out.insert(FieldLine("parameter", where + "." + p->GetName(), *p,
                                 p->GetPrivilegeId()));
        }
        if (const DataField* result = m->GetResult()) {
            out.insert(FieldLine("result", where, *result, result->GetPrivilegeId()));
        }
        std::vector<const DataObjectType*> faults;
        m->GetFaults(faults);
        for (const DataObjectType* f : faults)
            out.insert("fault " + where + " " + f->GetName());
    }
}

void Describe(const Type& type, std::set<std::string>& out) {
    out.insert("type " + type.GetName() +
               " kind=" + std::to_string(static_cast<uint32_t>(type.GetKind())) +
               " wire=" + type.GetWireName() +
               " base=" + (type.GetBaseType() ? type.GetBaseType()->GetName() : "-") +
               " since=" + VersionText(type.GetVersion()));
    switch (type.GetKind()) {
        case TypeKind::DataObject:
        case TypeKind::Fault: {
            const DataObjectType& data = *AsDataObjectType(&type);
            for (uint32_t i = 0; i < data.GetOwnTableSize(); ++i) {
                const DataProperty* p = data.GetOwnProperty(i);
                out.insert(FieldLine("property", type.GetName() + "." + p->GetName(), *p,
                                     p->GetPrivilegeId()));
            }
            break;
        }
        case TypeKind::ManagedObject:
            DescribeManaged(*AsManagedObjectType(&type), out);
            break;
        case TypeKind::Enum: {
            const EnumType& e = *AsEnumType(&type);
            for (size_t i = 0; i < e.GetValueNames().size(); ++i) {
                out.insert("value " + type.GetName() + "." + e.GetValueNames()[i] + " " +
                           std::to_string(i));
            }
            break;
        }
        default:
            break;
    }
}

std::set<std::string> SchemaLines(const std::vector<std::string>& units) {
    std::string command = "python3 " + std::string(QEL_SOURCE_ROOT) +
                          "bindings/test/framework_tables.py " + QEL_SOURCE_ROOT +
                          "bindings/schema";
    for (const std::string& unit : units) command += " " + unit;
    std::set<std::string> lines;
    FILE* pipe = ::popen(command.c_str(), "r");
    if (!pipe) return lines;
    std::string all;
    char buffer[4096];
    for (size_t n; (n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0;)
        all.append(buffer, n);
    EXPECT_EQ(::pclose(pipe), 0) << command;
    for (size_t at = 0, end; (end = all.find('\n', at)) != std::string::npos;
         at = end + 1) {
        lines.insert(all.substr(at, end - at));
    }
    return lines;
}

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
    std::set<std::string> registry;
    for (const Type* type : TypeRegistry::Get()->GetTypes()) {
        // Primitives are the schema's vocabulary, not types of a unit.
        if (type->GetKind() == TypeKind::Any || IsPrimitiveKind(type->GetKind()))
            continue;
        const std::string unit = unitOf(type->GetName());
        for (const std::string& f : framework) {
            if (unit == f) Describe(*type, registry);
        }
    }
    const std::set<std::string> schema = SchemaLines(framework);
    ASSERT_GT(schema.size(), 40u);
    for (const std::string& line : schema) {
        EXPECT_TRUE(registry.count(line)) << "only in the schema: " << line;
    }
    for (const std::string& line : registry) {
        EXPECT_TRUE(schema.count(line)) << "only in the tables:  " << line;
    }
}

}  // namespace
