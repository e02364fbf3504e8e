#pragma once
// An immutable ordered set of host ids whose copies share one sorted array.
// The compatible hosts of a request come from a few masks that many VMs
// share; held this way a request keeps one array per distinct set instead of
// a tree node per host per VM, and the engine resolves each array once.
// Iteration is in ascending id order, as a std::set of the same ids gives.

#include <cstddef>
#include <initializer_list>
#include <memory>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

namespace Brix::Placement {

class SharedHostSet {
  public:
    using value_type = std::string;
    using const_iterator = std::vector<std::string>::const_iterator;
    using iterator = const_iterator;

    SharedHostSet() = default;
    // Sorts the ids and drops repeats.
    explicit SharedHostSet(std::vector<std::string> hosts);
    SharedHostSet(std::initializer_list<std::string> hosts);
    SharedHostSet(const std::set<std::string>& hosts);  // NOLINT: a set converts as is

    const_iterator begin() const { return Hosts().begin(); }
    const_iterator end() const { return Hosts().end(); }
    size_t size() const { return Hosts().size(); }
    bool empty() const { return Hosts().empty(); }
    // 1 when the set holds `host`, else 0, like a std::set.
    size_t count(const std::string& host) const;

    // The same for copies of one set and for every set one interner gave for
    // equal contents; the engine keys what it derives from a set by it.
    const void* Identity() const { return &Hosts(); }

    friend bool operator==(const SharedHostSet& a, const SharedHostSet& b) {
        return a.Hosts() == b.Hosts();
    }

  private:
    friend class HostSetInterner;
    using Array = std::shared_ptr<const std::vector<std::string>>;
    explicit SharedHostSet(Array hosts) : _hosts(std::move(hosts)) {}
    const std::vector<std::string>& Hosts() const;

    Array _hosts;  // null when empty
};

// Hands out one set per distinct content, so that VMs with the same hosts
// share one array. Lives for one request.
class HostSetInterner {
  public:
    SharedHostSet Intern(std::vector<std::string> hosts);

  private:
    std::unordered_multimap<size_t, SharedHostSet> _sets;  // by a hash of the ids
};

// VM id -> its compatible hosts.
using CompatibleHostMap = std::unordered_map<std::string, SharedHostSet>;

}  // namespace Brix::Placement
