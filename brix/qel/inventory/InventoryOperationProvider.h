#pragma once
// What the other modules may do to VMs through the inventory manager. The
// asynchronous operations run on the host operation queue and end in
// exactly one of their two callbacks, also when the queue is full; they
// never throw.

#include <functional>
#include <string>

#include "bindings/zund/zund.host.fwd.h"
#include "bindings/zund/zund.vm.h"
#include "ostik/typeSystem/Values.h"
#include "quillet/system/Exception.h"
#include "quillet/system/Object.h"
#include "quillet/system/Optional.h"

namespace Ostik {
class Version;
}

namespace Brix::Inventory {

class Vm;

class InventoryOperationProvider : public virtual Quillet::Object {
  public:
    using Done = std::function<void()>;
    using Screenshot = std::function<void(Ostik::Primitive<std::string>*)>;
    using Failed = std::function<void(Quillet::Exception*)>;
    // The registered VM's managed-object id; empty when lumd names none.
    using Registered = std::function<void(const std::string& moId)>;

    // Power-off, terminate and guest shutdown put the VM in the
    // powering-off set until lumd reports it off or the operation fails.
    virtual void ShutdownGuestAsync(const std::string& vmId, const Done& onDone,
                                    const Failed& onError) = 0;
    virtual void PowerOnAsync(const std::string& vmId, const Done& onDone,
                              const Failed& onError) = 0;
    virtual void PowerOffAsync(const std::string& vmId, const Done& onDone,
                               const Failed& onError) = 0;
    virtual void TerminateAsync(const std::string& vmId, const Done& onDone,
                                const Failed& onError) = 0;
    virtual void ResetAsync(const std::string& vmId, const Done& onDone,
                            const Failed& onError) = 0;
    // The path of the screenshot file, or null when lumd names none.
    virtual void CreateScreenshotAsync(const std::string& vmId, const Screenshot& onDone,
                                       const Failed& onError) = 0;
    virtual void ReconfigureAsync(const std::string& vmId, Zund::Vm::ConfigSpec* spec,
                                  const Done& onDone, const Failed& onError) = 0;
    virtual void RegisterVmAsync(const std::string& path,
                                 const Quillet::Optional<std::string>& name,
                                 const Registered& onDone, const Failed& onError) = 0;
    virtual void StartSecondaryOnRemoteHost(const Vm* primary, const std::string& secondaryPath,
                                            const std::string& host, int32_t port,
                                            const std::string& sslThumbprint, const Done& onDone,
                                            const Failed& onError) = 0;

    // The direct operations call lumd on the caller's thread and let its
    // faults pass. The VM operations act on a VM registered on this host
    // (InvalidKey with the id otherwise); a task output receives the
    // started task.
    virtual void PowerOn(const std::string& vmId, Quillet::Ref<Ostik::MoRef>& task) = 0;
    virtual void CreateScreenshot(const std::string& vmId, Quillet::Ref<Ostik::MoRef>& task) = 0;
    virtual void Reconfigure(const std::string& vmId, Zund::Vm::ConfigSpec* spec,
                             Quillet::Ref<Ostik::MoRef>& task) = 0;
    virtual void AnswerVm(const std::string& vmId, const std::string& questionId,
                          const std::string& choice) = 0;
    virtual void ReportFailoverCompleted(const std::string& vmId) = 0;
    virtual void ReloadVm(const std::string& vmId) = 0;
    virtual void GetVmConfig(const std::string& vmId, Quillet::Ref<Zund::Vm::ConfigInfo>& out) = 0;
    virtual void UnregisterVm(const std::string& vmId) = 0;
    virtual bool WasCleanlyPoweredOff(const std::string& vmId) = 0;
    virtual void RegisterVm(const std::string& path, const Quillet::Optional<std::string>& name,
                            Quillet::Ref<Ostik::MoRef>& task) = 0;
    virtual void StartSecondary(const Vm* primary, const std::string& secondaryPath,
                                const std::string& host, int32_t port,
                                const std::string& sslThumbprint,
                                Quillet::Ref<Ostik::MoRef>& task) = 0;
    virtual void UpdateSslThumbprints(Zund::Host::SslThumbprintInfo* info,
                                      const std::string& operation) = 0;
    virtual void LoadDvsPort(const std::string& portKey, const std::string& switchId,
                             const std::string& location) = 0;
    // Never throws: false when lumd failed a step.
    virtual bool ConfigureFirewall(bool open, uint32_t tcpPort, uint32_t udpPort) = 0;
    virtual bool IsLumdVersionSupported(const Ostik::Version* version) = 0;
    // lumd saves the host's configuration after a delay; false while a
    // backup is pending or before the inventory started.
    virtual bool RequestStateBackup() = 0;

  protected:
    ~InventoryOperationProvider() = default;
};

}  // namespace Brix::Inventory
