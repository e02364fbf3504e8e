#pragma once
// The per-VM operation state machine. Every operation returns the state
// that replaces the receiver (itself when nothing changes); the VM
// operation table stores what it returns, so no state ever turns into
// another in place. An operation that a state does not accept is a
// programming error and stops the process: each table receives only the
// operations of its own family (global, health monitoring, component
// protection). States hold no lock; their owner's lock covers every call.
//
// Times are monotonic microseconds from the state's environment, the one
// its table's manager holds; a state hands it to the states it builds.

#include <cstdint>
#include <map>
#include <stdexcept>
#include <string>

#include "brix/public/InventoryChanges.h"
#include "quillet/system/Object.h"
#include "quillet/system/Ref.h"

namespace Brix::Policies::VmOperations {

class VmMonitoringConfigProvider;
class VmOpEnvironment;
class VmcpConfigProvider;

enum HeartbeatType : int32_t { Application = 0, Guest = 1, GuestOsCrash = 2 };
enum HeartbeatValue : int32_t { Inactive = 0, Green = 1, Red = 2 };
enum ComponentType : int32_t { Storage = 1 };
enum ComponentState : int32_t {
    NotMonitored = 0,
    Accessible = 2,
    ApdStarted = 3,
    ApdTimedOut = 4,
    ApdCleared = 5,
    PermanentDeviceLoss = 6,
};

namespace VmHealth {
enum FailureType : int32_t {
    AppHeartbeatFailure = 0,
    DozavurHeartbeatFailure = 1,
    GuestOsCrashFailure = 2,
    VmcpResetApdCleared = 3,
};
}

// Visitors see a state once, through the most specific Visitor<T> they
// derive from; a Visitor<State> sees every state.
class VisitorBase : public Quillet::StackAllocated {
  public:
    virtual ~VisitorBase() = default;
};

template <class T>
class Visitor : public virtual VisitorBase {
  public:
    virtual void Visit(T& state) = 0;
};

class State;
using StateRef = Quillet::Ref<State>;

class State : public Quillet::ObjectImpl {
  public:
    class BadStateTransitionEx : public std::runtime_error {
      public:
        using std::runtime_error::runtime_error;
    };

    virtual void Accept(VisitorBase& visitor);
    virtual StateRef Place(const std::string& vmId, PlacementType type);
    virtual StateRef Cancel(const std::string& vmId, PlacementType type);
    virtual StateRef Monitor(const std::string& vmId, int64_t seconds);
    virtual StateRef Evaluate(const std::string& vmId);
    virtual StateRef MonitorHeartbeat(const std::string& vmId, HeartbeatType type,
                                      HeartbeatValue value, bool guestKernelCrashed,
                                      VmMonitoringConfigProvider* provider);
    virtual StateRef MonitorComponent(const std::string& vmId, ComponentType type,
                                      ComponentState state, VmcpConfigProvider* provider);
    virtual std::string Describe() = 0;

    bool IsReap() const { return _reap; }
    void SetReap() { _reap = true; }

  protected:
    // Calls visitor's Visit when it is a Visitor<T>; true when it did.
    template <class T>
    static bool VisitAs(T& self, VisitorBase& visitor) {
        if (auto* typed = dynamic_cast<Visitor<T>*>(&visitor)) {
            typed->Visit(self);
            return true;
        }
        return false;
    }

  private:
    bool _reap = false;  // never cleared
};

class InitialState : public State {
  public:
    // env outlives the state.
    InitialState(VmOpEnvironment& env, std::string vmId) : _env(&env), _vmId(std::move(vmId)) {}

    void Accept(VisitorBase& visitor) override;
    StateRef Place(const std::string& vmId, PlacementType type) override;
    StateRef Cancel(const std::string& vmId, PlacementType type) override;
    StateRef Monitor(const std::string& vmId, int64_t seconds) override;
    StateRef Evaluate(const std::string& vmId) override;
    StateRef MonitorHeartbeat(const std::string& vmId, HeartbeatType type, HeartbeatValue value,
                              bool guestKernelCrashed,
                              VmMonitoringConfigProvider* provider) override;
    StateRef MonitorComponent(const std::string& vmId, ComponentType type, ComponentState state,
                              VmcpConfigProvider* provider) override;
    std::string Describe() override;

    const std::string& GetVmId() const { return _vmId; }
    VmOpEnvironment& Env() const { return *_env; }

  private:
    VmOpEnvironment* _env;
    std::string _vmId;
};

// The registered name of a placement type ("VmFailover", ...).
const char* PlacementTypeName(PlacementType type);

// A pointer as the state dumps print it ("0x..."), "NULL" for null when
// nullText is set.
std::string PointerText(const void* p, bool nullText = false);
inline const char* BoolText(bool value) { return value ? "true" : "false"; }

// A new InitialState already marked for removal: how finished states end.
StateRef MakeFinishedState(VmOpEnvironment& env, const std::string& vmId);

class PlaceState : public InitialState {
  public:
    enum Request : int32_t { PLACE = 0, CANCEL = 1 };
    using Requests = std::map<PlacementType, int32_t>;

    PlaceState(VmOpEnvironment& env, const std::string& vmId, PlacementType type,
               Request request);

    void Accept(VisitorBase& visitor) override;
    // A new placement withdraws every other pending request of the VM.
    StateRef Place(const std::string& vmId, PlacementType type) override;
    StateRef Cancel(const std::string& vmId, PlacementType type) override;
    StateRef Evaluate(const std::string& vmId) override;
    StateRef MonitorHeartbeat(const std::string&, HeartbeatType, HeartbeatValue, bool,
                              VmMonitoringConfigProvider*) override;
    StateRef MonitorComponent(const std::string&, ComponentType, ComponentState,
                              VmcpConfigProvider*) override;
    std::string Describe() override;

    const Requests& GetRequests() const { return _requests; }

  private:
    Requests _requests;
};

// A timed watch of a VM before its failover. The watch may be lengthened up
// to a cap fixed when it starts; a request longer than the cap is honoured
// as made.
class MonitorState : public InitialState {
  public:
    MonitorState(VmOpEnvironment& env, const std::string& vmId, int64_t seconds);

    void Accept(VisitorBase& visitor) override;
    StateRef Place(const std::string& vmId, PlacementType type) override;
    StateRef Cancel(const std::string& vmId, PlacementType type) override;
    StateRef Monitor(const std::string& vmId, int64_t seconds) override;
    StateRef Evaluate(const std::string& vmId) override;
    StateRef MonitorHeartbeat(const std::string&, HeartbeatType, HeartbeatValue, bool,
                              VmMonitoringConfigProvider*) override;
    StateRef MonitorComponent(const std::string&, ComponentType, ComponentState,
                              VmcpConfigProvider*) override;
    std::string Describe() override;

    int64_t GetCreationTime() const { return _creationTime; }
    int64_t GetExpirationTime() const { return _expirationTime; }
    int64_t GetExpirationCap() const { return _expirationCap; }
    // When the watch ends: its expiration, later by the time this host's
    // agent did not run since the watch began (a stall is no time the VM
    // was seen to stay down).
    int64_t DueUs() const;
    const Quillet::Ref<PlaceState>& GetNext() const { return _next; }

  protected:
    bool IsExpired() const;
    Quillet::Ref<PlaceState> _next;

  private:
    int64_t _creationTime;
    int64_t _expirationTime;
    int64_t _expirationCap;
};

// The watch granted after the VM's datastore lock was acquired recently; it
// goes on while a slave stays partitioned or isolated.
class ExtendedMonitorState : public MonitorState {
  public:
    using MonitorState::MonitorState;

    void Accept(VisitorBase& visitor) override;
    StateRef Evaluate(const std::string& vmId) override;
};

}  // namespace Brix::Policies::VmOperations
