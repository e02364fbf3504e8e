/*
 * Finds the version currently served for the namespace of one service type, and the methods of
 * that namespace's managed types that are visible in it. Each result is built by the first call
 * and kept in a function-local static, so later calls return the same object. A missing service
 * type or an empty method list aborts the process.
 */
#include "fuzz/FuzzBrix.h"

#include <cstdlib>

#include "bindings/SchemaRegistration.h"
#include "ostik/typeSystem/Field.h"
#include "ostik/typeSystem/Type.h"
#include "ostik/typeSystem/TypeRegistry.h"
#include "ostik/typeSystem/versions/VersionMap.h"

namespace FuzzBrix {

namespace {
constexpr const char* kServiceType = "brix.QelService";
}

const Ostik::Version* Version() {
    static const Ostik::Version* version = [] {
        Bindings::RegisterAllSchemaModules();
        const Ostik::Type* service = Ostik::TypeRegistry::Get()->GetType(kServiceType);
        if (!service) std::abort();
        // Versions live as long as the process.
        return Ostik::GetCurrentVersion(service->GetVersion()->GetNamespaceIndex(), false)
            .GetPtr();
    }();
    return version;
}

const std::vector<const Ostik::ManagedMethod*>& Methods() {
    static const std::vector<const Ostik::ManagedMethod*> methods = [] {
        // Must come before the lookup below: Version() registers the schema modules that fill the
        // type registry.
        const Ostik::Version* version = Version();
        const Ostik::Type* service = Ostik::TypeRegistry::Get()->GetType(kServiceType);
        std::vector<const Ostik::ManagedMethod*> out;
        for (const Ostik::Type* type : Ostik::TypeRegistry::Get()->GetTypes()) {
            const auto* managed = dynamic_cast<const Ostik::ManagedObjectType*>(type);
            // Types of other modules share the registry; a type belongs here when its version has
            // the service's namespace index.
            if (!managed || managed->GetVersion()->GetNamespaceIndex() !=
                                service->GetVersion()->GetNamespaceIndex())
                continue;
            std::vector<Ostik::ManagedMethod*> own;
            managed->ListMethods(own, false);
            for (const Ostik::ManagedMethod* method : own)
                if (method->IsVisibleIn(version)) out.push_back(method);
        }
        if (out.empty()) std::abort();
        return out;
    }();
    return methods;
}

}  // namespace FuzzBrix
