#pragma once
// The version registry: version objects by pravl name, namespace and wire
// key, and the namespace table with one record per module.

#include <cstdint>
#include <map>
#include <string>
#include <unordered_map>
#include <vector>

#include "quillet/system/Mutex.h"
#include "quillet/system/Ref.h"
#include "ostik/typeSystem/Records.h"
#include "ostik/typeSystem/versions/Version.h"

namespace Ostik {

class VersionSetCodec;

// The prefix of every internal twin's namespace and wire key.
extern const std::string kInternalPrefix;

class VersionMap : public Quillet::ObjectImpl {
public:
    static VersionMap* Get();  // null before InitTypeSystem
    static void Create();

    // Registers a public version and makes its internal twin.
    void RegisterVersion(PublicVersion* version);
    // Fills the wire-key map; two versions with one wire key stop the process.
    void CheckWireIds();

    Version* FindVersion(const std::string& name) const;  // public, locked
    Version* FindVersionUnlocked(const std::string& name) const;
    Version* FindInternalVersion(const std::string& name) const;
    Version* FindNamespaceDefault(const std::string& namespaceKey) const;
    Version* FindByWireId(const std::string& wireNamespace, const std::string& wireId) const;

private:
    using VersionTable = std::map<std::string, Quillet::Ref<Version>>;
    static Version* Lookup(const VersionTable& table, const std::string& key);

    mutable Quillet::System::Mutex _mutex;
    VersionTable _byName;
    VersionTable _internalByName;
    VersionTable _byNamespace;
    VersionTable _byWireKey;
};

struct NamespaceRecord {
    Version** publicVersions = nullptr;
    Version** internalVersions = nullptr;
    int32_t newestIndex = -1;
    int32_t defaultIndex = -1;
    int32_t oldestIndex = -1;
    int32_t legacyIndex = -1;
    int32_t featureBegin = 0;
    int32_t featureEnd = 0;
    std::string moduleName;
    std::string wireNamespace;
    Quillet::Ref<VersionSetCodec> codec;
    std::string servicePath;
    uint32_t serviceFlags = 0;
    int32_t namespaceIndex = -1;
};

class NamespaceTable {
public:
    static NamespaceTable* Get();  // null before InitTypeSystem
    static void Create(size_t capacity);

    explicit NamespaceTable(size_t capacity);

    // Appends the module's record and builds its versions (newest first in
    // publicVersions, then the feature versions); returns the namespace index.
    // With the feature switch on, a feature version whose feature is off, or
    // that includes a disabled version, is disabled.
    int32_t AddModule(const ModuleDescriptor& module, bool featureSwitch);
    void BuildCodecs();

    NamespaceRecord& GetRecord(int32_t index) { return _records[index]; }
    const NamespaceRecord& GetRecord(int32_t index) const { return _records[index]; }
    int32_t GetCount() const { return static_cast<int32_t>(_records.size()); }
    int32_t FindIndex(const std::string& moduleName) const;
    NamespaceRecord* FindRecord(const std::string& moduleName);
    // By wire namespace, or by "internal" + wire namespace.
    NamespaceRecord* FindRecordByWireNamespace(const std::string& wireNamespace);

private:
    std::vector<NamespaceRecord> _records;
    std::unordered_map<std::string, int32_t> _byModule;
    std::unordered_map<std::string, int32_t> _byWireNamespace;
};

// The newest served version of a namespace (or its internal twin).
Quillet::Ref<Version> GetCurrentVersion(int32_t namespaceIndex, bool internal);

}  // namespace Ostik
