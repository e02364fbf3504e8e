#pragma once
// What the other modules may do to VMs through the inventory manager. The
// asynchronous operations run on the host operation queue and end in
// exactly one of their two callbacks, also when the queue is full; they
// never throw.

#include <functional>
#include <string>

#include "bindings/zund/zund.vm.h"
#include "ostik/typeSystem/Values.h"
#include "quillet/system/Exception.h"
#include "quillet/system/Object.h"

namespace Brix::Inventory {

class InventoryOperationProvider : public virtual Quillet::Object {
  public:
    using Done = std::function<void()>;
    using Screenshot = std::function<void(Ostik::Primitive<std::string>*)>;
    using Failed = std::function<void(Quillet::Exception*)>;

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

  protected:
    ~InventoryOperationProvider() = default;
};

}  // namespace Brix::Inventory
