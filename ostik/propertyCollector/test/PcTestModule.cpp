#include "ostik/propertyCollector/test/PcTestModule.h"

#include <cstddef>
#include <mutex>

#include "bindings/SchemaRegistration.h"
#include "ostik/typeSystem/FrameworkFaults.h"
#include "ostik/typeSystem/TableAccessors.h"
#include "ostik/typeSystem/Type.h"
#include "ostik/typeSystem/TypeRegistry.h"

#pragma GCC diagnostic ignored "-Winvalid-offsetof"

namespace PcTest {

using namespace Ostik;

namespace {

constexpr const char* kV1 = "pctest.version.version1";
const TypeDescriptor kDynamicDataDescriptor = {TypeKind::DataObject, "pravl.DynamicData", "DynamicData",
                                               "pravl.version.version0"};
const MethodRecord kNoMethods[] = {{}};

const Type* g_ftInfoType = nullptr;
const Type* g_nicType = nullptr;
const Type* g_configType = nullptr;
const Type* g_itemType = nullptr;
const Type* g_nodeType = nullptr;
const Type* g_subNodeType = nullptr;
const Type* g_otherType = nullptr;

const PropertyRecord kFtInfoProperties[] = {
    {&kStringTypeDescriptor, 0, "role", nullptr, kV1, offsetof(FtInfo, role)},
    {&kStringTypeDescriptor, PropertyArray | PropertyOptional, "configPaths", nullptr, kV1,
     offsetof(FtInfo, configPaths)},
    {}};
const DataTypeRecord kFtInfoRecord = {{TypeKind::DataObject, "pctest.FtInfo", "FtInfo", kV1},
                                      &kDynamicDataDescriptor, kFtInfoProperties,
                                      OSTIK_TABLE_ACCESSORS(FtInfo), 0, &g_ftInfoType};

const PropertyRecord kNicProperties[] = {
    {&kStringTypeDescriptor, 0, "key", nullptr, kV1, offsetof(Nic, key)},
    {&kStringTypeDescriptor, 0, "label", nullptr, kV1, offsetof(Nic, label)},
    {}};
const DataTypeRecord kNicRecord = {{TypeKind::DataObject, "pctest.Nic", "Nic", kV1},
                                   &kDynamicDataDescriptor, kNicProperties, OSTIK_TABLE_ACCESSORS(Nic), 0,
                                   &g_nicType};

const PropertyRecord kConfigProperties[] = {
    {&kStringTypeDescriptor, 0, "name", nullptr, kV1, offsetof(Config, name)},
    {&kFtInfoRecord.descriptor, PropertyOptional, "ftInfo", nullptr, kV1, offsetof(Config, ftInfo)},
    {&kNicRecord.descriptor, PropertyArray | PropertyOptional | PropertyLinkable, "nics", nullptr, kV1,
     offsetof(Config, nics)},
    {&kNicRecord.descriptor, PropertyLink, "primary", nullptr, kV1, offsetof(Config, primary)},
    {&kNicRecord.descriptor, PropertyArray | PropertyOptional | PropertyLink, "backups", nullptr, kV1,
     offsetof(Config, backups)},
    {}};
const DataTypeRecord kConfigRecord = {{TypeKind::DataObject, "pctest.Config", "Config", kV1},
                                      &kDynamicDataDescriptor, kConfigProperties,
                                      OSTIK_TABLE_ACCESSORS(Config), 0, &g_configType};

const PropertyRecord kItemProperties[] = {
    {&kIntTypeDescriptor, 0, "key", nullptr, kV1, offsetof(Item, key)},
    {&kStringTypeDescriptor, 0, "label", nullptr, kV1, offsetof(Item, label)},
    {}};
const DataTypeRecord kItemRecord = {{TypeKind::DataObject, "pctest.Item", "Item", kV1},
                                    &kDynamicDataDescriptor, kItemProperties, OSTIK_TABLE_ACCESSORS(Item), 0,
                                    &g_itemType};

const TypeDescriptor kNodeDescriptor = {TypeKind::ManagedObject, "pctest.Node", "Node", kV1};

const PropertyRecord kNodeProperties[] = {
    {&kStringTypeDescriptor, PropertyReadOnly, "name", nullptr, kV1, 0},
    {&kConfigRecord.descriptor, PropertyReadOnly | PropertyOptional, "config", nullptr, kV1, 0},
    {&kItemRecord.descriptor, PropertyReadOnly | PropertyArray | PropertyOptional, "items", nullptr, kV1, 0},
    {&kStringTypeDescriptor, PropertyReadOnly | PropertyArray | PropertyOptional, "labels", nullptr, kV1, 0},
    {&kNodeDescriptor, PropertyReadOnly | PropertyArray | PropertyOptional, "children", nullptr, kV1, 0},
    {&kNodeDescriptor, PropertyReadOnly | PropertyOptional, "peer", nullptr, kV1, 0},
    {&kIntTypeDescriptor, PropertyReadOnly, "count", nullptr, kV1, 0},
    {&kStringTypeDescriptor, PropertyReadOnly, "name2", nullptr, kV1, 0},
    {}};
const char* const kNodePropertyNames[] = {"name", "config", "items", "labels", "children", "peer", "count", "name2"};

const PropertyRecord kSubNodeProperties[] = {
    {&kIntTypeDescriptor, PropertyReadOnly, "extra", nullptr, kV1, 0}, {}};
const PropertyRecord kOtherProperties[] = {
    {&kStringTypeDescriptor, PropertyReadOnly, "name", nullptr, kV1, 0}, {}};

// Runs one getter, counting it and failing as the state says.
void Answer(NodeState& state, const char* property, Quillet::Ref<Any>& result, Any* value) {
    state.calls[property]++;
    auto failure = state.failures.find(property);
    if (failure != state.failures.end()) {
        switch (failure->second) {
            case Failure::Security: throw Fault::SecurityError::Exception();
            case Failure::OtherFault: throw Fault::NotSupported::Exception();
            case Failure::Exception: throw Quillet::InvalidStateException("broken getter");
            case Failure::None: break;
        }
    }
    result = value;
}

void NodeDispatch(Quillet::Object* object, uint32_t member, std::vector<Quillet::Ref<Any>>&,
                  Quillet::Ref<Any>& result) {
    auto* node = dynamic_cast<NodeHolder*>(object);
    NodeState& s = node->state;
    Quillet::Ref<Any> name(Box(s.name)), count(Box(s.count)), name2(Box(s.name2));
    Any* values[] = {name.GetPtr(), s.config.GetPtr(), s.items.GetPtr(), s.labels.GetPtr(),
                     s.children.GetPtr(), s.peer.GetPtr(), count.GetPtr(), name2.GetPtr()};
    Answer(s, kNodePropertyNames[member], result, values[member]);
}

void SubNodeDispatch(Quillet::Object* object, uint32_t, std::vector<Quillet::Ref<Any>>&,
                     Quillet::Ref<Any>& result) {
    auto* node = dynamic_cast<NodeHolder*>(object);
    Quillet::Ref<Any> value(Box(node->state.extra));
    Answer(node->state, "extra", result, value.GetPtr());
}

void OtherDispatch(Quillet::Object* object, uint32_t, std::vector<Quillet::Ref<Any>>&, Quillet::Ref<Any>& result) {
    auto* node = dynamic_cast<NodeHolder*>(object);
    Quillet::Ref<Any> value(Box(node->state.name));
    Answer(node->state, "name", result, value.GetPtr());
}

ManagedMethod* g_nodeMembers[8];
ManagedMethod* g_subNodeMembers[1];
ManagedMethod* g_otherMembers[1];

const ManagedTypeRecord kNodeRecord = {kNodeDescriptor, &kManagedObjectRecord.descriptor, kNodeProperties,
                                       kNoMethods, nullptr, &NodeDispatch, nullptr, g_nodeMembers, &g_nodeType};
const ManagedTypeRecord kSubNodeRecord = {{TypeKind::ManagedObject, "pctest.SubNode", "SubNode", kV1},
                                          &kNodeDescriptor, kSubNodeProperties, kNoMethods, nullptr,
                                          &SubNodeDispatch, nullptr, g_subNodeMembers, &g_subNodeType};
const ManagedTypeRecord kOtherRecord = {{TypeKind::ManagedObject, "pctest.Other", "Other", kV1},
                                        &kManagedObjectRecord.descriptor, kOtherProperties, kNoMethods, nullptr,
                                        &OtherDispatch, nullptr, g_otherMembers, &g_otherType};

const VersionRecord kVersions[] = {{kV1, "pctest", "1.0", "", "urn:pctest", VersionRelease, 0}};
// The query version too, so that the collector is served in this version.
const VersionParentPair kParents[] = {{kV1, "pravl.version.version0"}, {kV1, "pravl.query.version.version3"}};
const char* const kDependencies[] = {"pravl", "pravl.query"};
Version* g_public[1];
Version* g_internal[1];
int32_t g_index = -1;
const ModuleDescriptor kModule = {"pctest", &g_index, kDependencies, kVersions, kParents, g_public,
                                  g_internal, 2, 1, 2, 0, 0, 0, -1};

const TypeListEntry kTypes[] = {DataTypeEntry(kFtInfoRecord), DataTypeEntry(kNicRecord),
                                DataTypeEntry(kConfigRecord), DataTypeEntry(kItemRecord),
                                ManagedTypeEntry(kNodeRecord), ManagedTypeEntry(kSubNodeRecord),
                                ManagedTypeEntry(kOtherRecord)};
const TypeUnit kUnit = {&kModule, kTypes, 7};

}  // namespace

const Type* FtInfo::GetType() const { return g_ftInfoType; }
const Type* Nic::GetType() const { return g_nicType; }
const Type* Config::GetType() const { return g_configType; }
const Type* Item::GetType() const { return g_itemType; }

TestNode::TestNode(const std::string& typeName, const std::string& id)
    : Ostik::ManagedObjectImpl(id), _type(TypeRegistry::Get()->GetType(typeName)) {}

CachedNode::CachedNode(const std::string& id) : Ostik::PropertyProviderMixin(id, true) {}
const Type* CachedNode::GetType() const { return g_nodeType; }

void RegisterPcTestModule() {
    static std::once_flag once;
    std::call_once(once, [] {
        Bindings::RegisterSchemaUnits();
        RegisterTypeUnit(kUnit);
        InitTypeSystem();
    });
}

const ManagedObjectType* NodeType() { return static_cast<const ManagedObjectType*>(g_nodeType); }
const ManagedObjectType* SubNodeType() { return static_cast<const ManagedObjectType*>(g_subNodeType); }
const ManagedObjectType* OtherType() { return static_cast<const ManagedObjectType*>(g_otherType); }

Quillet::Ref<MoRef> NodeRef(const std::string& id, const char* typeName) {
    return MoRef::Create(AsManagedObjectType(TypeRegistry::Get()->GetType(typeName)), id);
}

Quillet::Ref<Config> MakeConfig(const std::string& name, const std::string& role,
                                std::vector<std::string> configPaths) {
    Quillet::Ref<Config> config(new Config());
    config->name = name;
    config->ftInfo = new FtInfo();
    config->ftInfo->role = role;
    config->ftInfo->configPaths = new Array<std::string>(std::move(configPaths));
    return config;
}

Quillet::Ref<Item> MakeItem(int32_t key, const std::string& label) {
    Quillet::Ref<Item> item(new Item());
    item->key = key;
    item->label = label;
    return item;
}

Quillet::Ref<Nic> MakeNic(const std::string& key, const std::string& label) {
    Quillet::Ref<Nic> nic(new Nic());
    nic->key = key;
    nic->label = label;
    return nic;
}

}  // namespace PcTest

namespace Ostik {
template <>
const Type* GetType<PcTest::Item>() {
    return PcTest::g_itemType;
}
template <>
const Type* GetType<PcTest::Nic>() {
    return PcTest::g_nicType;
}
}  // namespace Ostik

namespace PcTest {

Quillet::Ref<Q::PropertySpec> Props(const std::string& type, std::vector<std::string> paths, bool all) {
    Quillet::Ref<Q::PropertySpec> spec(new Q::PropertySpec());
    spec->type = type;
    if (all) spec->all = 1;
    if (!paths.empty()) {
        std::vector<PropertyPath> converted(paths.begin(), paths.end());
        spec->pathSet = new Array<PropertyPath>(std::move(converted));
    }
    return spec;
}

Quillet::Ref<Q::SelectionSpec> Select(const std::string& name) {
    Quillet::Ref<Q::SelectionSpec> spec(new Q::SelectionSpec());
    if (!name.empty()) spec->name = name;
    return spec;
}

namespace {
template <class T, class E>
Quillet::Ref<DataArray<T>> ArrayOf(const std::vector<Quillet::Ref<E>>& elements) {
    Quillet::Ref<DataArray<T>> array(DataArray<T>::CreateEmpty());
    for (const auto& e : elements) array->Append(e.GetPtr());
    return array;
}
}  // namespace

Quillet::Ref<Q::TraversalSpec> Traverse(const std::string& name, const std::string& type, const std::string& path,
                                        std::vector<Quillet::Ref<Q::SelectionSpec>> selectSet) {
    Quillet::Ref<Q::TraversalSpec> spec(new Q::TraversalSpec());
    if (!name.empty()) spec->name = name;
    spec->type = type;
    spec->path = path;
    spec->selectSet = ArrayOf<Q::SelectionSpec>(selectSet);
    return spec;
}

Quillet::Ref<Q::ObjectSpec> Object(MoRef* obj, std::vector<Quillet::Ref<Q::SelectionSpec>> selectSet, bool skip) {
    Quillet::Ref<Q::ObjectSpec> spec(new Q::ObjectSpec());
    spec->obj = obj;
    if (skip) spec->skip = 1;
    spec->selectSet = ArrayOf<Q::SelectionSpec>(selectSet);
    return spec;
}

Quillet::Ref<DataArray<Q::FilterSpec>> Filter(std::vector<Quillet::Ref<Q::PropertySpec>> props,
                                              std::vector<Quillet::Ref<Q::ObjectSpec>> objects) {
    Quillet::Ref<Q::FilterSpec> spec(new Q::FilterSpec());
    spec->propSet = ArrayOf<Q::PropertySpec>(props);
    spec->objectSet = ArrayOf<Q::ObjectSpec>(objects);
    Quillet::Ref<DataArray<Q::FilterSpec>> specs(DataArray<Q::FilterSpec>::CreateEmpty());
    specs->Append(spec.GetPtr());
    return specs;
}

Quillet::Ref<PropertyProvider> TestSource::LookupObject(MoRef* reference) {
    auto it = objects.find(reference->GetId());
    if (it == objects.end()) throw Quillet::NotFoundException();
    return Quillet::Ref<PropertyProvider>(it->second.GetPtr());
}

TestNode* TestSource::Add(const std::string& id, const char* typeName) {
    Quillet::Ref<TestNode> node(new TestNode(typeName, id));
    node->state.name = id;
    objects[id] = node;
    return node.GetPtr();
}

void TestSource::Destroy(const std::string& id) {
    auto it = objects.find(id);
    if (it == objects.end()) return;
    Quillet::Ref<TestNode> node = it->second;
    objects.erase(it);
    node->NotifyDestroyed();
}

void SetChildren(TestNode* node, const std::vector<std::string>& ids) {
    Quillet::Ref<DataArray<MoRef>> children(new DataArray<MoRef>(GetType<MoRef>()));
    for (const std::string& id : ids) children->Append(NodeRef(id).GetPtr());
    node->state.children = children;
    node->RecordOp(PropertyJournal::ASSIGN, "children");
}

}  // namespace PcTest
