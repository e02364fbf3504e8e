/*
 * Turns registered types and schema files into sets of text lines and reports where the two sets
 * differ. DescribeType writes a header line for a type and then, depending on its kind, lines for
 * its properties, its enum values or, through DescribeManaged, its methods with their parameters,
 * results, faults and privileges. SchemaFileLines gets the other side by running a Python script
 * and splitting its output. ExpectSameLines looks up each line of one set in the other as a whole
 * string, so the wording and spacing built here must match the script's output exactly.
 */
#include "bindings/test/SchemaLines.h"

#include <gtest/gtest.h>

#include <cstdio>

#include "bindings/test/SchemaFixture.h"
#include "ostik/typeSystem/Field.h"
#include "ostik/typeSystem/Records.h"
#include "ostik/typeSystem/TypeRegistry.h"
#include "ostik/typeSystem/versions/Version.h"

namespace Bindings::Testing {

namespace {

using namespace Ostik;

// The dash keeps a value after each "name=" even when the text is empty.
std::string Or(const std::string& text) {
    return text.empty() ? "-" : text;
}

std::string VersionText(const Version* version) {
    return version ? version->GetName() : "-";
}

// Primitives by kind number, everything else by name; the element type of an array.
std::string TypeText(const Type* type) {
    // Only the element type is named here; that the field is an array still shows in its line
    // through the PropertyArray bit of the flags.
    if (type->GetKind() == TypeKind::Array)
        type = static_cast<const ArrayType*>(type)->GetElementType();
    const TypeKind kind = type->GetKind();
    if (kind == TypeKind::Any || IsPrimitiveKind(kind)) {
        return "kind:" + std::to_string(static_cast<uint32_t>(kind));
    }
    return type->GetName();
}

// The caller passes the position and the privilege; type, flags and version are read from the
// field itself.
std::string FieldLine(const char* kind, const std::string& where, size_t at,
                      const DataField& f, const std::string& privilege) {
    return std::string(kind) + " " + where + " at=" + std::to_string(at) +
           " type=" + TypeText(f.GetDeclaredType()) +
           " flags=" + std::to_string(FlagsOf(f)) +
           " since=" + VersionText(f.GetVersion()) + " privilege=" + Or(privilege);
}

void DescribeManaged(const ManagedObjectType& type, SchemaLineSet& out) {
    size_t position = 0;
    // The table ends at an entry with a null name, and a type may have no table at all. It lists
    // own properties, so positions leave out inherited ones.
    for (const PropertyRecord* p = type.GetRecord().properties; p && p->name;
         ++p, ++position) {
        // The record supplies only the name. The line describes the registered property, so the
        // name must resolve.
        const ManagedProperty* property = type.FindProperty(p->name);
        out.insert(FieldLine("property", type.GetName() + "." + p->name, position,
                             *property, property->GetPrivilegeId()));
    }
    std::vector<ManagedMethod*> methods;
    // The index into this list also picks the entry of the record's method table below, so both
    // must hold the same methods in the same order.
    type.ListMethods(methods, false);
    // Positions count the type's own methods only, as its schema file does.
    for (size_t at = 0; at < methods.size(); ++at) {
        const ManagedMethod* m = methods[at];
        const std::string where = type.GetName() + "." + m->GetName();
        out.insert("method " + where + " at=" + std::to_string(at) + " wire=" +
                   m->GetWireName() + " since=" + VersionText(m->GetVersion()) +
                   " privilege=" + Or(m->GetPrivilegeId(&type)) +
                   " task=" + (m->IsTask() ? "1" : "0") +
                   " internal=" + (m->IsInternal() ? "1" : "0"));
        // The types with a privilege of their own come from the record; what
        // each one needs is asked of the method, as an access check asks it.
        for (const PrivilegeOverride* o = type.GetRecord().methods[at].privilegeOverrides;
             o && o->typeName; ++o) {
            const Type* on = TypeRegistry::Get()->FindType(o->typeName);
            // An override naming an unregistered type still gets a line, with a marker instead of
            // a privilege, so no null type reaches the method.
            out.insert("privilege " + where + " on=" + o->typeName + " privilege=" +
                       (on ? Or(m->GetPrivilegeId(on)) : std::string("(no such type)")));
        }
        const std::vector<DataField*>& parameters = m->GetParameters();
        for (size_t i = 0; i < parameters.size(); ++i) {
            out.insert(FieldLine("parameter", where + "." + parameters[i]->GetName(), i,
                                 *parameters[i], parameters[i]->GetPrivilegeId()));
        }
        if (const DataField* result = m->GetResult()) {
            out.insert(FieldLine("result", where, 0, *result, result->GetPrivilegeId()));
        }
        std::vector<const DataObjectType*> faults;
        m->GetFaults(faults);
        // Fault lines carry no position, so the order of faults is not compared.
        for (const DataObjectType* f : faults)
            out.insert("fault " + where + " " + f->GetName());
    }
}

}  // namespace

void DescribeType(const Type& type, SchemaLineSet& out) {
    out.insert("type " + type.GetName() +
               " kind=" + std::to_string(static_cast<uint32_t>(type.GetKind())) +
               " wire=" + type.GetWireName() +
               " base=" + (type.GetBaseType() ? type.GetBaseType()->GetName() : "-") +
               " since=" + VersionText(type.GetVersion()));
    switch (type.GetKind()) {
        case TypeKind::DataObject:
        case TypeKind::Fault: {
            const DataObjectType& data = *AsDataObjectType(&type);
            // Inherited properties are left out; they belong to the lines of the base type.
            for (uint32_t i = 0; i < data.GetOwnTableSize(); ++i) {
                const DataProperty* p = data.GetOwnProperty(i);
                out.insert(FieldLine("property", type.GetName() + "." + p->GetName(), i,
                                     *p, p->GetPrivilegeId()));
            }
            break;
        }
        case TypeKind::ManagedObject:
            DescribeManaged(*AsManagedObjectType(&type), out);
            break;
        case TypeKind::Enum: {
            const EnumType& e = *AsEnumType(&type);
            // The number of a value is its place in the name list: the third name gets 2.
            for (size_t i = 0; i < e.GetValueNames().size(); ++i) {
                out.insert("value " + type.GetName() + "." + e.GetValueNames()[i] + " " +
                           std::to_string(i));
            }
            break;
        }
        // Other kinds have no members to list and keep just their header line.
        default:
            break;
    }
}

SchemaLineSet SchemaFileLines(const std::vector<std::string>& units) {
    // QEL_SOURCE_ROOT has to end in a slash, because the relative paths are appended directly.
    std::string command = "python3 " + std::string(QEL_SOURCE_ROOT) +
                          "bindings/test/schema_lines.py " + QEL_SOURCE_ROOT +
                          "bindings/schema";
    for (const std::string& unit : units) command += " " + unit;
    SchemaLineSet lines;
    FILE* pipe = ::popen(command.c_str(), "r");
    if (!pipe) {
        ADD_FAILURE() << "cannot run " << command;
        return lines;
    }
    std::string all;
    char buffer[4096];
    // All output is gathered before it is split, since a line can straddle two reads of the
    // buffer.
    for (size_t n; (n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0;)
        all.append(buffer, n);
    // A nonzero status is recorded as a failure, but the lines read so far are still returned.
    EXPECT_EQ(::pclose(pipe), 0) << command;
    // Only text ended by a newline counts. For "a\nb\n" the pairs (at, end) are (0, 1) and (2, 3),
    // and the search from 4 ends the loop.
    for (size_t at = 0, end; (end = all.find('\n', at)) != std::string::npos;
         at = end + 1) {
        lines.insert(all.substr(at, end - at));
    }
    return lines;
}

void ExpectSameLines(const SchemaLineSet& schema, const SchemaLineSet& registry) {
    // Each pass finds what the other side lacks. The checks are non-fatal, so one run reports all
    // differences.
    for (const std::string& line : schema) {
        EXPECT_TRUE(registry.count(line)) << "only in the schema: " << line;
    }
    for (const std::string& line : registry) {
        EXPECT_TRUE(schema.count(line)) << "only in the tables:  " << line;
    }
}

}  // namespace Bindings::Testing
