/*
 * Gathers type units from modules and, in one start-up run, turns them into the registry that
 * answers lookups by name and by wire name. RegisterTypeUnit only queues pointers in g_modules;
 * InitTypeSystem then enters versions, creates the types and finalises them, in that order, since
 * each step needs the results of the one before. The state is plain globals without locks, so
 * registration and initialisation must be over before other threads look types up. The globals are
 * constant-initialised, so units can register from static constructors in any order.
 */
#include "ostik/typeSystem/TypeRegistry.h"

#include <memory>
#include <string>
#include <vector>

#include "quillet/system/Exception.h"
#include "quillet/system/Panic.h"
#include "ostik/typeSystem/Internal.h"
#include "ostik/typeSystem/Type.h"
#include "ostik/typeSystem/Values.h"
#include "ostik/typeSystem/versions/Version.h"
#include "ostik/typeSystem/versions/VersionMap.h"

namespace Ostik {

namespace {

// One registered module, with its units in the order they were registered.
struct ModuleEntry {
    const ModuleDescriptor* descriptor;
    std::vector<const TypeUnit*> units;
    bool versionsDone = false;
    bool typesDone = false;
    // The two in-flags are set only while a module's dependencies and own entries are being
    // processed; meeting one set again means a cycle. The done flags let a module shared by
    // several dependents be processed once.
    bool inVersions = false;
    bool inTypes = false;
};

// Registration order is kept, so the passes are deterministic.
std::vector<ModuleEntry>* g_modules = nullptr;

TypeRegistry* g_registry = nullptr;
bool g_initialized = false;
bool g_featureSwitch = false;
bool g_clientNegotiation = false;
bool g_featureSwitchOverridden = false;
FeatureSwitchHook g_featureHook = nullptr;
// Copy of the hook taken by InitTypeSystem; feature queries use this one, so replacing
// g_featureHook after the capture does not change their answers.
FeatureSwitchHook g_capturedHook = nullptr;
std::vector<PostInitHook>* g_postInitHooks = nullptr;

// The built-in type objects, in the order of the getter table.
enum Builtin {
    // The enumerators index both arrays below, so a new built-in needs its descriptor at the same
    // position, before kBuiltinCount.
    kBool, kByte, kShort, kInt, kLong, kFloat, kDouble, kString, kDateTime, kUri, kBinary,
    kTypeName, kMethodName, kPropertyPath, kAny, kMoRef, kBuiltinCount
};
const Type* g_builtins[kBuiltinCount] = {};

const TypeDescriptor* const kBuiltinDescriptors[kBuiltinCount] = {
    &kBooleanTypeDescriptor, &kByteTypeDescriptor, &kShortTypeDescriptor,
    &kIntTypeDescriptor, &kLongTypeDescriptor, &kFloatTypeDescriptor,
    &kDoubleTypeDescriptor, &kStringTypeDescriptor, &kDateTimeTypeDescriptor,
    &kUriTypeDescriptor, &kBinaryTypeDescriptor, &kTypeNameTypeDescriptor,
    &kMethodNameTypeDescriptor, &kPropertyPathTypeDescriptor, &kAnyTypeDescriptor,
    &kMoRefTypeDescriptor,
};

// Needs g_modules to exist. The returned pointer is into the vector, so it holds only until the
// next push_back; the start-up passes add no modules, which keeps their references valid.
ModuleEntry* FindModule(const std::string& name) {
    for (ModuleEntry& e : *g_modules) {
        if (name == e.descriptor->name) return &e;
    }
    return nullptr;
}

ModuleEntry& Dependency(const ModuleEntry& entry, uint32_t i) {
    const char* name = entry.descriptor->dependencies[i];
    ModuleEntry* dep = FindModule(name ? name : "");
    if (!dep) {
        Quillet::System::Panic("Module '" + std::string(entry.descriptor->name) +
                               "' depends on module '" + (name ? name : "") +
                               "', which is not registered");
    }
    return *dep;
}

void RegisterVersions(ModuleEntry& entry) {
    if (entry.versionsDone) return;
    // If A depends on B and B on A, the recursion returns to A with inVersions set and
    // versionsDone still false, and stops here instead of recursing without end.
    if (entry.inVersions) {
        Quillet::System::Panic("Module dependency cycle through '" +
                               std::string(entry.descriptor->name) + "'");
    }
    entry.inVersions = true;
    for (uint32_t i = 0; i < entry.descriptor->dependencyCount; ++i) {
        RegisterVersions(Dependency(entry, i));
    }
    // Runs after the dependencies, so their versions are already in the table when this module's
    // are added.
    int32_t index = NamespaceTable::Get()->AddModule(*entry.descriptor, g_featureSwitch);
    if (entry.descriptor->indexCell) *entry.descriptor->indexCell = index;
    entry.inVersions = false;
    entry.versionsDone = true;
}

Type* CreateTypeOf(const TypeListEntry& e) {
    if (e.data) return CreateDataObjectType(*e.data);
    // An enum entry may leave out its operations and then gets the shared set.
    if (e.enumRecord) return CreateEnumType(*e.enumRecord, e.enumOps ? *e.enumOps : kSharedEnumOps);
    if (e.managed) return CreateManagedObjectType(*e.managed);
    Quillet::System::Panic("Type list entry without a record");
}

void RegisterTypes(ModuleEntry& entry) {
    if (entry.typesDone) return;
    if (entry.inTypes) {
        Quillet::System::Panic("Module dependency cycle through '" +
                               std::string(entry.descriptor->name) + "'");
    }
    entry.inTypes = true;
    // Dependencies come first here too; as AddType keeps the first type of a name, a dependency's
    // type wins over a dependent's.
    for (uint32_t i = 0; i < entry.descriptor->dependencyCount; ++i) {
        RegisterTypes(Dependency(entry, i));
    }
    for (const TypeUnit* unit : entry.units) {
        for (uint32_t i = 0; i < unit->typeCount; ++i) {
            g_registry->AddType(CreateTypeOf(unit->types[i]));
        }
    }
    entry.inTypes = false;
    entry.typesDone = true;
}

void RegisterModules() {
    if (!g_modules) return;
    // Every module's versions must be in before any type is created, because a Type constructor
    // resolves its version by name and treats an unknown one as fatal.
    for (ModuleEntry& e : *g_modules) RegisterVersions(e);
    VersionMap::Get()->CheckWireIds();
    if (g_featureSwitch) NamespaceTable::Get()->BuildCodecs();
    for (ModuleEntry& e : *g_modules) RegisterTypes(e);
    // Only the queue is freed; descriptors and units are held by pointer and stay with whoever
    // registered them.
    delete g_modules;
    g_modules = nullptr;
}

}  // namespace

// --- TypeRegistry ---------------------------------------------------------

TypeRegistry::TypeRegistry() { _byName.max_load_factor(1.0f); }

TypeRegistry* TypeRegistry::Get() { return g_registry; }

const Type* TypeRegistry::FindType(std::string_view name) const {
    // For "Foo[]" the suffix is found at 3, "Foo" is looked up and its array type returned. Array
    // types are therefore reachable without being registered themselves.
    size_t suffix = name.rfind("[]");
    std::string_view key = suffix == std::string_view::npos ? name : name.substr(0, suffix);
    auto it = _byName.find(key);
    if (it == _byName.end()) return nullptr;
    if (suffix == std::string_view::npos) return it->second;
    return it->second->GetArrayType();
}

const Type* TypeRegistry::GetType(std::string_view name) const {
    const Type* type = FindType(name);
    if (!type) {
        size_t suffix = name.rfind("[]");
        // The exception carries the element name, so a failed "Foo[]" reports "Foo".
        throw Quillet::TypeMismatchException(
            std::string(suffix == std::string_view::npos ? name : name.substr(0, suffix)));
    }
    return type;
}

namespace {
// Index 3 and wire name "Bar" give "3/Bar", so equal wire names in different namespaces stay
// apart.
std::string WireKey(int32_t namespaceIndex, std::string_view wireName) {
    std::string key = std::to_string(namespaceIndex);
    key.push_back('/');
    key.append(wireName);
    return key;
}
}  // namespace

const Type* TypeRegistry::FindTypeByWireName(std::string_view module,
                                             std::string_view wireName) const {
    const NamespaceTable* table = NamespaceTable::Get();
    if (!table) return nullptr;
    int32_t index = table->FindIndex(std::string(module));
    // Types without a version are filed under index -1, so this early return also keeps them out
    // of reach of wire-name lookup.
    if (index < 0) return nullptr;
    auto it = _byWireName.find(WireKey(index, wireName));
    return it == _byWireName.end() ? nullptr : it->second;
}

void TypeRegistry::AddType(Type* type) {
    // The first type of a name wins. Only the winner enters _order, and so only it is reached by
    // FinalizeTypes.
    if (_byName.emplace(type->GetName(), type).second) {
        _order.push_back(type);
        const int32_t index = type->GetVersion() ? type->GetVersion()->GetNamespaceIndex() : -1;
        _byWireName.emplace(WireKey(index, type->GetWireName()), type);
    }
    // A losing duplicate is still entered into its version (and kept alive).
    AddTypeToVersion(type, false);
}

void TypeRegistry::FinalizeType(Type* type) {
    switch (type->GetKind()) {
        case TypeKind::DataObject:
        case TypeKind::Fault:
            if (auto* d = dynamic_cast<DataObjectType*>(type)) d->Finalize();
            break;
        case TypeKind::ManagedObject:
            if (auto* m = dynamic_cast<ManagedObjectType*>(type)) m->Finalize();
            break;
        default:
            break;
    }
}

void TypeRegistry::FinalizeTypes() {
    for (Type* type : _order) FinalizeType(type);
    // Set only after the loop, since types created once the registry is finalised are finalised on
    // creation.
    _finalized = true;
}

// --- Start-up -------------------------------------------------------------

void RegisterTypeUnit(const TypeUnit& unit) {
    QEL_VERIFY(unit.module != nullptr && unit.module->name != nullptr);
    if (g_initialized) {
        Detail::Log(3, "Type unit of module '" + std::string(unit.module->name) +
                           "' registered after the type system was initialised; ignored");
        return;
    }
    if (!g_modules) g_modules = new std::vector<ModuleEntry>();
    if (ModuleEntry* e = FindModule(unit.module->name)) {
        e->units.push_back(&unit);  // the first unit's descriptor stays the module's
        return;
    }
    g_modules->push_back(ModuleEntry{unit.module, {&unit}});
}

void InitTypeSystem() {
    if (g_initialized) return;

    if (!g_capturedHook) g_capturedHook = g_featureHook;
    // The switch must be settled before RegisterModules, which passes it to AddModule and builds
    // the codecs only when it is on.
    if (g_capturedHook && g_capturedHook("PRAVL_FSS")) g_featureSwitch = true;

    g_registry = new TypeRegistry();
    // Read before RegisterModules deletes the queue. With no units registered the count is 0 and
    // the table is created with 1.
    size_t moduleCount = g_modules ? g_modules->size() : 0;
    VersionMap::Create();
    NamespaceTable::Create(moduleCount + 1);
    CompositeVersion::Resolver::Create();

    RegisterModules();

    // Built-ins follow the modules, so a module type of the same name would win the lookup by name
    // while the typed getters still return the object made here.
    for (int i = 0; i < kBuiltinCount; ++i) g_builtins[i] = new Type(*kBuiltinDescriptors[i]);
    Type* managedObject = CreateManagedObjectType(kManagedObjectRecord);
    Type* dataObject = CreateDataObjectType(kDataObjectRecord);
    Type* methodFault = CreateDataObjectType(kMethodFaultRecord);
    Type* runtimeFault = CreateDataObjectType(kRuntimeFaultRecord);
    for (const Type* t : g_builtins) g_registry->AddType(const_cast<Type*>(t));
    g_registry->AddType(managedObject);
    g_registry->AddType(dataObject);
    g_registry->AddType(methodFault);
    g_registry->AddType(runtimeFault);

    g_registry->FinalizeTypes();

    // Set before the hooks run, so a hook that adds another has it called at once instead of
    // growing the vector being iterated.
    g_initialized = true;
    if (g_postInitHooks) {
        // Ownership moves to the local pointer, so the list is freed even if a hook throws.
        std::unique_ptr<std::vector<PostInitHook>> hooks(g_postInitHooks);
        g_postInitHooks = nullptr;
        for (PostInitHook hook : *hooks) hook();
    }
}

bool IsTypeSystemInitialized() { return g_initialized; }

void AddPostInitHook(PostInitHook hook) {
    if (g_initialized) {
        hook();
        return;
    }
    if (!g_postInitHooks) g_postInitHooks = new std::vector<PostInitHook>();
    g_postInitHooks->push_back(hook);
}

void SetFeatureSwitchHook(FeatureSwitchHook hook) { g_featureHook = hook; }

namespace Detail {
// False for every feature when no hook was captured.
bool QueryFeature(const std::string& feature) { return g_capturedHook && g_capturedHook(feature); }
}  // namespace Detail

bool IsFeatureSwitchEnabled() { return g_featureSwitch; }
void EnableClientVersionNegotiation() { g_clientNegotiation = true; }
bool IsClientVersionNegotiationEnabled() { return g_clientNegotiation; }
bool IsFeatureSwitchNotOverridden() { return !g_featureSwitchOverridden; }

// --- Built-in getters -----------------------------------------------------

template <> const Type* GetType<bool>() { return g_builtins[kBool]; }
// The getters read the table that InitTypeSystem fills and return null before that. Plain char is
// a distinct type in C++ and has no getter here.
template <> const Type* GetType<signed char>() { return g_builtins[kByte]; }
template <> const Type* GetType<short>() { return g_builtins[kShort]; }
template <> const Type* GetType<int>() { return g_builtins[kInt]; }
template <> const Type* GetType<long>() { return g_builtins[kLong]; }
template <> const Type* GetType<float>() { return g_builtins[kFloat]; }
template <> const Type* GetType<double>() { return g_builtins[kDouble]; }
template <> const Type* GetType<std::string>() { return g_builtins[kString]; }
template <> const Type* GetType<Quillet::System::DateTime>() { return g_builtins[kDateTime]; }
template <> const Type* GetType<Uri>() { return g_builtins[kUri]; }
// A byte vector maps to the binary type, not to the array type of the byte type.
template <> const Type* GetType<std::vector<unsigned char>>() { return g_builtins[kBinary]; }
template <> const Type* GetType<TypeName>() { return g_builtins[kTypeName]; }
template <> const Type* GetType<MethodName>() { return g_builtins[kMethodName]; }
template <> const Type* GetType<PropertyPath>() { return g_builtins[kPropertyPath]; }
template <> const Type* GetType<Any>() { return g_builtins[kAny]; }
template <> const Type* GetType<MoRef>() { return g_builtins[kMoRef]; }

}  // namespace Ostik
