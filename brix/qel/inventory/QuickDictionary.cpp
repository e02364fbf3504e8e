/*
 * Turns the agent API's metadata objects into plain lookups and lists. The dictionary becomes two
 * maps running in opposite directions, number to host and VM to number; the matrix and the deleted
 * entries become a CompatMatrixChange. Null arrays and null entries are tolerated throughout, so
 * callers can pass on whatever the metadata holds.
 */
#include "brix/qel/inventory/QuickDictionary.h"

#include "bindings/brix/brix.h"

namespace VmMetadataUtils {

QuickDictionary::QuickDictionary(const Brix::HostVmDictionary& dictionary) {
    // Shared walk over both arrays; the store argument decides which way round an entry is kept.
    auto fill = [](const auto& entries, auto&& store) {
        if (!entries) return;
        for (size_t i = 0; i < entries->GetLength(); ++i) {
            const Brix::DictionaryEntry* entry = entries->Get(i);
            if (entry && !entry->name.empty()) store(*entry);
        }
    };
    // If a number occurs twice, the later entry replaces the earlier one.
    fill(dictionary.hosts, [this](const Brix::DictionaryEntry& e) { hosts[e.index] = e.name; });
    fill(dictionary.vms, [this](const Brix::DictionaryEntry& e) { vms[e.name] = e.index; });
}

std::string QuickDictionary::GetHostId(int64_t number) const {
    auto found = hosts.find(number);
    return found == hosts.end() ? std::string() : found->second;
}

// When the VM is unknown, out keeps the caller's value, so the result must be checked first.
bool QuickDictionary::GetVmNumber(const std::string& vmId, int32_t& out) const {
    auto found = vms.find(vmId);
    if (found == vms.end()) return false;
    out = found->second;
    return true;
}

namespace {

// Appends to the target, and skips null entries.
void CopyEntries(const Ostik::DataArray<Brix::VmCompatibility>* from,
                 std::vector<CompatEntry>& to) {
    if (!from) return;
    for (size_t i = 0; i < from->GetLength(); ++i)
        if (const Brix::VmCompatibility* entry = from->Get(i))
            to.push_back({entry->index, entry->compatMask});
}

// Keeps a missing array (nullopt) apart from one without entries (an empty vector). Unlike
// QuickDictionary, it keeps entries with an empty name.
std::optional<std::vector<DictionaryName>> Names(
    const Ostik::DataArray<Brix::DictionaryEntry>* from) {
    if (!from) return std::nullopt;
    std::vector<DictionaryName> names;
    for (size_t i = 0; i < from->GetLength(); ++i)
        if (const Brix::DictionaryEntry* entry = from->Get(i))
            names.push_back({entry->index, entry->name});
    return names;
}

}  // namespace

CompatMatrixChange MakeCompatMatrixChange(
    const Brix::VmCompatMatrix* matrix,
    const Ostik::DataArray<Brix::DictionaryEntry>* deletedVms,
    const Ostik::DataArray<Brix::DictionaryEntry>* deletedHosts) {
    CompatMatrixChange change;
    if (matrix) {
        CopyEntries(matrix->restartCompat.GetPtr(), change.restartCompat);
        CopyEntries(matrix->travinCompat.GetPtr(), change.travinCompat);
    }
    change.deletedVms = Names(deletedVms);
    change.deletedHosts = Names(deletedHosts);
    return change;
}

// Deleted entries exist only on the update type, so the cast decides; for other metadata both stay
// nullopt.
CompatMatrixChange MakeCompatMatrixChange(const Brix::VirtualMachineMetadata& metadata) {
    const auto* update = dynamic_cast<const Brix::VirtualMachineMetadataUpdate*>(&metadata);
    return MakeCompatMatrixChange(metadata.compatMatrix.GetPtr(),
                                  update ? update->deletedVms.GetPtr() : nullptr,
                                  update ? update->deletedHosts.GetPtr() : nullptr);
}

// Returns an object in either case, so callers need no null check.
Quillet::Ref<QuickDictionary> MakeQuickDictionary(const Brix::VirtualMachineMetadata* metadata) {
    if (metadata && metadata->dictionary) return new QuickDictionary(*metadata->dictionary);
    return new QuickDictionary();
}

}  // namespace VmMetadataUtils
