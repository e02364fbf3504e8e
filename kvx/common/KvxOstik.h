#pragma once
// Registration and lookup of the agent's managed objects: a registered
// object is bound to its interned reference, so that an incoming reference
// finds it.

#include <string>

#include "quillet/system/Ref.h"

namespace Ostik {
class ManagedObject;
class MoRef;
}  // namespace Ostik

namespace KvxOstik {

// Binds the object under key (empty: its own identifier). A second binding
// of one reference is an internal error that stops the process.
void RegisterManagedObject(Ostik::ManagedObject* object, const std::string& key);
void RegisterManagedObject(Ostik::ManagedObject* object);
// Removes the binding and sends the object's destroyed notification; true
// when a binding was removed.
bool UnregisterManagedObject(Ostik::ManagedObject* object);
// False for a null reference, an unbound one, or an object whose type is not
// the reference's type or derived from it.
bool FindManagedObject(Ostik::MoRef* reference, Quillet::Ref<Ostik::ManagedObject>& out);
// Throws ManagedObjectNotFound (obj = the reference) when there is none.
Quillet::Ref<Ostik::ManagedObject> GetManagedObject(Ostik::MoRef* reference);
bool FindManagedObjectByKey(const std::string& key,
                            Quillet::Ref<Ostik::ManagedObject>& out);

}  // namespace KvxOstik
