#pragma once
// The process-wide table of every type. Filled once by InitTypeSystem from the
// units registered with RegisterTypeUnit; read-only and lock-free afterwards.
//
// Start-up: the generated RegisterAllSchemaModules() (and a test fixture's
// equivalent) registers every unit, in any order, and then calls
// InitTypeSystem, which registers the versions of every module and then its
// types, dependencies first, adds the built-in types and finalises them.

#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "ostik/typeSystem/BuiltinTypes.h"
#include "ostik/typeSystem/Records.h"

namespace Ostik {

class Type;

class TypeRegistry {
public:
    static TypeRegistry* Get();  // null before InitTypeSystem

    // The type of a pravl name; "X[]" is the array type of X (one level).
    // An unknown name throws TypeMismatchException whose message is the name.
    const Type* GetType(std::string_view name) const;
    // Null for an unknown name (one level of "[]" understood, as GetType).
    const Type* FindType(std::string_view name) const;
    // The type of a module (by module name) with a wire name, or null. Wire
    // names are unique within a module; the first type entered keeps one.
    const Type* FindTypeByWireName(std::string_view module, std::string_view wireName) const;
    // Enters a type (the first of a name wins) and enters it into its version.
    void AddType(Type* type);
    void FinalizeTypes();
    void FinalizeType(Type* type);
    bool IsFinalized() const { return _finalized; }
    // Every type in the order it was added.
    const std::vector<Type*>& GetTypes() const { return _order; }

private:
    struct Hash {
        using is_transparent = void;
        size_t operator()(std::string_view s) const { return std::hash<std::string_view>()(s); }
    };
    TypeRegistry();

    std::unordered_map<std::string, Type*, Hash, std::equal_to<>> _byName;
    // "<namespace index>/<wire name>"
    std::unordered_map<std::string, Type*, Hash, std::equal_to<>> _byWireName;
    std::vector<Type*> _order;
    bool _finalized = false;

    friend void InitTypeSystem();
};

// Records one type-info unit of a module (the first unit of a module gives
// its descriptor; later ones only add types). Before InitTypeSystem only.
void RegisterTypeUnit(const TypeUnit& unit);

// Builds everything from the registered units; a second call does nothing.
void InitTypeSystem();
bool IsTypeSystemInitialized();

// Runs the hook now when the type system is initialised, else after it is.
using PostInitHook = void (*)();
void AddPostInitHook(PostInitHook hook);

// The query InitTypeSystem asks whether a feature is on ("PRAVL_FSS" and the
// feature of every feature version). Installed before InitTypeSystem.
using FeatureSwitchHook = bool (*)(const std::string& feature);
void SetFeatureSwitchHook(FeatureSwitchHook hook);

bool IsFeatureSwitchEnabled();
void EnableClientVersionNegotiation();
bool IsClientVersionNegotiationEnabled();
bool IsFeatureSwitchNotOverridden();

}  // namespace Ostik
