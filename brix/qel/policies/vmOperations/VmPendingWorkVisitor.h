#pragma once
// The pending-work pass of one VM operations manager: evaluate its table,
// collect what the states ask for, reap the finished states, then (without
// the manager's lock) hand placements to the placement manager and start
// the resets, checks, reservations and terminations. It runs after every
// batch of policy work and when a manager's rescan fires.

#include <map>
#include <string>
#include <vector>

#include "brix/qel/policies/vmOperations/vmOpStates/ComponentStates.h"
#include "brix/qel/policies/vmOperations/vmOpStates/HealthStates.h"

namespace Brix::Policies::VmOperations {

class VmOperationsManager;

class VmPendingWorkVisitor : public Visitor<PlaceState>,
                             public Visitor<MonitorState>,
                             public Visitor<ResetState>,
                             public Visitor<MonitorHeartbeatState>,
                             public Visitor<MonitorComponentState>,
                             public Visitor<ImmediateResetState>,
                             public Visitor<TerminateState> {
  public:
    void Visit(PlaceState& state) override;
    void Visit(MonitorState& state) override;
    void Visit(ResetState& state) override;
    void Visit(MonitorHeartbeatState& state) override;
    void Visit(MonitorComponentState& state) override;
    void Visit(ImmediateResetState& state) override;
    void Visit(TerminateState& state) override;

    std::map<std::string, PlacementType> toPlace;
    std::multimap<std::string, PlacementType> toCancel;
    std::map<std::string, VmHealth::FailureType> toReset;
    std::vector<std::string> immediateResets;
    std::map<std::string, VmHealth::FailureType> toCheckIoStats;
    std::map<std::string, Quillet::Ref<State>> toTerminate;
    std::map<std::string, Quillet::Ref<State>> toReserve;
    bool recheckNeeded = false;
    // When the first watch of a MonitorState ends (scheduler time, µs; 0:
    // no watch), and when every watch still running ends.
    int64_t firstExpiryUs = 0;
    std::vector<int64_t> expiriesUs;
    // The last end among the watches that end soon after the first (one
    // failure's); with a watch only.
    int64_t TogetherExpiryUs() const;
};

void RunPendingWorkPass(VmOperationsManager& manager);

}  // namespace Brix::Policies::VmOperations
