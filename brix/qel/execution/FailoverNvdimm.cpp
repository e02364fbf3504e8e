// A failing-over VM's persistent memory: NVDIMMs whose backing file this
// host cannot reach are replaced by fresh ones on the same controller and
// unit, keeping the NUMA node affinity they had.

#include <string>
#include <vector>

#include "bindings/zund/zund.option.h"
#include "bindings/zund/zund.vm.device.h"
#include "bindings/zund/zund.vm.h"
#include "brix/qel/execution/ExecutionMessages.h"
#include "brix/qel/execution/FailoverAction.h"
#include "ostik/typeSystem/Values.h"
#include "quillet/system/Format.h"
#include "quillet/system/Logger.h"

namespace Brix::Execution {

namespace Level = Quillet::Service::Level;
using Quillet::Ref;
using Zund::Vm::Device::VirtualNVDIMM;
using Zund::Vm::Device::VirtualNVDIMMController;

namespace {

// Serves the log line below only; testing IsSet first keeps GetValue from being called on a unit
// number the device never had.
std::string OrUnset(const Quillet::Optional<int32_t>& value) {
    return value.IsSet() ? std::to_string(value.GetValue()) : std::string("<unset>");
}

// The NVDIMMs to replace, in device order, and the last NVDIMM controller.
void CollectNvdimmDevices(const Zund::Vm::ConfigInfo& config, std::vector<VirtualNVDIMM*>& out,
                          VirtualNVDIMMController*& controller) {
    // Cleared before the early returns, so that a configuration without hardware or devices
    // reaches the caller as no controller and an empty list, which it takes as nothing to replace.
    controller = nullptr;
    if (!config.hardware) {
        QUILLET_LOG(ExecutionLogger(), Level::Error, "Missing hardware info in VM config");
        return;
    }
    if (!config.hardware->device) return;
    auto& devices = *config.hardware->device;
    // The collected pointers point into config's own device list, so they are good only as long as
    // config is. A null entry would fail both casts and be passed over.
    for (uint32_t i = 0; i < devices.GetLength(); ++i) {
        Zund::Vm::Device::VirtualDevice* device = devices.Get(i);
        if (auto* nvdimm = dynamic_cast<VirtualNVDIMM*>(device)) {
            QUILLET_LOG(ExecutionLogger(), Level::Verbose, "Found virtual NVDIMM device");
            // The cast also gives null for a backing that is not file-based, so such an NVDIMM is
            // collected for replacement too.
            auto* backing =
                dynamic_cast<Zund::Vm::Device::VirtualDevice_::FileBackingInfo*>(nvdimm->backing.GetPtr());
            // An NVDIMM reported without a backing has nothing this host
            // can reach either.
            if (backing && backing->backingObjectId.IsSet() &&
                !backing->backingObjectId.GetValue().empty()) {
                QUILLET_LOG(ExecutionLogger(), Level::Verbose,
                            "File backing (%1) accessible for virtual NVDIMM, skip removal",
                            backing->fileName);
                continue;
            }
            QUILLET_LOG(ExecutionLogger(), Level::Verbose,
                        "File backing inaccessible for virtual NVDIMM");
            out.push_back(nvdimm);
        } else if (auto* found = dynamic_cast<VirtualNVDIMMController*>(device)) {
            QUILLET_LOG(ExecutionLogger(), Level::Verbose, "Found NVDIMM controller");
            // Each match overwrites the one before, so the last wins. An NVDIMM may be listed
            // ahead of its controller, which is why the key is read only after the whole walk.
            controller = found;
        }
    }
}

}  // namespace

void ReplaceUnreachableNvdimms(const Zund::Vm::ConfigInfo& config, const std::string& name,
                               Zund::Vm::ConfigSpec& spec) {
    std::vector<VirtualNVDIMM*> nvdimms;
    VirtualNVDIMMController* controller = nullptr;
    CollectNvdimmDevices(config, nvdimms, controller);
    // A fresh NVDIMM needs a controller key to attach to, so without a controller nothing is
    // removed either. The spec is first touched after this check.
    if (nvdimms.empty() || !controller) {
        QUILLET_LOG(ExecutionLogger(), Level::Verbose,
                    "Couldn't find NVDIMM devices (%1) or NVDIMM controller (%2) for vm %3",
                    nvdimms.size(),
                    controller ? std::to_string(controller->key) : std::string("none"), name);
        return;
    }
    std::vector<std::string> affinityKeys;
    auto* changes = spec.GetDeviceChange();
    for (VirtualNVDIMM* old : nvdimms) {
        QUILLET_LOG(ExecutionLogger(), Level::Verbose, "Creating remove device spec for vm %1", name);
        // No file operation is set here, unlike on the add below: the removal concerns the device
        // and asks nothing about its old backing file.
        Ref<Zund::Vm::Device::VirtualDeviceSpec> remove(new Zund::Vm::Device::VirtualDeviceSpec);
        remove->operation = Zund::Vm::Device::VirtualDeviceSpec_::Operation::remove;
        remove->device = old;
        Ref<VirtualNVDIMM> fresh(new VirtualNVDIMM);
        // An unset configured capacity becomes 0.
        fresh->capacityInMB = old->configuredCapacityInMB.GetValueOr(0);
        fresh->controllerKey = controller->key;
        if (old->unitNumber.IsSet()) fresh->unitNumber = old->unitNumber.GetValue();
        // The new backing names no file; the create operation set on the add below is what asks
        // for one.
        fresh->backing = new VirtualNVDIMM::BackingInfo;
        QUILLET_LOG(ExecutionLogger(), Level::Verbose,
                    "Creating add device spec for vm %1 with the followingdevice: capacity: %2, "
                    "controller key: %3, unit number: %4",
                    name, fresh->capacityInMB, controller->key, OrUnset(fresh->unitNumber));
        // With bus number 0 and unit 3 the key is "nvdimm0:3.nodeAffinity". An NVDIMM without a
        // unit number gets no key, so no affinity is carried over for it.
        if (fresh->unitNumber.IsSet())
            affinityKeys.push_back(Quillet::FormatString("nvdimm%1:%2.nodeAffinity",
                                                         controller->busNumber,
                                                         fresh->unitNumber.GetValue()));
        Ref<Zund::Vm::Device::VirtualDeviceSpec> add(new Zund::Vm::Device::VirtualDeviceSpec);
        add->operation = Zund::Vm::Device::VirtualDeviceSpec_::Operation::add;
        add->fileOperation = Zund::Vm::Device::VirtualDeviceSpec_::FileOperation::create;
        add->device = fresh;
        // The removal goes in ahead of its add because the fresh device takes the same unit
        // number. Two NVDIMMs A and B give remove A, add A, remove B, add B.
        changes->Append(remove.GetPtr());
        changes->Append(add.GetPtr());
    }
    // The device changes are already in the spec and stay there; only the affinity step is
    // skipped.
    if (!config.extraConfig) return;
    // The affinity of the replaced units is set again, under the same keys.
    for (const std::string& key : affinityKeys) {
        for (uint32_t i = 0; i < config.extraConfig->GetLength(); ++i) {
            Zund::Option::OptionValue* option = config.extraConfig->Get(i);
            if (!option || option->key != key) continue;
            // The cast is for the log text alone: an option whose value is not a string is logged
            // as empty but still appended as it stands.
            auto* text = dynamic_cast<Ostik::Primitive<std::string>*>(option->value.GetPtr());
            QUILLET_LOG(ExecutionLogger(), Level::Verbose, "Found node affinity with key %1 and value %2",
                        key, text ? text->value : std::string());
            spec.GetExtraConfig()->Append(option);
            // One option per key: the first match is taken, and a key without a match adds
            // nothing.
            break;
        }
    }
}

}  // namespace Brix::Execution
