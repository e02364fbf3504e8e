#pragma once
// A map from a key to the set of values filed under it, both held as
// shared keys ordered by their text (Brix::StringKey).

#include <map>
#include <memory>
#include <set>
#include <string>

#include "brix/qel/inventory/Vm.h"

namespace Brix {

template <class K, class V>
class MapOfSets {
  public:
    using Set = std::set<std::shared_ptr<V>, StringKeyLess>;

    virtual ~MapOfSets() = default;

    // The key's set, or null.
    std::shared_ptr<Set> Find(const std::string& key) const {
        auto found = _map.find(std::make_shared<K>(key));
        return found == _map.end() ? nullptr : found->second;
    }
    void Add(const std::string& key, const std::string& value) {
        std::shared_ptr<Set>& set = _map[std::make_shared<K>(key)];
        if (!set) set = std::make_shared<Set>();
        set->insert(std::make_shared<V>(value));
    }
    void Remove(const std::string& key, const std::string& value) {
        if (std::shared_ptr<Set> set = Find(key)) set->erase(std::make_shared<V>(value));
    }
    void Erase(const std::string& key) { _map.erase(std::make_shared<K>(key)); }
    size_t Size() const { return _map.size(); }

  private:
    std::map<std::shared_ptr<K>, std::shared_ptr<Set>, StringKeyLess> _map;
};

}  // namespace Brix
