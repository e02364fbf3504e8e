/*
 * Keeps the process-wide registry of versions and the table of module namespaces, and fills both
 * from module descriptors. AddModule turns each version record into a public version, registers it
 * together with an internal twin, and lays the pointers out in the module's arrays. Parents are
 * looked up by name among the versions already registered, so a module must be added after those
 * it builds on, and VersionMap must be created before the first AddModule. CheckWireIds then fills
 * the wire-key map, and BuildCodecs makes a codec for each namespace from the finished records.
 * Look-ups return borrowed pointers.
 */
#include "ostik/typeSystem/versions/VersionMap.h"

#include <algorithm>
#include <functional>

#include "quillet/system/Exception.h"
#include "quillet/system/Locker.h"
#include "quillet/system/Panic.h"
#include "ostik/typeSystem/Internal.h"
#include "ostik/typeSystem/versions/VersionSetCodec.h"

namespace Ostik {

const std::string kInternalPrefix = "internal";

namespace {

VersionMap* g_versionMap = nullptr;
NamespaceTable* g_namespaceTable = nullptr;

struct ModuleService {
    const char* module;
    const char* servicePath;
    uint32_t serviceFlags;
};

// AddModule matches these by exact module name; a module without a row keeps an empty path and
// zero flags.
const ModuleService kModuleServiceTable[] = {
    {"brelt", "/sdk/breltServiceVersions.xml", 2},
    {"fsstest", "/fsstestVersions.xml", 12},
    {"ostiktest", "/ostiktestVersions.xml", 10},
    {"qvpint", "", 1},
    {"zund", "/sdk/zundServiceVersions.xml", 11},
    {"kvx", "/sdk/kvxServiceVersions.xml", 6},
    {"kvxapi", "/sdk/kvxapiServiceVersions.xml", 4},
    {"dralo", "/sdk/draloServiceVersions.xml", 0},
};

// A std::string must not be built from a null pointer, so a null descriptor string becomes an
// empty one.
std::string Text(const char* s) { return s ? s : ""; }

}  // namespace

// --- VersionMap -----------------------------------------------------------

VersionMap* VersionMap::Get() { return g_versionMap; }

void VersionMap::Create() {
    if (!g_versionMap) {
        g_versionMap = new VersionMap();
        g_versionMap->IncRef();  // held for the life of the process
    }
}

Version* VersionMap::Lookup(const VersionTable& table, const std::string& key) {
    auto it = table.find(key);
    return it == table.end() ? nullptr : it->second.GetPtr();
}

// Takes no lock, so it must not run beside the locked look-ups. The name tables hold a reference
// to both the version and its twin; the twin refers back to the version without one and depends on
// that entry.
void VersionMap::RegisterVersion(PublicVersion* v) {
    _byName[v->GetName()] = v;
    Quillet::Ref<Version> twin(new InternalVersion(*v));
    v->SetInternalVersion(static_cast<InternalVersion*>(twin.GetPtr()));
    _internalByName[v->GetName()] = twin;

    const bool isDefault = (v->GetFlags() & VersionFlagNamespaceDefault) != 0;
    const bool emptyId = v->GetWireId().empty();
    // Only a version with an empty wire id or the default flag competes for the namespace entry,
    // and the first to come takes it. After that an empty id changes nothing, while a flagged
    // version with an id replaces an unflagged holder and throws if the holder is flagged too. So
    // an unflagged version without an id, then a flagged "1.0", leaves "1.0" as the default.
    if (!emptyId && !isDefault) return;
    const std::string& key = GetNamespaceKey(*v);
    auto it = _byNamespace.find(key);
    if (it == _byNamespace.end()) {
        _byNamespace[key] = v;
        _byNamespace[kInternalPrefix + key] = twin;
        return;
    }
    if (emptyId || !isDefault) return;
    if (it->second->GetFlags() & VersionFlagNamespaceDefault) {
        throw Quillet::AlreadyExistsException();
    }
    it->second = v;
    // The twin's entry has to change with the public one, or the two keys would lead to different
    // versions.
    _byNamespace[kInternalPrefix + key] = twin;
}

// Must run once, after the versions are registered: a second run would meet its own entries and
// panic. For namespace "ns" and id "1.0" it enters "ns/1.0" and "internalns/1.0".
void VersionMap::CheckWireIds() {
    for (const auto& [name, version] : _byName) {
        // Leaves out the VersionDisabled kind, not versions that merely carry the disabled flag;
        // those still claim their wire id.
        if (version->GetKind() == VersionDisabled || version->GetWireId().empty()) continue;
        const std::string key = GetNamespaceKey(*version) + "/" + version->GetWireId();
        Version* twin = version->GetInternalVersion();
        const std::pair<std::string, Version*> entries[] = {{key, version.GetPtr()},
                                                            {kInternalPrefix + key, twin}};
        for (const auto& [wireKey, v] : entries) {
            auto [it, inserted] = _byWireKey.emplace(wireKey, v);
            if (inserted) continue;
            Version* present = it->second.GetPtr();
            Detail::Log(3, "Versions '" + present->GetName() + "' (" +
                               (present->IsInternal() ? "internal" : "public") + ") and '" +
                               v->GetName() + "' (" + (v->IsInternal() ? "internal" : "public") +
                               ") share the same wire id: '" + wireKey + "'");
            Quillet::System::Panic("Invalid PRAVL version definitions");
        }
    }
}

Version* VersionMap::FindVersion(const std::string& name) const {
    Quillet::System::Locker lock(_mutex);
    return Lookup(_byName, name);
}

Version* VersionMap::FindVersionUnlocked(const std::string& name) const {
    return Lookup(_byName, name);
}

Version* VersionMap::FindInternalVersion(const std::string& name) const {
    Quillet::System::Locker lock(_mutex);
    return Lookup(_internalByName, name);
}

Version* VersionMap::FindNamespaceDefault(const std::string& namespaceKey) const {
    Quillet::System::Locker lock(_mutex);
    return Lookup(_byNamespace, namespaceKey);
}

// Joins the key just as CheckWireIds does, and finds nothing before that has run. For an internal
// twin, pass the namespace with kInternalPrefix before it.
Version* VersionMap::FindByWireId(const std::string& wireNamespace,
                                  const std::string& wireId) const {
    Quillet::System::Locker lock(_mutex);
    return Lookup(_byWireKey, wireNamespace + "/" + wireId);
}

// --- NamespaceTable -------------------------------------------------------

NamespaceTable* NamespaceTable::Get() { return g_namespaceTable; }

void NamespaceTable::Create(size_t capacity) {
    if (!g_namespaceTable) g_namespaceTable = new NamespaceTable(capacity);
}

// Records are handed out by reference, so reserving room keeps them in place while no more than
// capacity modules are added.
NamespaceTable::NamespaceTable(size_t capacity) {
    _records.reserve(capacity);
    _byModule.max_load_factor(1.0f);
    _byWireNamespace.max_load_factor(1.0f);
}

// The version pointers go into arrays that the descriptor supplies, which need room for the
// versions placed there and must live as long as the record. The entries hold no reference;
// VersionMap does.
int32_t NamespaceTable::AddModule(const ModuleDescriptor& module, bool featureSwitch) {
    const int32_t index = static_cast<int32_t>(_records.size());
    _records.emplace_back();
    NamespaceRecord& record = _records.back();
    VersionMap& map = *VersionMap::Get();

    record.publicVersions = module.publicVersions;
    record.internalVersions = module.internalVersions;
    record.newestIndex = module.newestIndex;
    record.defaultIndex = module.defaultIndex;
    record.oldestIndex = module.oldestIndex;
    record.legacyIndex = module.legacyIndex;

    uint32_t cursor = 0;
    uint32_t written = 0;
    std::vector<PublicVersion*> pending;
    // Runs from the last record to the first, so a parent in the same module has to stand after
    // its children to be registered in time. The cursor only moves forward, so versionParents must
    // follow this same backward order, with the edges of one child side by side.
    for (uint32_t r = module.versionCount; r-- > 0;) {
        const VersionRecord& vr = module.versions[r];
        const std::string name = Text(vr.name);
        std::vector<Version*> list;
        if (name != "pravl.version.version0") {
            if (cursor >= module.parentCount) {
                Quillet::System::Panic("Version '" + name + "' of module '" + Text(module.name) +
                                       "' has no parent");
            }
            bool first = true;
            // The first edge is taken by its position, further ones only while they name this
            // version as the child.
            while (cursor < module.parentCount &&
                   (first || name == Text(module.versionParents[cursor].child))) {
                const std::string parentName = Text(module.versionParents[cursor].parent);
                Version* parent = map.FindVersionUnlocked(parentName);
                if (!parent) {
                    Quillet::System::Panic("Parent version '" + parentName + "' of version '" +
                                           name + "' is not registered");
                }
                // A parent's list already holds the parent itself and what it includes, so entries
                // repeat. With parents A and B, where B includes A and A only itself, this pushes
                // A, A, B, A, B; the sort and unique below leave A and B.
                list.push_back(parent);
                for (Version* v : parent->GetCompatibleVersions()) list.push_back(v);
                ++cursor;
                first = false;
            }
            std::sort(list.begin(), list.end(), std::less<Version*>());
            list.erase(std::unique(list.begin(), list.end()), list.end());
        }

        uint8_t flags = vr.versionFlags;
        // The feature name is what follows the last dot, or the whole name if there is none. list
        // already reaches through all ancestors, which were built earlier with their final flags,
        // so one disabled ancestor is enough to disable this version.
        if (vr.versionKind == VersionFeature && featureSwitch) {
            const size_t dot = name.rfind('.');
            const std::string feature = dot == std::string::npos ? name : name.substr(dot + 1);
            if (!Detail::QueryFeature(feature)) {
                flags |= VersionFlagDisabled;
            } else if (std::any_of(list.begin(), list.end(),
                                   [](const Version* v) { return v->IsDisabled(); })) {
                flags |= VersionFlagDisabled;
            }
        }

        auto* version = new PublicVersion(index, vr.versionKind, flags, name,
                                          Text(vr.wireNamespace), Text(vr.wireId),
                                          Text(vr.xmlNamespace), Text(vr.taskTypeName),
                                          std::move(list));
        Quillet::Ref<Version> hold(version);  // the map takes its own reference
        map.RegisterVersion(version);

        // Features wait until the other versions are in place; kinds not named here are registered
        // in the map but get no slot in the arrays.
        if (vr.versionKind == VersionFeature) {
            pending.push_back(version);
        } else if (vr.versionKind == VersionRelease || vr.versionKind == VersionUnstable) {
            QEL_VERIFY(written < module.versionCount);
            record.publicVersions[written] = version;
            record.internalVersions[written] = version->GetInternalVersion();
            ++written;
        }
    }
    // The arrays were filled in backward record order and are now turned round. Records v3, f2,
    // f1, v2, v1, where f1 and f2 are features, give v3, v2, v1, f1, f2, with featureBegin 3 and
    // featureEnd 5; the features keep the order they were built in.
    std::reverse(record.publicVersions, record.publicVersions + written);
    std::reverse(record.internalVersions, record.internalVersions + written);
    record.featureBegin = static_cast<int32_t>(written);
    for (PublicVersion* v : pending) {
        record.publicVersions[written] = v;
        record.internalVersions[written] = v->GetInternalVersion();
        ++written;
    }
    record.featureEnd = static_cast<int32_t>(written);

    record.moduleName = Text(module.name);
    for (const ModuleService& s : kModuleServiceTable) {
        if (record.moduleName == s.module) {
            record.servicePath = s.servicePath;
            record.serviceFlags = s.serviceFlags;
        }
    }
    if (written > 0) record.wireNamespace = record.publicVersions[0]->GetWireNamespace();
    record.namespaceIndex = index;

    // emplace keeps the first entry, so when two modules share a wire namespace, look-ups by it go
    // to the one added first.
    _byModule.emplace(record.moduleName, index);
    if (!record.wireNamespace.empty()) {
        _byWireNamespace.emplace(record.wireNamespace, index);
        _byWireNamespace.emplace(kInternalPrefix + record.wireNamespace, index);
    }
    return index;
}

// Needs the arrays and indexes that AddModule fills. Admitting other versions here changes the
// name list behind the codec id that Decode checks.
void NamespaceTable::BuildCodecs() {
    for (NamespaceRecord& record : _records) {
        std::vector<Version*> list;
        auto consider = [&](Version* v) {
            if (!v) return;
            if (v->GetKind() == VersionRelease ||
                (v->GetKind() == VersionFeature && !v->IsDisabled())) {
                list.push_back(v);
            }
        };
        // The featureBegin bound keeps a large oldestIndex from leading into the feature slots,
        // which the next loop covers. A newestIndex of -1 skips this loop, so the codec holds
        // features alone.
        for (int32_t i = record.newestIndex; i >= 0 && i <= record.oldestIndex && i < record.featureBegin; ++i) {
            consider(record.publicVersions[i]);
            consider(record.internalVersions[i]);
        }
        for (int32_t i = record.featureBegin; i < record.featureEnd; ++i) {
            consider(record.publicVersions[i]);
            consider(record.internalVersions[i]);
        }
        record.codec = new VersionSetCodec(std::move(list));
    }
}

int32_t NamespaceTable::FindIndex(const std::string& moduleName) const {
    auto it = _byModule.find(moduleName);
    return it == _byModule.end() ? -1 : it->second;
}

NamespaceRecord* NamespaceTable::FindRecord(const std::string& moduleName) {
    auto it = _byModule.find(moduleName);
    return it == _byModule.end() ? nullptr : &_records[it->second];
}

NamespaceRecord* NamespaceTable::FindRecordByWireNamespace(const std::string& wireNamespace) {
    auto it = _byWireNamespace.find(wireNamespace);
    return it == _byWireNamespace.end() ? nullptr : &_records[it->second];
}

// The index must be valid, so a -1 from FindIndex has to be caught before this call. A negative
// newestIndex means there is no current version and gives null.
Quillet::Ref<Version> GetCurrentVersion(int32_t namespaceIndex, bool internal) {
    const NamespaceRecord& record = NamespaceTable::Get()->GetRecord(namespaceIndex);
    if (record.newestIndex < 0) return nullptr;
    return internal ? record.internalVersions[record.newestIndex]
                    : record.publicVersions[record.newestIndex];
}

}  // namespace Ostik
