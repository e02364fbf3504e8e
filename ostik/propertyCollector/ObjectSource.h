#pragma once
// Where the graph's clients find the property provider of a referenced
// object: the serving side's object registry (the adapter server).

#include "quillet/system/Object.h"
#include "quillet/system/Ref.h"

namespace Ostik {
class MoRef;
class PropertyProvider;
}  // namespace Ostik

namespace Ostik::PropertyProviderGraph {

class ObjectSource : public virtual Quillet::Object {
public:
    // The object's provider; null (or NotFoundException) when it does not exist.
    virtual Quillet::Ref<PropertyProvider> LookupObject(MoRef* reference) = 0;

protected:
    ~ObjectSource() = default;
};

}  // namespace Ostik::PropertyProviderGraph
