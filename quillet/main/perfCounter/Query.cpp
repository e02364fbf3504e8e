/*
 * Runs queries against the registry's tree and caches what they select. The first Execute after a
 * registry change matches names to nodes and sorts the nodes by publishing group; later runs reuse
 * those groups and only fetch values, with one publisher call per group. The registry drives
 * Attach and Invalidate under its exclusive lock, while Execute works under the shared one.
 */
#include "quillet/main/perfCounter/Query.h"

#include <algorithm>

#include "quillet/main/perfCounter/RegistryImpl.h"
#include "quillet/system/Exception.h"
#include "quillet/system/Format.h"

namespace Quillet::PerfCounter {

std::string QueryResult::ToString() const {
    std::string text = "{ " + ObjectImpl::ToString() + " _metadata(";
    text += _metadata ? _metadata->ToString() : std::string("(null)");
    text += "), _value(";
    text += _valid ? std::to_string(_value) : std::string("NaN");
    text += ") }";
    return text;
}

QueryImpl::QueryImpl(RegistryImpl* registry) : _registry(registry) {}

QueryImpl::~QueryImpl() = default;

void QueryImpl::OnLastReference() {
    if (_state == Detached) return;
    // The registry's list holds a plain pointer to this query, so it has to be taken out under the
    // exclusive lock before the object goes; otherwise InvalidateQueries would call into freed
    // memory.
    System::WriteLocker hold(*_registry);
    Detach();
    _registry->RemoveQuery(this);
}

bool QueryImpl::GetOption(uint32_t index) {
    System::ReadLocker hold(*_registry);
    switch (index) {
        case IncludeMetadata:
            return _includeMetadata;
        case FetchValues:
            return _fetchValues;
    }
    throw InvalidArgumentException();
}

void QueryImpl::SetOption(uint32_t index, bool value) {
    System::ReadLocker hold(*_registry);
    switch (index) {
        case IncludeMetadata:
            _includeMetadata = value;
            return;
        case FetchValues:
            _fetchValues = value;
            return;
    }
    throw InvalidArgumentException();
}

void QueryImpl::Attach(const CounterTree* tree) {
    if (_state != Detached) throw InvalidStateException();
    _counterTree = tree;
    _state = Attached;
}

void QueryImpl::Invalidate() {
    if (_state == Detached) throw InvalidStateException();
    // Dropping the node references matters as much as forcing a new match: each node keeps its
    // publisher alive, so a stale selection would hold on to unregistered groups.
    _matched.clear();
    _matchedSet.clear();
    _groups.clear();
    _state = Attached;
}

void QueryImpl::Detach() {
    if (_state == Detached) return;
    // Must come before the state changes, because Invalidate throws on a detached query.
    Invalidate();
    _counterTree = nullptr;
    _state = Detached;
}

void QueryImpl::AddMatch(CounterNode* node) {
    // The set filters duplicates and the vector keeps match order. Names {/a, /a} store one node,
    // although Match returns 2.
    if (_matchedSet.insert(node).second) _matched.push_back(Ref<CounterNode>(node));
}

uint32_t QueryImpl::Execute(QueryResultMap& results) {
    System::ReadLocker hold(*_registry);
    if (_state == Detached) throw InvalidStateException();
    if (_state == Attached) {
        // The state advances only after Match returns; if it throws, the next run matches again.
        Match(*_counterTree);
        _state = Matched;
    }
    if (_state == Matched) {
        for (const Ref<CounterNode>& node : _matched) {
            // With /a and /c in group 0 and /b in group 1, _groups becomes {0: [/a, /c], 1: [/b]},
            // so two publisher calls serve three values.
            _groups[node->publisher->id].push_back(node);
        }
        _state = Grouped;
    }
    uint32_t total = 0;
    MetadataList metadata;
    ValuePairList values;
    for (const auto& [id, nodes] : _groups) {
        metadata.clear();
        for (const Ref<CounterNode>& node : nodes) metadata.push_back(node->metadata);
        GroupPublisher* publisher = nodes.front()->publisher->publisher.GetPtr();
        values.clear();
        if (_fetchValues) {
            // Called with the registry's shared lock held, so a publisher must not register or
            // unregister anything from here: that needs the exclusive lock.
            publisher->GetValues(metadata, values);
        } else {
            values.assign(metadata.size(), ValuePair{false, -1});
        }
        // A publisher may return a list of another length. Asked for 3 and given 2, only the first
        // 2 names are reported and counted.
        size_t count = std::min(metadata.size(), values.size());
        for (size_t i = 0; i < count; ++i) {
            const std::string& name = metadata[i]->GetName();
            // Reusing a filled map therefore keeps its old values; pass an empty one to get fresh
            // readings.
            if (!results.count(name)) {
                results.emplace(name, Ref<QueryResult>(new QueryResult(
                                          _includeMetadata ? metadata[i].GetPtr() : nullptr,
                                          values[i].valid, values[i].value)));
            }
        }
        total += static_cast<uint32_t>(count);
    }
    return total;
}

uint32_t NamesQueryImpl::Match(const CounterTree& tree) {
    uint32_t found = 0;
    for (const std::string& name : _names) {
        auto it = tree.find(name);
        if (it == tree.end()) continue;
        AddMatch(it->second.GetPtr());
        ++found;
    }
    return found;
}

RegexQueryImpl::RegexQueryImpl(RegistryImpl* registry, const std::string& pattern,
                               bool caseSensitive)
    : QueryImpl(registry),
      _pattern(pattern, caseSensitive ? boost::regex::perl : boost::regex::perl | boost::regex::icase) {}

uint32_t RegexQueryImpl::Match(const CounterTree& tree) {
    uint32_t found = 0;
    for (const auto& [name, node] : tree) {
        // regex_match needs the whole name: /a does not select /a/b, but /a/.* does.
        if (!boost::regex_match(name, _pattern)) continue;
        AddMatch(node.GetPtr());
        ++found;
    }
    return found;
}

}  // namespace Quillet::PerfCounter
