// Registration of the generated schema tables: every type found by name and
// wire name, the framework's and the agent's types with their bases, flags
// and members, versions and their parents, and per-unit counts equal to the
// manifest of stated counts.

#include <gtest/gtest.h>

#include <cctype>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "bindings/test/SchemaFixture.h"
#include "ostik/typeSystem/Field.h"
#include "ostik/typeSystem/Type.h"
#include "ostik/typeSystem/TypeRegistry.h"
#include "ostik/typeSystem/Values.h"
#include "ostik/typeSystem/versions/Version.h"
#include "ostik/typeSystem/versions/VersionMap.h"

namespace {

using namespace Ostik;

// --- the manifest: {"units": {ns: {count: n | {flags: n}}}} ---------------

struct Counts {
    // Plain counts, keyed by the manifest's own wording, such as "types" or "enum values".
    // CountsEqualTheManifest must use the same strings.
    std::map<std::string, long> values;
    // The keys are flag words written in decimal, which is how CountsEqualTheManifest keys its own
    // map, so the two maps can be compared directly.
    std::map<std::string, long> flags;  // "property flags"
};

// Reads just the part of JSON the manifest needs: nested objects, strings without escapes and
// whole numbers. The text is consumed from front to back through one position, and malformed input
// ends the reading with an exception. Whoever expects an object consumes its opening brace;
// ReadMembers then consumes everything up to and including the closing one.
class ManifestReader {
public:
    explicit ManifestReader(std::string text) : _text(std::move(text)) {}

    std::map<std::string, Counts> Read() {
        std::map<std::string, Counts> units;
        Expect('{');
        // Each nested lambda handles one level of the manifest: the top-level key, the unit
        // namespace, the name of a count and, where present, the flag word. For {"units": {"brix":
        // {"types": 40}}} the innermost step stores 40 in units["brix"].values["types"].
        ReadMembers([&](const std::string& key) {
            if (key != "units") throw std::runtime_error("manifest: unexpected " + key);
            Expect('{');
            ReadMembers([&](const std::string& ns) {
                // This creates the entry even if the unit's object turns out empty. The reference
                // stays valid while other units are added, because std::map does not move its
                // elements.
                Counts& c = units[ns];
                Expect('{');
                ReadMembers([&](const std::string& count) {
                    // The first character of the value decides: a brace means a table of counts
                    // per flag word, anything else is read as a number.
                    if (Peek() == '{') {
                        Expect('{');
                        ReadMembers([&](const std::string& f) { c.flags[f] = Number(); });
                    } else {
                        c.values[count] = Number();
                    }
                });
            });
        });
        return units;
    }

private:
    // Runs over the members of an object whose opening brace is already consumed. The callback
    // gets the key and must consume exactly the value after it, or the next separator check
    // throws.
    template <class F>
    void ReadMembers(F onMember) {
        // An empty object has to be caught first, since the loop begins by demanding a quoted key.
        if (Peek() == '}') {
            ++_pos;
            return;
        }
        for (;;) {
            std::string key = String();
            Expect(':');
            onMember(key);
            // After a comma the loop asks for another key, so a comma directly before the closing
            // brace is rejected by String.
            char c = Next();
            if (c == '}') return;
            if (c != ',') throw std::runtime_error("manifest: expected ','");
        }
    }
    // Skips white space and returns the next character without consuming it. The other readers
    // begin with Peek, directly or through Next, so white space is allowed between tokens and
    // running out of text throws in one place. The cast is needed because isspace is undefined for
    // negative char values.
    char Peek() {
        while (_pos < _text.size() && std::isspace(static_cast<unsigned char>(_text[_pos]))) ++_pos;
        if (_pos >= _text.size()) throw std::runtime_error("manifest: unexpected end");
        return _text[_pos];
    }
    char Next() {
        char c = Peek();
        ++_pos;
        return c;
    }
    // Consumes the character even when it is the wrong one, which does no harm as the exception
    // ends the reading.
    void Expect(char c) {
        if (Next() != c) throw std::runtime_error(std::string("manifest: expected ") + c);
    }
    // Takes the text between two quotes as it stands. A backslash has no special meaning, so a key
    // cannot contain a quote.
    std::string String() {
        Expect('"');
        size_t end = _text.find('"', _pos);
        if (end == std::string::npos) throw std::runtime_error("manifest: open string");
        std::string s = _text.substr(_pos, end - _pos);
        _pos = end + 1;
        return s;
    }
    long Number() {
        // Called for its side effects: it moves past white space and throws if the text has ended.
        Peek();
        size_t used = 0;
        // stol stops at the first character that is not part of the number and reports how many it
        // used. For "42," that is 2, which leaves the position on the comma for ReadMembers. Text
        // that does not start with a number makes stol throw.
        long n = std::stol(_text.substr(_pos), &used);
        _pos += used;
        return n;
    }

    std::string _text;
    // Index of the next unread character; it only moves forward.
    size_t _pos = 0;
};

// If the file cannot be opened, the text stays empty and the reader throws "unexpected end", so a
// missing manifest does not pass for an empty one.
std::map<std::string, Counts> LoadManifest() {
    std::ifstream in(QEL_GEN_MANIFEST);
    std::stringstream text;
    text << in.rdbuf();
    return ManifestReader(text.str()).Read();
}

// --- registry views ---------------------------------------------------------

using Bindings::Testing::FlagsOf;

class SchemaRegistryTest : public Bindings::Testing::SchemaFixture {
protected:
    // An entry holds its record in one of three pointers. The managed one is taken when the other
    // two are null, so it must be set then.
    static const TypeDescriptor& DescriptorOf(const TypeListEntry& e) {
        if (e.data) return e.data->descriptor;
        if (e.enumRecord) return e.enumRecord->descriptor;
        return e.managed->descriptor;
    }
};

// Follows the base types up to the one that has none. The argument must not be null; a type
// without a base is its own root.
const Type* RootOf(const Type* type) {
    while (type->GetBaseType()) type = type->GetBaseType();
    return type;
}

// Starts from the index's type lists and requires the lookups by full name, by the introducing
// version and by module plus wire name to end at the same type object. The ASSERT checks stop the
// test where a null pointer would otherwise be used further down.
TEST_F(SchemaRegistryTest, EveryTypeIsFoundByNameAndWireName) {
    size_t checked = 0;
    for (const auto& unit : Units()) {
        std::map<std::string, std::string> wires;  // wire name -> type, per unit
        for (uint32_t i = 0; i < unit.typeCount; ++i) {
            const Bindings::SchemaTypeInfo& info = unit.types[i];
            const Type* type = Find(info.name);
            ASSERT_NE(type, nullptr) << info.name;
            EXPECT_EQ(static_cast<uint32_t>(type->GetKind()), info.kind) << info.name;
            EXPECT_EQ(type->GetWireName(), info.wireName) << info.name;
            ASSERT_NE(type->GetVersion(), nullptr) << info.name;
            // The version that introduced a type finds it by its wire name, and
            // so does the registry within the type's module.
            EXPECT_EQ(type->GetVersion()->FindType(info.wireName), type) << info.name;
            EXPECT_EQ(TypeRegistry::Get()->FindTypeByWireName(unit.module, info.wireName), type)
                << info.name;
            // emplace reports false when the wire name is already present, so two types of one
            // unit sharing a wire name fail here. The map is new for each unit, so the same wire
            // name in two units is accepted.
            EXPECT_TRUE(wires.emplace(info.wireName, info.name).second) << info.wireName;
            ++checked;
        }
        const std::vector<const TypeListEntry*> records = Records(unit);
        // Framework units have no generated records to compare, but their types have already been
        // added to the total.
        if (unit.framework) continue;
        // The loop below indexes both lists with the same number, so equal sizes are required
        // first. It also makes the order part of the check: record i must describe type i.
        ASSERT_EQ(records.size(), unit.typeCount) << unit.unitNamespace;
        for (uint32_t i = 0; i < unit.typeCount; ++i) {
            const TypeDescriptor& d = DescriptorOf(*records[i]);
            EXPECT_STREQ(d.name, unit.types[i].name);
            EXPECT_EQ(Find(d.name)->GetVersion()->GetName(), d.versionName) << d.name;
        }
    }
    EXPECT_EQ(checked, 4035u);  // every entry of every unit but the four roots
}

// Makes two passes over each unit. The first uses the index's type list and so includes the
// framework's types; it checks where the base chains end. The second goes through the generated
// records and compares each field of a record with what the registered type answers.
TEST_F(SchemaRegistryTest, EveryTypeCarriesItsRecords) {
    for (const auto& unit : Units()) {
        for (uint32_t i = 0; i < unit.typeCount; ++i) {
            const Type* type = Find(unit.types[i].name);
            ASSERT_NE(type, nullptr);
            const TypeKind kind = type->GetKind();
            // The check of the chain's root applies to data objects, faults and managed objects;
            // enums are left out.
            if (kind == TypeKind::Enum) continue;
            // Faults take the second branch: they are data objects too, and their chain ends at
            // the same root.
            const char* root = kind == TypeKind::ManagedObject ? "pravl.ManagedObject"
                                                               : "pravl.DataObject";
            EXPECT_EQ(RootOf(type)->GetName(), root) << type->GetName();
            // The root alone would not tell a fault from a plain data object, so descent from the
            // common fault type is checked as well.
            if (kind == TypeKind::Fault) {
                EXPECT_TRUE(AsDataObjectType(type)->IsSubtypeOf(Find("pravl.MethodFault")));
            }
        }
        for (const TypeListEntry* e : Records(unit)) {
            const TypeDescriptor& d = DescriptorOf(*e);
            const Type* type = Find(d.name);
            ASSERT_NE(type, nullptr);
            if (e->enumRecord) {
                const EnumType* en = AsEnumType(type);
                int32_t i = 0;
                // The name table ends with a null pointer, and a value's number is its place in
                // the table. Both directions are checked, from name to number and from number to
                // name.
                for (const char* const* n = e->enumRecord->valueNames; *n; ++n, ++i) {
                    EXPECT_EQ(en->GetValue(*n), i) << d.name << "." << *n;
                    EXPECT_EQ(en->GetValueName(i), *n);
                }
                continue;
            }
            // Enum entries have already been skipped, so one of the two records is present.
            const TypeDescriptor* base = e->data ? e->data->baseDescriptor : e->managed->baseDescriptor;
            ASSERT_NE(base, nullptr) << d.name;
            ASSERT_NE(type->GetBaseType(), nullptr) << d.name;
            EXPECT_EQ(type->GetBaseType()->GetName(), base->name) << d.name;
            if (e->data) {
                const DataObjectType* dt = AsDataObjectType(type);
                uint32_t i = 0;
                for (const PropertyRecord* p = e->data->properties; p->name; ++p, ++i) {
                    // The own table must follow the order of the record. The lookup by name must
                    // then return the same object, not merely an equal one.
                    DataProperty* prop = dt->GetOwnProperty(i);
                    ASSERT_NE(prop, nullptr) << d.name << "." << p->name;
                    EXPECT_EQ(dt->FindProperty(p->name), prop) << d.name << "." << p->name;
                    EXPECT_EQ(FlagsOf(*prop), p->flags) << d.name << "." << p->name;
                    EXPECT_EQ(prop->GetVersion()->GetName(), p->versionName);
                    // A record without a privilege holds a null pointer, while the registered
                    // property answers with an empty string.
                    EXPECT_EQ(prop->GetPrivilegeId(), p->privilegeId ? p->privilegeId : "");
                    // The record names the element type and marks arrays by a flag, whereas the
                    // declared type is the array type itself. A record of type "T" with
                    // PropertyArray must therefore give "T[]".
                    EXPECT_EQ(prop->GetDeclaredType()->GetName(),
                              std::string(p->type->name) + ((p->flags & PropertyArray) ? "[]" : ""))
                        << d.name << "." << p->name;
                }
                // Arrays of a data type are made from the type object.
                Quillet::Ref<Any> array = dt->CreateArray();
                // The pointers are compared: a created array must carry the one array type that
                // belongs to this element type.
                EXPECT_EQ(array->GetType(), type->GetArrayType()) << d.name;
            } else {
                const ManagedObjectType* mt = AsManagedObjectType(type);
                // Runs on through both loops, because the member table holds the methods first and
                // the property getters after them. With 20 methods, the first property is checked
                // against slot 20.
                uint32_t member = 0;
                for (const MethodRecord* m = e->managed->methods; m->name; ++m, ++member) {
                    ManagedMethod* method = mt->FindMember(m->name);
                    ASSERT_NE(method, nullptr) << d.name << "." << m->name;
                    // The slots of the record's member table must point to the registered method
                    // objects themselves, here and for the getters below.
                    EXPECT_EQ(e->managed->members[member], method);
                    EXPECT_EQ(mt->FindMethodByWireName(m->wireName), method) << m->wireName;
                    // The parameter table ends at an entry with a null name; the lambda counts up
                    // to it.
                    EXPECT_EQ(method->GetParameters().size(),
                              [&] { size_t n = 0; for (auto* p = m->parameters; p->name; ++p) ++n; return n; }());
                    EXPECT_EQ(method->IsInternal(), (m->flags & MethodInternal) != 0);
                    // A null result type in the record means that the method has no result, and
                    // the registered method must then return null.
                    EXPECT_EQ(method->GetResult() != nullptr, m->result.type != nullptr);
                }
                for (const PropertyRecord* p = e->managed->properties; p->name; ++p, ++member) {
                    ManagedProperty* prop = mt->FindProperty(p->name);
                    ASSERT_NE(prop, nullptr) << d.name << "." << p->name;
                    // Required of every managed property, whatever its record says; the flag
                    // comparison below then demands that the record agrees.
                    EXPECT_TRUE(prop->IsReadOnly());
                    EXPECT_EQ(FlagsOf(*prop), p->flags) << d.name << "." << p->name;
                    // A property takes up a member slot only through its getter.
                    EXPECT_EQ(e->managed->members[member], prop->GetGetter());
                }
            }
        }
    }
}

// Recounts each unit from the registered types, under the same names as the manifest, and then
// compares. The comparison is led by the manifest: a count it does not state is not checked.
TEST_F(SchemaRegistryTest, CountsEqualTheManifest) {
    const std::map<std::string, Counts> manifest = LoadManifest();
    ASSERT_FALSE(manifest.empty());
    for (const auto& unit : Units()) {
        auto it = manifest.find(unit.unitNamespace);
        ASSERT_NE(it, manifest.end()) << unit.unitNamespace;
        // Missing keys start at zero, here and when read in the comparison, so a stated count that
        // nothing in the unit adds to is compared as 0.
        std::map<std::string, long> have;
        std::map<std::string, long> flags;
        for (uint32_t t = 0; t < unit.typeCount; ++t) {
            const Type* type = Find(unit.types[t].name);
            ASSERT_NE(type, nullptr);
            ++have["types"];
            switch (type->GetKind()) {
                case TypeKind::Enum:
                    ++have["enums"];
                    have["enum values"] += AsEnumType(type)->GetValueNames().size();
                    break;
                case TypeKind::DataObject:
                case TypeKind::Fault: {
                    const DataObjectType* dt = AsDataObjectType(type);
                    const bool fault = type->GetKind() == TypeKind::Fault;
                    ++have[fault ? "faults" : "data types"];
                    const uint32_t own = dt->GetOwnTableSize();
                    // Properties of faults go into the total but not into the count for data
                    // types. A data type with 3 own properties and a fault with 2 give 3 "data
                    // type properties" and 5 "properties".
                    if (!fault) have["data type properties"] += own;
                    have["properties"] += own;
                    if (own == 0) ++have["types without own properties"];
                    for (uint32_t i = 0; i < own; ++i) {
                        DataProperty* p = dt->GetOwnProperty(i);
                        ++flags[std::to_string(FlagsOf(*p))];
                        if (!p->GetPrivilegeId().empty()) ++have["privileged properties"];
                    }
                    break;
                }
                case TypeKind::ManagedObject: {
                    const ManagedObjectType* mt = AsManagedObjectType(type);
                    ++have["managed types"];
                    std::vector<ManagedMethod*> methods;
                    mt->ListMethods(methods, false);
                    have["methods"] += methods.size();
                    for (ManagedMethod* m : methods) have["parameters"] += m->GetParameters().size();
                    for (ManagedProperty* p : mt->GetPropertyList()) {
                        // The property list also contains inherited properties, so the owner is
                        // checked to count only those the type itself declares.
                        if (p->GetOwnerType() != mt) continue;
                        ++have["managed type properties"];
                        ++have["properties"];
                        ++flags[std::to_string(FlagsOf(*p))];
                        if (!p->GetPrivilegeId().empty()) ++have["privileged properties"];
                    }
                    break;
                }
                default:
                    // The failure is non-fatal, so the remaining types are still counted.
                    ADD_FAILURE() << "unexpected kind of " << type->GetName();
            }
        }
        for (const auto& [key, want] : it->second.values) {
            if (key == "versions" || key == "version pairs") continue;  // below
            EXPECT_EQ(have[key], want) << unit.unitNamespace << ": " << key;
        }
        // Unlike the counts above, the flag maps are compared as a whole: a flag word found on one
        // side only is a failure. Units without stated flags are left out.
        if (!it->second.flags.empty()) {
            EXPECT_EQ(flags, it->second.flags) << unit.unitNamespace;
        }
        // Versions belong to the unit that holds the module record.
        if (std::string(unit.unitNamespace) != unit.module) continue;
        // Either count may be absent from the manifest, so each is looked up on its own and
        // checked only if found.
        auto versions = it->second.values.find("versions");
        auto pairs = it->second.values.find("version pairs");
        if (unit.framework) {
            // The framework's modules have neither a disabled nor a feature
            // version: every version is served.
            NamespaceRecord* record = NamespaceTable::Get()->FindRecord(unit.module);
            ASSERT_NE(record, nullptr) << unit.module;
            if (versions != it->second.values.end()) {
                // A framework unit has no shards from which to read a module descriptor, so the
                // count is compared with the module's namespace record instead.
                EXPECT_EQ(record->featureEnd, versions->second);
            }
            continue;
        }
        ASSERT_GT(unit.shardCount, 0u) << unit.unitNamespace;
        // The module is read from the first shard, which is why at least one shard is required
        // just above.
        const ModuleDescriptor& module = *unit.shards[0]->module;
        EXPECT_STREQ(module.name, unit.module);
        if (versions != it->second.values.end()) {
            EXPECT_EQ(module.versionCount, versions->second);
        }
        if (pairs != it->second.values.end()) {
            EXPECT_EQ(module.parentCount, pairs->second);
        }
    }
}

TEST_F(SchemaRegistryTest, VersionsResolveWithTheirParents) {
    VersionMap* map = VersionMap::Get();
    std::set<std::string> modules;
    for (const auto& unit : Units()) {
        // Several units can belong to one module. insert reports false for a repeated name, so the
        // first unit met stands for its module.
        if (!modules.insert(unit.module).second) continue;
        EXPECT_GE(NamespaceTable::Get()->FindIndex(unit.module), 0) << unit.module;
        if (unit.shardCount == 0) continue;
        const ModuleDescriptor& m = *unit.shards[0]->module;
        // The cell must hold a valid index by now; a negative one would mean that the module has
        // no place in the namespace table.
        EXPECT_GE(*m.indexCell, 0) << m.name;
        for (uint32_t i = 0; i < m.versionCount; ++i) {
            Version* v = map->FindVersion(m.versions[i].name);
            ASSERT_NE(v, nullptr) << m.versions[i].name;
            EXPECT_EQ(v->GetKind(), m.versions[i].versionKind);
        }
        // Each stated pair must lead to two known versions, and the child must count as compatible
        // with its parent.
        for (uint32_t i = 0; i < m.parentCount; ++i) {
            Version* child = map->FindVersion(m.versionParents[i].child);
            Version* parent = map->FindVersion(m.versionParents[i].parent);
            ASSERT_NE(child, nullptr);
            ASSERT_NE(parent, nullptr) << m.versionParents[i].parent;
            EXPECT_TRUE(child->IsCompatible(parent))
                << m.versionParents[i].child << " -> " << m.versionParents[i].parent;
        }
    }
    EXPECT_EQ(modules.size(), 9u);

    struct WireCase {
        const char* wireNamespace;
        const char* wireId;
        const char* version;
    } cases[] = {
        {"reflect", "2.0", "pravl.reflect.version.version2"},
        {"infra", "1.0", "pravl.infra.version.version1"},
        {"", "1.0", "brix.version.version1"},
        {"kvxa3", "6.7", "kvxapi.version.version12"},
    };
    for (const auto& c : cases) {
        // The id "1.0" stands in two rows that expect different versions, so an id alone does not
        // identify a version; the wire namespace is part of the lookup.
        Version* v = map->FindByWireId(c.wireNamespace, c.wireId);
        ASSERT_NE(v, nullptr) << c.wireNamespace << "/" << c.wireId;
        EXPECT_EQ(v->GetName(), c.version);
    }
    // The core versions hold the management API's namespace until its
    // default release takes it over.
    Version* def = map->FindNamespaceDefault("zund25");
    ASSERT_NE(def, nullptr);
    EXPECT_TRUE(def->GetFlags() & VersionFlagNamespaceDefault);
    // rfind with position 0 can match only at the very start, so this is a prefix test. It fixes
    // the module of the default version but not which release it is.
    EXPECT_EQ(def->GetName().rfind("zund.version.", 0), 0u);

    Version* unstable = map->FindVersion("brix.version.unstable");
    // Compatibility must reach across modules: the listed versions belong to kvx, zund and pravl,
    // not to brix.
    for (const char* implied : {"kvx.version.unstable", "zund.version.vmMisc",
                                "zund.version.AssignHwCompositeDev", "pravl.version.version0"}) {
        EXPECT_TRUE(unstable->IsCompatible(map->FindVersion(implied))) << implied;
    }
}

TEST_F(SchemaRegistryTest, ServedVersionsAsStated) {
    // The served range runs over the ordered version list: the unstable
    // version, the releases newest first, then the feature versions.
    struct Case {
        const char* module;
        const char* newest;  // also the module's current version
        const char* byDefault;
        const char* oldest;
        const char* legacy;  // null: none
        // A version that must not appear anywhere between the newest and the oldest served one.
        const char* notServed;
    } cases[] = {
        {"kvxapi", "kvxapi.version.unstable", "kvxapi.version.unstable", "kvxapi.version.version9",
         nullptr, "kvxapi.version.version8"},
        {"kvx", "kvx.version.v7_0_3_0", "kvx.version.v7_0_3_0", "kvx.version.version1", nullptr,
         "kvx.version.unstable"},
        {"brix", "brix.version.version1", "brix.version.version1", "brix.version.version0", nullptr,
         "brix.version.unstable"},
        {"zund", "zund.version.v7_0_3_0", "zund.version.v7_0_3_0", "zund.version.version5",
         "zund.version.version3", "zund.version.unstable"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.module);
        NamespaceRecord* r = NamespaceTable::Get()->FindRecord(c.module);
        ASSERT_NE(r, nullptr);
        // These checks come first because the indexes are used directly on the version array
        // below. The list runs from newest to oldest, so the newest version has the smaller index.
        ASSERT_GE(r->newestIndex, 0);
        ASSERT_LE(r->newestIndex, r->oldestIndex);
        EXPECT_EQ(r->publicVersions[r->newestIndex]->GetName(), c.newest);
        EXPECT_EQ(r->publicVersions[r->defaultIndex]->GetName(), c.byDefault);
        EXPECT_EQ(r->publicVersions[r->oldestIndex]->GetName(), c.oldest);
        // The legacy version has an index of its own and may be older than the oldest served one:
        // zund states version3 here, while its range ends at version5. An index of -1 means there
        // is none.
        if (c.legacy) {
            ASSERT_GE(r->legacyIndex, 0);
            EXPECT_EQ(r->publicVersions[r->legacyIndex]->GetName(), c.legacy);
        } else {
            EXPECT_EQ(r->legacyIndex, -1);
        }
        EXPECT_EQ(GetCurrentVersion(r->namespaceIndex, false)->GetName(), c.newest);
        // Both ends belong to the range. For kvxapi it runs from the unstable version to version9,
        // and version8 must not turn up in it.
        for (int32_t i = r->newestIndex; i <= r->oldestIndex; ++i) {
            EXPECT_NE(r->publicVersions[i]->GetName(), c.notServed);
        }
    }
    struct WireCase {
        const char* wireNamespace;
        const char* wireId;
        const char* version;
    } wires[] = {
        {"kvxa3", "5.5", "kvxapi.version.version9"},
        {"kvxa3", "u13BEC06F", "kvxapi.version.unstable"},
        {"kvxd3", "7.0.0.0", "kvx.version.v7_0"},
        {"kvxd3", "fF1310955", "kvx.version.qvpAgnosticCompatCheck"},
    };
    for (const auto& w : wires) {
        Version* v = VersionMap::Get()->FindByWireId(w.wireNamespace, w.wireId);
        ASSERT_NE(v, nullptr) << w.wireNamespace << "/" << w.wireId;
        EXPECT_EQ(v->GetName(), w.version);
    }
}

TEST_F(SchemaRegistryTest, StatedTypeListsAndMembers) {
    struct Slot {
        const char* unit;
        // Position in the unit's type list, counted from 0, so the order of the list is tested
        // along with its content.
        size_t index;
        const char* name;
    } slots[] = {
        {"pravl.query", 0, "pravl.query.InvalidCollectorVersion"},
        {"pravl.query", 17, "pravl.query.PropertyCollector.ObjectUpdate.Kind"},
        {"pravl.query", 20, "pravl.query.PropertyCollector.Filter"},
        {"pravl.reflect", 15, "pravl.reflect.DynamicTypeManager.PropertyTypeInfo.AnnotationType"},
        {"pravl.reflect", 19, "pravl.reflect.ManagedMethodExecuter"},
        {"brix", 0, "brix.AgentVmInfo"},
        {"brix", 27, "brix.ClusterInfo.ClusterState"},
        {"brix", 34, "brix.DebugManager"},
        {"brix", 39, "brix.ServiceInstance"},
        {"brix.fault", 1, "brix.fault.NotAuthenticated"},
    };
    std::map<std::string, std::vector<std::string>> byUnit;
    for (const auto& unit : Units()) {
        // Appending in list order keeps each type's position equal to its index in the unit, which
        // the slots rely on.
        for (uint32_t i = 0; i < unit.typeCount; ++i) byUnit[unit.unitNamespace].push_back(unit.types[i].name);
    }
    EXPECT_EQ(byUnit["pravl.query"].size(), 21u);
    EXPECT_EQ(byUnit["pravl.reflect"].size(), 20u);
    EXPECT_EQ(byUnit["brix"].size(), 40u);
    for (const auto& s : slots) {
        // A unit name missing from the index yields an empty list here, so this check fails before
        // anything is indexed.
        ASSERT_LT(s.index, byUnit[s.unit].size());
        EXPECT_EQ(byUnit[s.unit][s.index], s.name);
    }

    // Enum values are numbered from 0 in the order of their names, so "leave" must be the third.
    EXPECT_EQ(AsEnumType(Find("pravl.query.PropertyCollector.ObjectUpdate.Kind"))->GetValue("leave"), 2);
    EXPECT_EQ(AsEnumType(Find("brix.SlaveInfo.SlaveState"))->GetValue("QELUnreachable"), 1);
    EXPECT_EQ(Find("brix.HovaVmConfigInfo")->GetWireName(), "BrixHovaVmConfigInfo");

    // Property flags as the agent's and the framework's schema state them.
    struct FlagCase {
        const char* type;
        const char* property;
        // The complete flag word, not a minimum: an extra flag fails just like a missing one, and
        // 0 means that none is set.
        uint64_t flags;
    } flagCases[] = {
        {"brix.HostInfo", "ipAddress", PropertyArray},
        {"brix.HostInfo", "mac", PropertyArray | PropertyOptional},
        {"brix.HostInfo", "hostInfoState", PropertyOptional},
        {"brix.ConfigInfoEx", "numRequiredAgentVms", PropertyOptional},
        {"brix.SimpleHostRecommendation", "recommendedHosts", PropertyArray},
        {"brix.VmCompatibility", "compatMask", 0},
        {"brix.QelService", "slave", PropertyArray | PropertyOptional | PropertyReadOnly},
        {"brix.QelService", "vmPlacementRequest", PropertyOptional | PropertyReadOnly},
        {"brix.QelService", "serverTime", PropertyReadOnly},
        {"pravl.query.PropertyCollector", "filter",
         PropertyArray | PropertyOptional | PropertyReadOnly},
        {"pravl.query.PropertyCollector.FilterSpec", "reportMissingObjectsInResults", PropertyOptional},
        {"pravl.reflect.DynamicTypeManager.Annotation", "parameter", PropertyArray | PropertyOptional},
        {"pravl.LocalizableMessage", "arg", PropertyArray | PropertyOptional},
        {"pravl.fault.InvalidArgument", "invalidProperty", PropertyOptional},
        {"zund.vm.RuntimeInfo", "maxCpuUsage", PropertyOptional | PropertyBit10},
        {"zund.cdc.ChangeSet", "inventoryChanges", PropertyArray | PropertyOptional | PropertyBit6},
        {"zund.cdc.ChangeSet", "alarmChanges", PropertyArray | PropertyOptional | PropertyBit6},
        {"zund.cdc.InventoryChange", "properties", PropertyArray | PropertyOptional | PropertyBit6},
        {"zund.cdc.ChangeSet", "sequence", 0},
    };
    for (const auto& c : flagCases) {
        const Type* type = Find(c.type);
        ASSERT_NE(type, nullptr) << c.type;
        const DataField* field = nullptr;
        // Managed and data types keep their properties in different classes. Both kinds of
        // property are fields, so one pointer type serves for the flag check.
        if (type->GetKind() == TypeKind::ManagedObject) {
            field = AsManagedObjectType(type)->FindProperty(c.property);
        } else {
            field = AsDataObjectType(type)->FindProperty(c.property);
        }
        ASSERT_NE(field, nullptr) << c.type << "." << c.property;
        EXPECT_EQ(FlagsOf(*field), c.flags) << c.type << "." << c.property;
    }

    // brix.QelService: methods 0-19, then the property getters 20-31.
    const ManagedObjectType* service = AsManagedObjectType(Find("brix.QelService"));
    ASSERT_EQ(service->GetMemberCount(), 32u);
    EXPECT_EQ(service->FindMember("login")->GetIndex(), 0);
    EXPECT_EQ(service->FindMember("shutdown")->GetIndex(), 19);
    // Properties are numbered from 0 separately from the methods. Index 11 is the last of the 12,
    // and its getter is at 20 + 11 = 31 in the member table.
    EXPECT_EQ(service->FindProperty("profiler")->GetIndex(), 11);
    // Parameters are counted from 0, so this is the second one of the login method, reached here
    // by its wire name.
    EXPECT_EQ(service->FindMethodByWireName("QelServiceLogin")->GetParameters()[1]->IsSecret(), true);
    std::vector<const DataObjectType*> faults;
    service->FindMember("login")->GetFaults(faults);
    ASSERT_EQ(faults.size(), 1u);
    EXPECT_EQ(faults[0]->GetName(), "zund.fault.InvalidLogin");

    // A fault's base chain reaches the type system's roots.
    std::vector<std::string> chain;
    for (const Type* t = Find("brix.fault.NotAuthenticated"); t; t = t->GetBaseType()) {
        chain.push_back(t->GetName());
    }
    // Comparing the whole list fixes the order and the length of the chain, so an extra or missing
    // level fails too.
    EXPECT_EQ(chain, (std::vector<std::string>{"brix.fault.NotAuthenticated",
                                               "pravl.fault.SecurityError", "pravl.RuntimeFault",
                                               "pravl.MethodFault", "pravl.DynamicData",
                                               "pravl.DataObject"}));
    // An inherited property of a management-API base comes before the own ones.
    const DataObjectType* config = AsDataObjectType(Find("brix.ConfigInfoEx"));
    // The own table starts with the type's first own property, while the full list has the
    // inherited ones in front and ends with the last own one. The size comparison below shows that
    // inherited properties are really present.
    EXPECT_EQ(config->GetOwnProperty(0)->GetName(), "faultDomainId");
    EXPECT_EQ(config->GetPropertyList().back()->GetName(), "vantleFlattenSharesEnabled");
    EXPECT_GT(config->GetPropertyList().size(), config->GetOwnTableSize());
    // Privileges as the property collector's schema gives them.
    EXPECT_EQ(AsManagedObjectType(Find("pravl.query.PropertyCollector"))
                  ->FindProperty("filter")->GetPrivilegeId(), "System.View");
    // Properties of data objects carry privileges as well, not just those of managed objects.
    EXPECT_EQ(AsDataObjectType(Find("pravl.query.PropertyCollector.ObjectSpec"))
                  ->FindProperty("obj")->GetPrivilegeId(), "System.View");
}

}  // namespace
