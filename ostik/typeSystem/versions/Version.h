/*
 * Declares the objects that answer which types, methods and other versions belong to a version or
 * a set of versions. Version is the interface. VersionBackend adds name tables and a list of
 * compatible versions, on which PublicVersion and CompositeVersion build, while InternalVersion
 * has no tables and forwards its look-ups to its public version. A public version is built first,
 * then its twin from it, and SetInternalVersion links the two. Types enter the tables from
 * outside, through the befriended AddTypeToVersion. Composites are shared through a cache of fixed
 * size that hands out counted references.
 */
#pragma once
// Version objects: one public version per version record, its internal twin,
// and composite versions that stand for a negotiated set of versions.

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "quillet/system/Mutex.h"
#include "quillet/system/Object.h"
#include "quillet/system/Ref.h"
#include "ostik/typeSystem/Field.h"
#include "ostik/typeSystem/Records.h"

namespace Ostik {

class Type;
class ManagedMethod;
class PublicVersion;
class InternalVersion;

// Look-ups hand out raw pointers without a reference, so a caller relies on the registry or on a
// Ref of its own to keep the objects alive.
class Version : public Quillet::RefCountedImpl {
public:
    virtual const std::string& GetName() const = 0;
    virtual const std::string& GetWireId() const = 0;
    virtual bool IsCompatible(const Version* version) const = 0;
    virtual std::vector<Version*> GetCompatibleVersions() const = 0;
    // By wire name; "ArrayOfX" answers the array type of X. Unknown names
    // throw NotFoundException "Object not found".
    virtual const Type* FindType(const std::string& wireName) const = 0;
    virtual ManagedMethod* FindMethod(const std::string& wireName) const = 0;
    virtual const Type* GetTaskType() const = 0;
    virtual PublicVersion* GetPublicVersion() const = 0;
    virtual Version* GetInternalVersion() const = 0;
    virtual const Type* FindLateType(const std::string& wireName) const = 0;
    virtual ManagedMethod* FindLateMethod(const std::string& wireName) const = 0;

    const std::string& GetWireNamespace() const { return _wireNamespace; }
    const std::string& GetXmlNamespace() const { return _xmlNamespace; }
    const std::string& GetFullWireName() const { return _fullWireName; }
    int32_t GetNamespaceIndex() const { return _namespaceIndex; }
    uint8_t GetKind() const { return _kind; }
    uint8_t GetFlags() const { return _flags; }
    bool IsInternal() const { return _flags & VersionFlagInternal; }
    // Tests the flag bit, which is separate from the VersionDisabled kind: AddModule sets the flag
    // on a feature version whose kind stays VersionFeature.
    bool IsDisabled() const { return _flags & VersionFlagDisabled; }

protected:
    Version(std::string wireNamespace, std::string xmlNamespace, int32_t namespaceIndex,
            uint8_t kind, uint8_t flags)
        : _wireNamespace(std::move(wireNamespace)),
          _xmlNamespace(std::move(xmlNamespace)),
          _namespaceIndex(namespaceIndex),
          _kind(kind),
          _flags(flags) {}

    std::string _wireNamespace;
    std::string _xmlNamespace;
    // Not set by this constructor, so a derived class has to fill it before the version reaches a
    // VersionSetCodec, which sorts by it and hashes it into the codec id.
    std::string _fullWireName;
    int32_t _namespaceIndex;
    uint8_t _kind;
    uint8_t _flags;
};

// A wire name with its hash, made once for a look-up that tries the tables of
// every compatible version in turn.
struct HashedWireName {
    // Keeps a view, not a copy, so the string behind name has to outlive this object. The hash
    // must equal the one WireNameHash gives for a stored string, or a look-up would search the
    // wrong bucket.
    explicit HashedWireName(std::string_view name)
        : text(name), hash(std::hash<std::string_view>{}(name)) {}
    std::string_view text;
    size_t hash;
};

// is_transparent here and in WireNameEqual lets find take a HashedWireName as it is, without
// building a std::string; the second overload then returns the stored hash.
struct WireNameHash {
    using is_transparent = void;
    size_t operator()(std::string_view name) const { return std::hash<std::string_view>{}(name); }
    size_t operator()(const HashedWireName& name) const { return name.hash; }
};

// Equal hashes do not prove equal names, so the text is still compared. The mixed overloads cover
// both argument orders, since the container may pass the stored key on either side.
struct WireNameEqual {
    using is_transparent = void;
    bool operator()(std::string_view a, std::string_view b) const { return a == b; }
    bool operator()(const HashedWireName& a, std::string_view b) const { return a.text == b; }
    bool operator()(std::string_view a, const HashedWireName& b) const { return a == b.text; }
};

class VersionBackend : public Version {
public:
    const std::string& GetWireId() const override { return _wireId; }
    bool IsCompatible(const Version* version) const override;
    std::vector<Version*> GetCompatibleVersions() const override { return _compatibleList; }
    const Type* FindType(const std::string& wireName) const override;
    ManagedMethod* FindMethod(const std::string& wireName) const override;

    // Registration-time tables of the types and methods this version introduced.
    const Type* FindOwnType(const std::string& key) const;
    const Type* FindOwnType(const HashedWireName& key) const;
    ManagedMethod* FindOwnMethod(const std::string& key) const;

protected:
    VersionBackend(int32_t namespaceIndex, uint8_t kind, uint8_t flags, std::string wireNamespace,
                   std::string xmlNamespace, std::string wireId, std::vector<Version*> list);

    std::unordered_map<std::string, const Type*, WireNameHash, WireNameEqual> _typesByName;
    // Uses the default hash and equality, so a look-up here needs a std::string and cannot take a
    // HashedWireName.
    std::unordered_map<std::string, Quillet::Ref<ManagedMethod>> _methodsByName;
    std::vector<Version*> _compatibleList;
    // Compares addresses, so a public version and its internal twin count as different members
    // even though they share a name.
    std::unordered_set<const Version*> _compatibleSet;
    std::string _wireId;

    friend void AddTypeToVersion(const Type* type, bool late);
};

class PublicVersion : public VersionBackend {
public:
    // `list` holds the versions it includes; it gets itself appended.
    PublicVersion(int32_t namespaceIndex, uint8_t kind, uint8_t flags, std::string name,
                  std::string wireNamespace, std::string wireId, std::string xmlNamespace,
                  std::string taskTypeName, std::vector<Version*> list);
    ~PublicVersion() override;

    const std::string& GetName() const override { return _name; }
    const Type* GetTaskType() const override;
    PublicVersion* GetPublicVersion() const override { return const_cast<PublicVersion*>(this); }
    Version* GetInternalVersion() const override;
    const Type* FindLateType(const std::string& wireName) const override;
    ManagedMethod* FindLateMethod(const std::string& wireName) const override;

    const std::string& GetTaskTypeName() const { return _taskTypeName; }
    // RegisterVersion calls this once the twin exists; until then the pointer is null. It takes no
    // reference, so the twin lives on those held by VersionMap.
    void SetInternalVersion(InternalVersion* twin) { _internalVersion = twin; }

private:
    struct LateTables {
        mutable Quillet::System::Mutex mutex;
        std::unordered_map<std::string, const Type*> types;
        std::unordered_map<std::string, Quillet::Ref<ManagedMethod>> methods;
    };
    LateTables& GetOrCreateLateTables();

    // Null until late tables are made. Being atomic, the pointer can be tested without a lock; the
    // mutex that goes with the tables lives inside them.
    std::atomic<LateTables*> _lateTables{nullptr};
    std::string _name;
    std::string _taskTypeName;
    InternalVersion* _internalVersion = nullptr;
    // mutable and atomic, so a const method can store the type while other threads read it.
    mutable std::atomic<const Type*> _taskType{nullptr};

    // Friendship is not inherited, so the grant in VersionBackend does not open the private late
    // tables.
    friend void AddTypeToVersion(const Type* type, bool late);
};

// Has the name and wire id of its public version, so neither tells the two apart. VersionMap keeps
// twins in a name table of their own and puts kInternalPrefix before their namespace and wire
// keys.
class InternalVersion : public Version {
public:
    explicit InternalVersion(PublicVersion& publicVersion);

    const std::string& GetName() const override { return _public.GetName(); }
    const std::string& GetWireId() const override { return _public.GetWireId(); }
    bool IsCompatible(const Version* version) const override;
    std::vector<Version*> GetCompatibleVersions() const override;
    const Type* FindType(const std::string& w) const override { return _public.FindType(w); }
    ManagedMethod* FindMethod(const std::string& w) const override {
        return _public.FindMethod(w);
    }
    const Type* GetTaskType() const override { return _public.GetTaskType(); }
    PublicVersion* GetPublicVersion() const override { return &_public; }
    Version* GetInternalVersion() const override { return const_cast<InternalVersion*>(this); }
    const Type* FindLateType(const std::string& w) const override {
        return _public.FindLateType(w);
    }
    ManagedMethod* FindLateMethod(const std::string& w) const override {
        return _public.FindLateMethod(w);
    }

private:
    // A plain reference that counts nothing, so the public version must outlive the twin;
    // VersionMap holds a reference to both.
    PublicVersion& _public;
};

class CompositeVersion : public VersionBackend {
public:
    // `members` holds at least one version.
    CompositeVersion(const std::string& wireNamespace, const std::string& compositeId,
                     const std::vector<Version*>& members);

    const std::string& GetName() const override { return _fullWireName; }
    const Type* GetTaskType() const override;
    PublicVersion* GetPublicVersion() const override;    // fatal
    Version* GetInternalVersion() const override;        // fatal
    const Type* FindLateType(const std::string& wireName) const override;
    ManagedMethod* FindLateMethod(const std::string& wireName) const override;

    // Most recently used cache of 64 composites by namespace and identifier.
    class Resolver : public Quillet::ObjectImpl {
    public:
        static constexpr uint32_t kCapacity = 64;
        static Resolver* Get();  // null before InitTypeSystem
        static void Create();

        // The returned Ref keeps the composite alive for the caller even after its cache entry has
        // gone to another one.
        Quillet::Ref<CompositeVersion> GetOrCreate(const std::string& wireNamespace,
                                                   const std::string& compositeId,
                                                   const std::vector<Version*>& members);
        uint32_t GetCount() const;

    private:
        struct Entry {
            uint64_t hash = 0;
            std::string key;
            Quillet::Ref<CompositeVersion> composite;
        };
        void MoveToFront(uint32_t position);

        mutable Quillet::System::Mutex _mutex;
        uint32_t _count = 0;
        Entry _entries[kCapacity];
    };
};

// The version's wire namespace, or its XML namespace when that is empty.
const std::string& GetNamespaceKey(const Version& version);
// The type itself, or its nearest base that the version includes; null for none.
const Type* GetVisibleType(const Type* type, const Version* version);
// Enters a registered type (and a managed type's own methods) into the
// tables of the version that introduced it.
void AddTypeToVersion(const Type* type, bool late);
// A composite version for a SOAP action "urn:<namespace>/<composite id>", or
// null when the text names none.
Quillet::Ref<CompositeVersion> ResolveCompositeVersion(const std::string& text);

}  // namespace Ostik
