// The engines' wire update read into the module's records: a not-placed
// record keeps its own fault and the fault its events report apart.

#include <gtest/gtest.h>

#include "bindings/SchemaRegistration.h"
#include "bindings/brix/brix.h"
#include "bindings/zund/zund.fault.h"
#include "brix/qel/placement/PlacementUpdates.h"
#include "kvx/common/test/KvxTestEnv.h"

namespace Brix::Placement {
namespace {

TEST(PlacementUpdates, ANotPlacedRecordKeepsItsFaultAndItsEventFault) {
    KvxTest::ConfigPath();
    // The environment and the schema modules are set up before the table below constructs the
    // first wire object.
    Bindings::RegisterAllSchemaModules();
    using Quillet::Ref;
    struct Case {
        const char* name;
        // The Ref takes over the raw new object, so no row needs a delete. A null Ref stands for a
        // wire record that carries no such fault.
        Ref<Ostik::MethodFault> fault, event;
        PlacementFault expectedFault;
        // An event fault that was not sent has to arrive as nullopt, not as some default kind, as
        // the second row checks.
        std::optional<PlacementFault> expectedEvent;
    } cases[] = {
        {"both", new Zund::Fault::InvalidState, new Zund::Fault::InsufficientResourcesFault,
         PlacementFault::InvalidState, PlacementFault::InsufficientResources},
        {"no active host is its own kind", new Zund::Fault::NoActiveHostInCluster, nullptr,
         PlacementFault::NoActiveHostInCluster, std::nullopt},
        {"only an event fault", nullptr, new Zund::Fault::InvalidPowerState,
         PlacementFault::InvalidPowerState, PlacementFault::InvalidPowerState},
    };
    // The third row is the fallback: with no fault of its own and an InvalidPowerState event, the
    // record reports InvalidPowerState in both fields.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Ref<::Brix::PlacementUpdate> update(new ::Brix::PlacementUpdate);
        update->requestStatus = "RequestCompleted";
        Ref<::Brix::NotPlacedVmInfo> info(new ::Brix::NotPlacedVmInfo);
        info->vm = "/vm";
        info->fault = c.fault;
        info->eventFault = c.event;
        update->GetNotPlacedVms()->Append(info.GetPtr());
        const PlacementResult result = ToResult(*update);
        // An assertion rather than an expectation, since the next lines index element 0.
        ASSERT_EQ(result.notPlacedVms.size(), 1u);
        EXPECT_EQ(result.notPlacedVms[0].fault, c.expectedFault);
        EXPECT_EQ(result.notPlacedVms[0].eventFault, c.expectedEvent);
    }
}

}  // namespace
}  // namespace Brix::Placement
