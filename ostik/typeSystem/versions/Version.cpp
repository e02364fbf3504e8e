#include "ostik/typeSystem/versions/Version.h"

#include <algorithm>

#include "quillet/system/Exception.h"
#include "quillet/system/Locker.h"
#include "ostik/typeSystem/Field.h"
#include "ostik/typeSystem/Internal.h"
#include "ostik/typeSystem/Type.h"
#include "ostik/typeSystem/TypeRegistry.h"
#include "ostik/typeSystem/versions/VersionMap.h"

namespace Ostik {

// --- VersionBackend -------------------------------------------------------

VersionBackend::VersionBackend(int32_t namespaceIndex, uint8_t kind, uint8_t flags,
                               std::string wireNamespace, std::string xmlNamespace,
                               std::string wireId, std::vector<Version*> list)
    : Version(std::move(wireNamespace), std::move(xmlNamespace), namespaceIndex, kind, flags),
      _compatibleList(std::move(list)),
      _wireId(std::move(wireId)) {
    _compatibleSet.reserve(_compatibleList.size());
    _compatibleSet.insert(_compatibleList.begin(), _compatibleList.end());
    _typesByName.max_load_factor(1.0f);
    _methodsByName.max_load_factor(1.0f);
    _fullWireName = _wireNamespace + "/" + _wireId;
}

bool VersionBackend::IsCompatible(const Version* version) const {
    return version == this || _compatibleSet.count(version) != 0;
}

const Type* VersionBackend::FindOwnType(const std::string& key) const {
    return FindOwnType(HashedWireName(key));
}

const Type* VersionBackend::FindOwnType(const HashedWireName& key) const {
    auto it = _typesByName.find(key);
    return it == _typesByName.end() ? nullptr : it->second;
}

ManagedMethod* VersionBackend::FindOwnMethod(const std::string& key) const {
    auto it = _methodsByName.find(key);
    return it == _methodsByName.end() ? nullptr : it->second.GetPtr();
}

const Type* VersionBackend::FindType(const std::string& wireName) const {
    static const std::string kArrayOf = "ArrayOf";
    const bool isArray = wireName.size() >= kArrayOf.size() && wireName.compare(0, 7, kArrayOf) == 0;
    const HashedWireName key(std::string_view(wireName).substr(isArray ? kArrayOf.size() : 0));
    const Type* found = nullptr;
    for (Version* v : _compatibleList) {
        found = static_cast<VersionBackend*>(v->GetPublicVersion())->FindOwnType(key);
        if (found) break;
    }
    if (!found) {
        const std::string late(key.text);
        for (Version* v : _compatibleList) {
            found = v->FindLateType(late);
            if (found) break;
        }
    }
    if (!found) throw Quillet::NotFoundException();
    return isArray ? found->GetArrayType() : found;
}

ManagedMethod* VersionBackend::FindMethod(const std::string& wireName) const {
    for (Version* v : _compatibleList) {
        ManagedMethod* m = static_cast<VersionBackend*>(v->GetPublicVersion())->FindOwnMethod(wireName);
        if (m) return m;
    }
    for (Version* v : _compatibleList) {
        ManagedMethod* m = v->FindLateMethod(wireName);
        if (m) return m;
    }
    throw Quillet::NotFoundException();
}

// --- PublicVersion --------------------------------------------------------

namespace {
std::vector<Version*> WithSelf(std::vector<Version*> list, Version* self) {
    list.push_back(self);
    return list;
}
}  // namespace

PublicVersion::PublicVersion(int32_t namespaceIndex, uint8_t kind, uint8_t flags,
                             std::string name, std::string wireNamespace, std::string wireId,
                             std::string xmlNamespace, std::string taskTypeName,
                             std::vector<Version*> list)
    : VersionBackend(namespaceIndex, kind, flags, std::move(wireNamespace),
                     std::move(xmlNamespace), std::move(wireId), WithSelf(std::move(list), this)),
      _name(std::move(name)),
      _taskTypeName(std::move(taskTypeName)) {}

PublicVersion::~PublicVersion() { delete _lateTables.load(); }

Version* PublicVersion::GetInternalVersion() const { return _internalVersion; }

const Type* PublicVersion::GetTaskType() const {
    if (_taskTypeName.empty()) return nullptr;
    const Type* type = _taskType.load(std::memory_order_acquire);
    if (!type) {
        type = TypeRegistry::Get()->GetType(_taskTypeName);
        _taskType.store(type, std::memory_order_release);
    }
    return type;
}

PublicVersion::LateTables& PublicVersion::GetOrCreateLateTables() {
    LateTables* tables = _lateTables.load(std::memory_order_acquire);
    if (tables) return *tables;
    auto* made = new LateTables();
    if (_lateTables.compare_exchange_strong(tables, made, std::memory_order_acq_rel)) return *made;
    delete made;
    return *tables;
}

const Type* PublicVersion::FindLateType(const std::string& wireName) const {
    LateTables* tables = _lateTables.load(std::memory_order_acquire);
    if (!tables) return nullptr;
    Quillet::System::Locker lock(tables->mutex);
    auto it = tables->types.find(wireName);
    return it == tables->types.end() ? nullptr : it->second;
}

ManagedMethod* PublicVersion::FindLateMethod(const std::string& wireName) const {
    LateTables* tables = _lateTables.load(std::memory_order_acquire);
    if (!tables) return nullptr;
    Quillet::System::Locker lock(tables->mutex);
    auto it = tables->methods.find(wireName);
    return it == tables->methods.end() ? nullptr : it->second.GetPtr();
}

// --- InternalVersion ------------------------------------------------------

InternalVersion::InternalVersion(PublicVersion& p)
    : Version(p.GetWireNamespace().empty() ? std::string() : kInternalPrefix + p.GetWireNamespace(),
              kInternalPrefix + p.GetXmlNamespace(), p.GetNamespaceIndex(), p.GetKind(),
              static_cast<uint8_t>(p.GetFlags() | VersionFlagInternal)),
      _public(p) {
    _fullWireName = _wireNamespace + "/" + p.GetWireId();
}

bool InternalVersion::IsCompatible(const Version* version) const {
    if (version && version->IsInternal()) {
        if (auto* twin = dynamic_cast<const InternalVersion*>(version)) {
            version = twin->GetPublicVersion();
        }
    }
    return _public.IsCompatible(version);
}

std::vector<Version*> InternalVersion::GetCompatibleVersions() const {
    std::vector<Version*> list = _public.GetCompatibleVersions();
    for (Version*& v : list) v = v->GetInternalVersion();
    return list;
}

// --- Free functions -------------------------------------------------------

const std::string& GetNamespaceKey(const Version& version) {
    return version.GetWireNamespace().empty() ? version.GetXmlNamespace()
                                              : version.GetWireNamespace();
}

const Type* GetVisibleType(const Type* type, const Version* version) {
    if (!version) return type;
    for (const Type* t = type; t; t = t->GetBaseType()) {
        if (version->IsCompatible(t->GetVersion())) return t;
    }
    return nullptr;
}

void AddTypeToVersion(const Type* type, bool late) {
    PublicVersion* p = type->GetVersion()->GetPublicVersion();
    const std::string& wire = type->GetWireName();
    const std::string upper = Detail::Capitalize(wire);
    if (!late) {
        if (p->_typesByName.emplace(wire, type).second) p->_typesByName[upper] = type;
    } else {
        PublicVersion::LateTables& tables = p->GetOrCreateLateTables();
        Quillet::System::Locker lock(tables.mutex);
        tables.types[wire] = type;
        tables.types[upper] = type;
    }
    if (type->GetKind() != TypeKind::ManagedObject) return;
    auto* managed = dynamic_cast<const ManagedObjectType*>(type);
    if (!managed) return;
    std::vector<ManagedMethod*> methods;
    managed->ListMethods(methods, false);
    for (ManagedMethod* m : methods) {
        if (!m) continue;
        PublicVersion* q = m->GetVersion()->GetPublicVersion();
        if (!late) {
            if (!q->_methodsByName.emplace(m->GetWireName(), Quillet::Ref<ManagedMethod>(m)).second) {
                throw Quillet::AlreadyExistsException();
            }
        } else {
            PublicVersion::LateTables& tables = q->GetOrCreateLateTables();
            Quillet::System::Locker lock(tables.mutex);
            tables.methods[m->GetWireName()] = m;
        }
    }
}

}  // namespace Ostik
