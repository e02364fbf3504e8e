#pragma once
// A small schema module for the property-collector tests, written the way
// the generator writes its tables, and test managed objects whose getters
// count their calls and can be made to fail.
//   pctest.FtInfo  {role, configPaths[]}
//   pctest.Nic     {key, label}
//   pctest.Config  {name, ftInfo, nics[] (linkable), primary -> nic, backups[] -> nics}
//   pctest.Item    {key: int, label}
//   pctest.Node    {name, config, items[], labels[], children[] -> Node, peer -> Node, count, name2}
//   pctest.SubNode : Node {extra}
//   pctest.Other   {name}

#include <map>
#include <string>

#include "quillet/system/Ref.h"
#include "ostik/propertyCollector/propertyProvider/ManagedObjectImpl.h"
#include "ostik/typeSystem/MoRef.h"
#include "ostik/typeSystem/Values.h"

namespace PcTest {

class FtInfo : public Ostik::DynamicData {
public:
    const Ostik::Type* GetType() const override;
    std::string role;
    Quillet::Ref<Ostik::Array<std::string>> configPaths;
};

class Nic : public Ostik::DynamicData {
public:
    const Ostik::Type* GetType() const override;
    std::string key;
    std::string label;
};

class Config : public Ostik::DynamicData {
public:
    const Ostik::Type* GetType() const override;
    std::string name;
    Quillet::Ref<FtInfo> ftInfo;
    Quillet::Ref<Ostik::DataArray<Nic>> nics;
    std::string primary;
    Quillet::Ref<Ostik::Array<std::string>> backups;
};

class Item : public Ostik::DynamicData {
public:
    const Ostik::Type* GetType() const override;
    int32_t key = 0;
    std::string label;
};

enum class Failure { None, Security, OtherFault, Exception };

// The state every test object shares; the getters read it.
struct NodeState {
    std::string name;
    Quillet::Ref<Config> config;
    Quillet::Ref<Ostik::DataArray<Item>> items;
    Quillet::Ref<Ostik::Array<std::string>> labels;
    Quillet::Ref<Ostik::DataArray<Ostik::MoRef>> children;
    Quillet::Ref<Ostik::MoRef> peer;
    int32_t count = 0;
    int32_t extra = 0;
    std::string name2;
    std::map<std::string, Failure> failures;
    std::map<std::string, int> calls;
};

// What the getters read.
class NodeHolder {
public:
    virtual ~NodeHolder() = default;
    NodeState state;
};

class TestNode : public Ostik::ManagedObjectImpl, public NodeHolder {
public:
    // type: "pctest.Node", "pctest.SubNode" or "pctest.Other".
    TestNode(const std::string& typeName, const std::string& id);
    const Ostik::Type* GetType() const override { return _type; }

private:
    const Ostik::Type* _type;
};

// A node whose provider caches values and prefetches at the end of a batch.
class CachedNode : public Ostik::PropertyProviderMixin,
                   public Quillet::System::RWLockableNotifiedObjectImpl,
                   public NodeHolder {
public:
    explicit CachedNode(const std::string& id);
    const Ostik::Type* GetType() const override;
};

// Registers every schema module with this one and initialises the type
// system; later calls do nothing.
void RegisterPcTestModule();

const Ostik::ManagedObjectType* NodeType();
const Ostik::ManagedObjectType* SubNodeType();
const Ostik::ManagedObjectType* OtherType();
Quillet::Ref<Ostik::MoRef> NodeRef(const std::string& id, const char* typeName = "pctest.Node");

Quillet::Ref<Config> MakeConfig(const std::string& name, const std::string& role,
                                std::vector<std::string> configPaths);
Quillet::Ref<Item> MakeItem(int32_t key, const std::string& label);
Quillet::Ref<Nic> MakeNic(const std::string& key, const std::string& label);

}  // namespace PcTest

namespace Ostik {
template <> const Type* GetType<PcTest::Item>();
template <> const Type* GetType<PcTest::Nic>();
}  // namespace Ostik

#include <functional>
#include <unordered_map>

#include "bindings/pravl/pravl.query.h"
#include "ostik/propertyCollector/ObjectSource.h"

namespace PcTest {

namespace Q = Ostik::Core::PropertyCollector_;

// Builders of filter specifications.
Quillet::Ref<Q::PropertySpec> Props(const std::string& type, std::vector<std::string> paths, bool all = false);
Quillet::Ref<Q::SelectionSpec> Select(const std::string& name);
Quillet::Ref<Q::TraversalSpec> Traverse(const std::string& name, const std::string& type, const std::string& path,
                                        std::vector<Quillet::Ref<Q::SelectionSpec>> selectSet = {});
Quillet::Ref<Q::ObjectSpec> Object(Ostik::MoRef* obj, std::vector<Quillet::Ref<Q::SelectionSpec>> selectSet = {},
                                   bool skip = false);
Quillet::Ref<Ostik::DataArray<Q::FilterSpec>> Filter(std::vector<Quillet::Ref<Q::PropertySpec>> props,
                                                     std::vector<Quillet::Ref<Q::ObjectSpec>> objects);

// The served objects by identifier.
class TestSource : public Ostik::PropertyProviderGraph::ObjectSource, public Quillet::ObjectImpl {
public:
    Quillet::Ref<Ostik::PropertyProvider> LookupObject(Ostik::MoRef* reference) override;
    // A new node of that type under id, replacing (not destroying) any other.
    TestNode* Add(const std::string& id, const char* typeName = "pctest.Node");
    // Tells the listeners and forgets the object.
    void Destroy(const std::string& id);
    TestNode* Get(const std::string& id) { return objects.at(id).GetPtr(); }

    std::unordered_map<std::string, Quillet::Ref<TestNode>> objects;
};

// Sets the children of a node and records the change.
void SetChildren(TestNode* node, const std::vector<std::string>& ids);

}  // namespace PcTest
