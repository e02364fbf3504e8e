/*
 * Builds property collector updates by hand, from the inside out: Box wraps a value for a
 * Property, Update turns the properties into one object's change set, and Set gathers such updates
 * into the array a monitor receives.
 */
#pragma once
// Update sets as lumd's property collector delivers them, for the monitors'
// tests.

#include <string>
#include <utility>
#include <vector>

#include "bindings/pravl/pravl.query.h"
#include "bindings/zund/zund.h"
#include "ostik/typeSystem/MoRef.h"
#include "ostik/typeSystem/Type.h"
#include "ostik/typeSystem/Values.h"

namespace UpdateSets {

namespace Q = Ostik::Core::PropertyCollector_;
using Kind = Q::ObjectUpdate_::Kind;
using Updates = Ostik::DataArray<Q::ObjectUpdate>;

// This function hides the smart pointer's short name inside the namespace, hence Quillet::Ref is
// spelled out throughout.
inline Quillet::Ref<Ostik::MoRef> Ref(const Ostik::Type* type, const std::string& id) {
    return Ostik::MoRef::Create(Ostik::AsManagedObjectType(type), id);
}

struct Property {
    std::string name;
    Quillet::Ref<Ostik::Any> value;  // null: the update carries no value
};

inline Quillet::Ref<Q::ObjectUpdate> Update(Ostik::MoRef* object, Kind kind,
                                           const std::vector<Property>& properties) {
    Quillet::Ref<Q::ObjectUpdate> update(new Q::ObjectUpdate());
    update->kind = kind;
    update->obj = object;
    for (const Property& property : properties) {
        Quillet::Ref<Q::Change> change(new Q::Change());
        change->name = property.name;
        // Each property becomes an assign, in the order given. A null value is passed on as a
        // change without one, not skipped.
        change->op = Q::Change_::Op::assign;
        change->val = property.value;
        update->GetChangeSet()->Append(change.GetPtr());
    }
    return update;
}

inline Quillet::Ref<Updates> Set(const std::vector<Quillet::Ref<Q::ObjectUpdate>>& updates) {
    // Starting from an empty array means that no updates give an empty set, not null.
    Quillet::Ref<Updates> set(Updates::CreateEmpty());
    for (const auto& update : updates) set->Append(update.GetPtr());
    return set;
}

template <class T>
Quillet::Ref<Ostik::Any> Box(T value) {
    return Quillet::Ref<Ostik::Any>(Ostik::Box<T>(std::move(value)));
}

}  // namespace UpdateSets
