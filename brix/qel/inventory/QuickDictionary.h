#pragma once
// The numbering of hosts and VMs that the VM metadata's compatibility masks
// refer to, as two lookups. Built once from the metadata's dictionary and
// then only read, so it may be shared between threads.

#include <cstdint>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "quillet/system/Object.h"
#include "quillet/system/Ref.h"

namespace Brix {
class DictionaryEntry;
class HostVmDictionary;
class VmCompatMatrix;
class VirtualMachineMetadata;
}  // namespace Brix
namespace Ostik {
template <class T>
class DataArray;
}

namespace VmMetadataUtils {

class QuickDictionary : public Quillet::ObjectImpl {
  public:
    QuickDictionary() = default;
    // Null entries and entries with an empty name are left out.
    explicit QuickDictionary(const Brix::HostVmDictionary& dictionary);

    // The empty text for a number the dictionary does not know.
    std::string GetHostId(int64_t number) const;
    // False when the VM is not numbered.
    bool GetVmNumber(const std::string& vmId, int32_t& out) const;

    std::unordered_map<int64_t, std::string> hosts;
    std::unordered_map<std::string, int32_t> vms;

  protected:
    ~QuickDictionary() override = default;
};

// One change of the compatibility matrix in plain values, so that the
// inventory needs none of the agent API's data objects.
struct CompatEntry {
    int32_t index = 0;                    // the VM's number
    std::vector<unsigned char> compatMask;  // bit i: host number i
};
struct DictionaryName {
    int32_t index = 0;
    std::string name;
};
struct CompatMatrixChange {
    std::vector<CompatEntry> restartCompat;
    std::vector<CompatEntry> travinCompat;
    std::optional<std::vector<DictionaryName>> deletedVms;
    std::optional<std::vector<DictionaryName>> deletedHosts;
};

// The change that the metadata's matrix and deleted entries describe; any
// argument may be null.
CompatMatrixChange MakeCompatMatrixChange(
    const Brix::VmCompatMatrix* matrix,
    const Ostik::DataArray<Brix::DictionaryEntry>* deletedVms,
    const Ostik::DataArray<Brix::DictionaryEntry>* deletedHosts);

// What accepted VM metadata changes in the inventory's compatibility data:
// its matrix, and for an update the VMs and hosts it deletes.
CompatMatrixChange MakeCompatMatrixChange(const Brix::VirtualMachineMetadata& metadata);
// The numbering of the metadata's dictionary; empty without one.
Quillet::Ref<QuickDictionary> MakeQuickDictionary(const Brix::VirtualMachineMetadata* metadata);

}  // namespace VmMetadataUtils
