/*
 * Picks an object's text, dereferencing GetMoRef only after GetType has proved non-null.
 */
#include "ostik/propertyCollector/propertyProvider/ManagedObjectImpl.h"

#include "ostik/typeSystem/MoRef.h"

namespace Ostik {

std::string ManagedObjectImpl::ToString() const {
    if (!GetType()) return Quillet::ObjectImpl::ToString();
    return GetMoRef()->ToString();
}

}  // namespace Ostik
