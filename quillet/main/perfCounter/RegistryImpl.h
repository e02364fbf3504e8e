/*
 * Declares the records behind the counter tree and the two kinds of query that read it. Each tree
 * node points to its group's record, which holds the publisher, so a query can get from a name to
 * its value source without another lookup. Ownership runs one way: queries hold the registry by
 * counted reference, while the registry lists them by plain pointer, which avoids a cycle.
 */
#pragma once
// The registry's implementation and the query classes it creates; shared by
// Registry.cpp and Query.cpp only.

#include <boost/regex.hpp>

#include <cstdint>
#include <list>
#include <map>
#include <string>
#include <unordered_set>
#include <vector>

#include "quillet/main/perfCounter/Query.h"
#include "quillet/main/perfCounter/Registry.h"
#include "quillet/system/Logger.h"
#include "quillet/system/RWLock.h"

namespace Quillet::PerfCounter {

class QueryImpl;

// One registered group. Its fields never change after construction; the metadata list tells
// UnregisterGroup which names to take out of the tree.
class RegistryPublisher final : public ObjectImpl {
public:
    RegistryPublisher(uint32_t id, const MetadataList& metadata, GroupPublisher* publisher)
        : id(id), metadata(metadata), publisher(publisher) {}

    const uint32_t id;
    const MetadataList metadata;
    const Ref<GroupPublisher> publisher;
};

// One value name in the tree. It keeps its group's record alive, and through that the publisher,
// for as long as a query still has it selected.
class CounterNode final : public ObjectImpl {
public:
    CounterNode(Metadata* metadata, RegistryPublisher* publisher)
        : metadata(metadata), publisher(publisher) {}

    const Ref<Metadata> metadata;
    const Ref<RegistryPublisher> publisher;
};

using CounterTree = std::map<std::string, Ref<CounterNode>>;

class RegistryImpl final : public Registry, public System::RWLockableObjectImpl {
public:
    RegistryImpl();
    ~RegistryImpl() override;

    void RegisterSingle(Metadata* metadata, ValueSource* source,
                        Ref<RegistryItem>& out) override;
    void RegisterGroup(const MetadataList& metadata, GroupPublisher* publisher,
                       Ref<RegistryItem>& out) override;
    uint32_t List(const std::string& path, std::vector<std::string>& out) override;
    void CreateNamesQuery(const std::vector<std::string>& names, Ref<Query>& out) override;
    void CreateRegexQuery(const std::string& pattern, bool caseSensitive,
                          Ref<Query>& out) override;
    std::string ToString() const override;

    // NotFoundException "UnregisterGroup: id = N" for an id that is gone.
    void UnregisterGroup(uint32_t id);
    // Called by a query whose last reference went, under the exclusive lock.
    void RemoveQuery(QueryImpl* query);
    uint64_t GetCounterCount() const { return _counterCount; }

private:
    class RegistryItemImpl;

    void ValidateNewCounters(const MetadataList& metadata);
    void AddQuery(QueryImpl* query);
    void InvalidateQueries();

    Ref<Service::Logger> _logger;
    // Ids start at 0 and rise by one per accepted group, so queries visit groups in order of
    // registration.
    uint32_t _nextId = 0;
    std::map<uint32_t, Ref<RegistryPublisher>> _publishers;
    // List relies on the name order for its prefix scan.
    CounterTree _counterTree;
    // Kept equal to the size of the tree: raised with each insertion, lowered with each removal.
    uint64_t _counterCount = 0;
    std::list<QueryImpl*> _queries;  // not counted: the registry keeps no query alive
};

class QueryImpl : public Query, public ObjectImpl {
public:
    // Execute moves a query from Attached through Matched to Grouped; Invalidate takes it back to
    // Attached. Only Detach returns it to Detached, where Execute and Invalidate throw.
    enum State : uint32_t { Detached = 0, Attached = 1, Matched = 2, Grouped = 3 };

    explicit QueryImpl(RegistryImpl* registry);
    ~QueryImpl() override;

    bool GetOption(uint32_t index) override;
    void SetOption(uint32_t index, bool value) override;
    uint32_t Execute(QueryResultMap& results) override;

    // Called by the registry under its exclusive lock.
    void Attach(const CounterTree* tree);
    void Invalidate();
    void Detach();

    State GetState() const { return _state; }

protected:
    // The selection rule: adds nodes with AddMatch, returns the names matched.
    virtual uint32_t Match(const CounterTree& tree) = 0;
    void AddMatch(CounterNode* node);

    void OnLastReference() override;

private:
    // Keeps the registry alive, and with it both the lock and the tree that _counterTree points
    // into.
    Ref<RegistryImpl> _registry;
    const CounterTree* _counterTree = nullptr;
    std::vector<Ref<CounterNode>> _matched;
    // Plain pointers suffice, since _matched holds a reference to each node and both are cleared
    // together.
    std::unordered_set<CounterNode*> _matchedSet;
    // Keyed by group id. A group is created by adding its first node, so none is empty and Execute
    // can use front().
    std::map<uint32_t, std::vector<Ref<CounterNode>>> _groups;
    State _state = Detached;
    bool _includeMetadata = true;
    bool _fetchValues = true;
};

class NamesQueryImpl final : public QueryImpl {
public:
    NamesQueryImpl(RegistryImpl* registry, const std::vector<std::string>& names)
        : QueryImpl(registry), _names(names) {}

protected:
    uint32_t Match(const CounterTree& tree) override;

private:
    // A copy, since matching happens at a later Execute and again after each registry change.
    std::vector<std::string> _names;
};

class RegexQueryImpl final : public QueryImpl {
public:
    // Throws the regular-expression library's error for a bad pattern.
    RegexQueryImpl(RegistryImpl* registry, const std::string& pattern, bool caseSensitive);

protected:
    uint32_t Match(const CounterTree& tree) override;

private:
    boost::regex _pattern;
};

}  // namespace Quillet::PerfCounter
