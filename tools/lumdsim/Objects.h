#pragma once
// The managed objects lumdsim serves. Each implements its generated
// interface over a refusing base (every member it does not serve answers
// NotSupported) and the framework's property provider; getters copy the
// inventory's state under its mutex.

#include <map>
#include <string>
#include <utility>
#include <vector>

#include "ostik/propertyCollector/propertyProvider/ManagedObjectImpl.h"
#include "tools/lumdsim/Inventory.h"
#include "tools/lumdsim/RefusingBases.h"  // written at build time

namespace Lumdsim {

// The framework's provider joined to one refusing interface.
template <class Refusing>
class Served : public Ostik::ManagedObjectImpl, public Refusing {
  public:
    Served(Inventory* inventory, const std::string& id)
        : ManagedObjectImpl(id), inventory(inventory) {}
    const Ostik::Type* GetType() const override { return Refusing::_GetStaticType(); }
    Ostik::MoRef* GetMoRef() const override { return ManagedObjectImpl::GetMoRef(); }
    void NotifyDestroyed() override { ManagedObjectImpl::NotifyDestroyed(); }
    std::string ToString() const override { return ManagedObjectImpl::ToString(); }
    // Records a change of a top-level property; never under the inventory's mutex.
    void Changed(const char* property) {
        RecordOp(Ostik::PropertyJournal::ASSIGN, property);
    }

  protected:
    Inventory* inventory;
};

class TaskObject final : public Served<TaskRefusing> {
  public:
    TaskObject(Inventory* inventory, const std::string& id, const std::string& method,
               Ostik::MoRef* entity);
    void GetInfo(Quillet::Ref<Zund::TaskInfo>& result) override;
    // From queued to running.
    void Start();
    // Ends the task: success when fault is null, with result as info.result.
    void Finish(Ostik::MethodFault* fault, Ostik::Any* result = nullptr);
    bool EndedLocked() const;  // with the inventory's mutex held
    // {"id", "method", "entity", "state", "fault"}; with the inventory's mutex held.
    std::string DescribeJsonLocked() const;

  private:
    Quillet::Ref<Zund::TaskInfo> _info;  // under the inventory's mutex
};

class DatastoreObject final : public Served<DatastoreRefusing> {
  public:
    // type: "NFS" (a network share), "dralo" (the distributed storage) or
    // "TARVO" (a volume of the cluster file system); remote: a "dralo" one
    // of another cluster's storage, mounted here.
    DatastoreObject(Inventory* inventory, const std::string& name,
                    const std::string& type = "NFS", bool remote = false);
    std::string GetName() override;
    void GetInfo(Quillet::Ref<Zund::Datastore_::Info>& result) override;
    void GetSummary(Quillet::Ref<Zund::Datastore_::Summary>& result) override;
    void GetHost(
        Quillet::Ref<Ostik::DataArray<Zund::Datastore_::HostMount>>& result) override;
    void GetVm(Quillet::Ref<Ostik::DataArray<Ostik::MoRef>>& result) override;
    void GetParent(Quillet::Ref<Ostik::MoRef>& result) override;

    const std::string name;
    const std::string type;
    const bool remote;
    bool accessible = true;  // under the inventory's mutex
    // Why the host lost it ("AllPathsDown_Timeout", ...); empty: none given.
    std::string inaccessibleReason;  // under the inventory's mutex
    // The VM metadata kept on the datastore: owner and VM key to value,
    // under the inventory's mutex.
    std::map<std::pair<std::string, std::string>, std::string> metadata;
};

class VmObject final : public Served<VirtualMachineRefusing> {
  public:
    VmObject(Inventory* inventory, const std::string& id, const std::string& name,
             const std::string& datastore, const std::string& relativePath);
    ~VmObject() override;

    // Properties.
    std::string GetName() override;
    void GetParent(Quillet::Ref<Ostik::MoRef>& result) override;
    void GetConfig(Quillet::Ref<Zund::Vm::ConfigInfo>& result) override;
    void GetRuntime(Quillet::Ref<Zund::Vm::RuntimeInfo>& result) override;
    void GetCapability(Quillet::Ref<Zund::Vm::Capability>& result) override;
    void GetGuest(Quillet::Ref<Zund::Vm::GuestInfo>& result) override;
    void GetSummary(Quillet::Ref<Zund::Vm::Summary>& result) override;
    void GetStorage(Quillet::Ref<Zund::Vm::StorageInfo>& result) override;
    void GetResourcePool(Quillet::Ref<Ostik::MoRef>& result) override;
    void GetDatastore(Quillet::Ref<Ostik::DataArray<Ostik::MoRef>>& result) override;
    Zund::ManagedEntity_::Status GetGuestHeartbeatStatus() override;

    // Operations.
    void PowerOnVM_Task(Ostik::MoRef* host, Quillet::Ref<Ostik::MoRef>& result) override;
    void PowerOffVM_Task(Quillet::Ref<Ostik::MoRef>& result) override;
    void ResetVM_Task(Quillet::Ref<Ostik::MoRef>& result) override;
    void TerminateVM() override;
    void ShutdownGuest() override;
    void ReconfigVM_Task(Zund::Vm::ConfigSpec* spec,
                         Quillet::Ref<Ostik::MoRef>& result) override;
    void AnswerVM(const std::string& questionId,
                  const std::string& answerChoice) override;
    void CreateScreenshot_Task(Quillet::Ref<Ostik::MoRef>& result) override;
    void UnregisterVM() override;
    void Reload() override;
    void ReportFailoverCompleted() override;

    // With the inventory's mutex held: takes the file's lock, or throws the
    // fault a host answers for a VM running elsewhere (and notes the refusal
    // of the call that reached the service at calledUs).
    void PowerOnLocked(int64_t calledUs);
    // clean: the host's API stopped the VM (a power-off or a guest
    // shutdown), not a kill of its process.
    void PowerOffLocked(bool clean);
    // Whether the VM last stopped cleanly, as its configuration file keeps
    // it ("cleanPowerOff = TRUE"): a power-on writes FALSE there and a clean
    // power-off TRUE, so a host that lost its power or was killed leaves
    // FALSE, and another host registering the file reads what was left.
    // A registration and a reload read it back; a file never run has none.
    void ReadCleanPowerOffLocked();
    void WriteCleanPowerOffLocked(bool clean);
    // The flag as the runtime reports it: unset while the VM runs, as a
    // host reports it, so that the stop that follows, clean or not, changes
    // it and its update carries it beside the power state.
    int32_t ReportedCleanPowerOffLocked() const;
    // The configuration file's path on disk.
    std::string FilePath() const;
    std::string DatastorePath() const { return "[" + datastore + "] " + relativePath; }
    // The vmPathName the configuration and summary report.
    std::string ReportedPath() const { return reportedPath.empty() ? DatastorePath() : reportedPath; }

    // Under the inventory's mutex.
    const std::string name;
    const std::string datastore;
    const std::string relativePath;
    std::string uuid;
    Zund::VirtualMachine_::PowerState power =
        Zund::VirtualMachine_::PowerState::poweredOff;
    int lockFd = -1;
    Zund::ManagedEntity_::Status heartbeat = Zund::ManagedEntity_::Status::gray;
    std::string appHeartbeat;
    std::string questionId, questionText;
    std::vector<std::string> questionChoices;
    std::vector<std::string> questionMessages;
    std::string lastAnswer;
    Quillet::System::DateTime bootTime;
    // When the call of its last power-on here reached the service
    // (Inventory::CallClockUs), which a hang may hold long before it runs.
    int64_t poweredOnCalledUs = 0;
    // When a registration or a reload here last read the clean power-off
    // flag from its file (Inventory::CallClockUs), and that read as its last
    // power-on here went out: what a failover's check of the VM's state
    // found is what that read found. -1: none.
    int64_t flagReadUs = -1;
    int64_t poweredOnFlagReadUs = -1;
    int32_t cleanPowerOff = -1;  // as the file keeps it: -1 unset, 0 or 1
    bool registered = true;
    // A vmPathName reported in place of the real one (a malformed record
    // for tests); empty: the real one.
    std::string reportedPath;
    // What reconfiguration changes: the CPU and memory allocations (shares
    // normal until set), the location and the extra configuration keys.
    Quillet::Ref<Zund::ResourceAllocationInfo> cpuAllocation, memoryAllocation;
    std::string locationId;
    std::map<std::string, std::string> extraConfig;
    int64_t reconfigurations = 0;
};

}  // namespace Lumdsim
