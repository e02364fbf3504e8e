#pragma once
// Helpers of the shared code over the management API's types: option-value
// search, the opaque switch that carries an opaque network, managed objects
// and their entities by reference, and the conversion of performance
// statistics from their CSV form.

#include <cstdint>
#include <string>

#include "bindings/zund/zund.fwd.h"
#include "bindings/zund/zund.host.fwd.h"
#include "bindings/zund/zund.option.fwd.h"
#include "ostik/typeSystem/ManagedObject.h"
#include "ostik/typeSystem/MoRef.h"
#include "ostik/typeSystem/Values.h"
#include "quillet/system/Ref.h"

// The first option whose key equals key ignoring ASCII case, with its index;
// none: null and the array's length as index (0 for a null array).
Zund::Option::OptionValue* KvxUtil_FindOptionValue(
    const Ostik::DataArray<Zund::Option::OptionValue>* options, const std::string& key,
    uint32_t& index);

// The first opaque switch of the host whose physical-NIC zones cover every
// zone of the host's entry for the network; null when the host has no entry
// for it or the entry names no zone.
void KvxUtil_FindOpaqueSwitch(const Zund::Host::NetworkInfo* network,
                              const Zund::OpaqueNetwork_::Summary* opaqueNetwork,
                              Quillet::Ref<Zund::Host::OpaqueSwitch>& result);
// The physical NICs of that switch, resolved by key within the host's
// network information; keys that name no NIC are left out. The array is
// made when absent and emptied first.
void KvxUtil_GetOpaqueNetworkNics(const Zund::Host::NetworkInfo* network,
                                  const Zund::OpaqueNetwork_::Summary* opaqueNetwork,
                                  Quillet::Ref<Ostik::DataArray<Zund::Host::PhysicalNic>>& result);

// The object registered for the reference; InvalidType naming the
// reference's type when there is none.
void KvxUtil_GetManagedObject(Ostik::MoRef* reference,
                              Quillet::Ref<Ostik::ManagedObject>& result);
// The managed entity a reference is about: an entity's reference is its own;
// for another object the entity that the agent's managed object names
// (a task's entity, for instance); null for a null reference or an object
// that names none.
void KvxUtil_GetEntity(Ostik::MoRef* reference, Quillet::Ref<Ostik::MoRef>& result);

namespace KvxStatsUtil {
// Sample information "interval,timestamp,..." and values "v,v,..." read into
// an entity metric; a text that does not parse is logged and gives null. A
// null input leaves the result alone.
void ConvertCSVToNormal(const Zund::PerformanceManager_::EntityMetricCSV* csv,
                        Quillet::Ref<Zund::PerformanceManager_::EntityMetric>& result);
}  // namespace KvxStatsUtil
