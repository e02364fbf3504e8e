#include <algorithm>
#include <functional>

#include "quillet/system/Exception.h"
#include "quillet/system/Locker.h"
#include "quillet/system/Panic.h"
#include "ostik/typeSystem/versions/Version.h"
#include "ostik/typeSystem/versions/VersionMap.h"
#include "ostik/typeSystem/versions/VersionSetCodec.h"

namespace Ostik {

namespace {

std::vector<Version*> MemberClosure(const std::vector<Version*>& members) {
    std::vector<Version*> list;
    for (Version* member : members) {
        for (Version* v : member->GetCompatibleVersions()) list.push_back(v->GetPublicVersion());
    }
    std::sort(list.begin(), list.end(), std::less<Version*>());
    list.erase(std::unique(list.begin(), list.end()), list.end());
    return list;
}

CompositeVersion::Resolver* g_resolver = nullptr;

}  // namespace

CompositeVersion::CompositeVersion(const std::string& wireNamespace, const std::string& compositeId,
                                   const std::vector<Version*>& members)
    : VersionBackend(members.at(0)->GetNamespaceIndex(), VersionComposite,
                     static_cast<uint8_t>((members[0]->GetFlags() & VersionFlagTaskSuffix) |
                                          VersionFlagInternal),
                     wireNamespace, std::string(), compositeId, MemberClosure(members)) {}

const Type* CompositeVersion::GetTaskType() const {
    return _compatibleList.empty() ? nullptr : _compatibleList.front()->GetTaskType();
}

PublicVersion* CompositeVersion::GetPublicVersion() const { QEL_NOT_IMPLEMENTED(); }

Version* CompositeVersion::GetInternalVersion() const { QEL_NOT_IMPLEMENTED(); }

const Type* CompositeVersion::FindLateType(const std::string& wireName) const {
    for (Version* v : _compatibleList) {
        if (const Type* t = v->FindLateType(wireName)) return t;
    }
    return nullptr;
}

ManagedMethod* CompositeVersion::FindLateMethod(const std::string& wireName) const {
    for (Version* v : _compatibleList) {
        if (ManagedMethod* m = v->FindLateMethod(wireName)) return m;
    }
    return nullptr;
}

// --- Resolver -------------------------------------------------------------

CompositeVersion::Resolver* CompositeVersion::Resolver::Get() { return g_resolver; }

void CompositeVersion::Resolver::Create() {
    if (!g_resolver) {
        g_resolver = new Resolver();
        g_resolver->IncRef();  // held for the life of the process
    }
}

uint32_t CompositeVersion::Resolver::GetCount() const {
    Quillet::System::Locker lock(_mutex);
    return _count;
}

void CompositeVersion::Resolver::MoveToFront(uint32_t position) {
    if (position == 0) return;
    Entry moved = std::move(_entries[position]);
    for (uint32_t i = position; i > 0; --i) _entries[i] = std::move(_entries[i - 1]);
    _entries[0] = std::move(moved);
}

Quillet::Ref<CompositeVersion> CompositeVersion::Resolver::GetOrCreate(
    const std::string& wireNamespace, const std::string& compositeId,
    const std::vector<Version*>& members) {
    const std::string key = wireNamespace + compositeId;
    const uint64_t hash = std::hash<std::string>()(key);
    {
        Quillet::System::Locker lock(_mutex);
        for (uint32_t i = 0; i < _count; ++i) {
            if (_entries[i].hash == hash && _entries[i].key == key) {
                MoveToFront(i);
                return _entries[0].composite;
            }
        }
    }
    Quillet::Ref<CompositeVersion> made(new CompositeVersion(wireNamespace, compositeId, members));
    Quillet::Ref<CompositeVersion> evicted;
    {
        Quillet::System::Locker lock(_mutex);
        uint32_t position;
        if (_count == kCapacity) {
            position = kCapacity - 1;
            evicted = std::move(_entries[position].composite);
        } else {
            position = _count++;
        }
        _entries[position].hash = hash;
        _entries[position].key = key;
        _entries[position].composite = made;
        MoveToFront(position);
    }
    return made;  // the evicted composite is released outside the lock
}

// --- Resolving a SOAP action ----------------------------------------------

Quillet::Ref<CompositeVersion> ResolveCompositeVersion(const std::string& text) {
    const size_t slash = text.find('/');
    if (slash == std::string::npos || slash < 4) return nullptr;
    const std::string ns = text.substr(4, slash - 4);
    const std::string id = text.substr(slash + 1);
    VersionMap* map = VersionMap::Get();
    NamespaceTable* table = NamespaceTable::Get();
    CompositeVersion::Resolver* resolver = CompositeVersion::Resolver::Get();
    if (!map || !table || !resolver) return nullptr;
    if (map->FindByWireId(ns, id)) return nullptr;
    NamespaceRecord* record = table->FindRecordByWireNamespace(ns);
    if (!record || !record->codec) return nullptr;
    const std::string& codecId = record->codec->GetCodecId();
    if (id.compare(0, codecId.size(), codecId) != 0) return nullptr;
    std::vector<Version*> members;
    try {
        members = record->codec->Decode(id);
    } catch (const Quillet::Exception&) {
        return nullptr;
    }
    if (members.empty()) return nullptr;
    return resolver->GetOrCreate(ns, id, members);
}

}  // namespace Ostik
