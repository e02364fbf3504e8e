#pragma once
// The framework's base of server-side managed objects: the property
// provider over the object's own reader-writer lock, whose change
// notification ends the provider's write batch.

#include <string>

#include "quillet/system/RWLockNotified.h"
#include "ostik/propertyCollector/propertyProvider/PropertyProvider.h"

namespace Ostik {

class ManagedObjectImpl : public PropertyProviderMixin, public Quillet::System::RWLockableNotifiedObjectImpl {
public:
    explicit ManagedObjectImpl(const std::string& id) : PropertyProviderMixin(id, false) {}

    // The reference's text once the object has a type, else the default text.
    std::string ToString() const override;
};

}  // namespace Ostik
