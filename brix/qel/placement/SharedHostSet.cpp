/*
 * Builds sorted, duplicate-free arrays of host ids and lets equal sets share one. A set points to
 * a constant array, or to null when it is empty, and is read through Hosts(). Lookup is a binary
 * search, so the ids must be ordered before they reach MakeArray. Intern looks for an equal set
 * before it makes a new array.
 */
#include "brix/qel/placement/SharedHostSet.h"

#include <algorithm>
#include <functional>

namespace Brix::Placement {

namespace {
std::vector<std::string> Ordered(std::vector<std::string> hosts) {
    if (!std::is_sorted(hosts.begin(), hosts.end())) std::sort(hosts.begin(), hosts.end());
    hosts.erase(std::unique(hosts.begin(), hosts.end()), hosts.end());
    return hosts;
}

std::shared_ptr<const std::vector<std::string>> MakeArray(std::vector<std::string> hosts) {
    if (hosts.empty()) return nullptr;
    return std::make_shared<const std::vector<std::string>>(std::move(hosts));
}
}  // namespace

SharedHostSet::SharedHostSet(std::vector<std::string> hosts)
    : _hosts(MakeArray(Ordered(std::move(hosts)))) {}

SharedHostSet::SharedHostSet(std::initializer_list<std::string> hosts)
    : SharedHostSet(std::vector<std::string>(hosts)) {}

// A std::set already iterates in ascending order without repeats, so Ordered is not needed.
SharedHostSet::SharedHostSet(const std::set<std::string>& hosts)
    : _hosts(MakeArray(std::vector<std::string>(hosts.begin(), hosts.end()))) {}

const std::vector<std::string>& SharedHostSet::Hosts() const {
    // One vector for the empty sets, so that Identity() gives them one address too.
    static const std::vector<std::string> kNone;
    return _hosts ? *_hosts : kNone;
}

size_t SharedHostSet::count(const std::string& host) const {
    const std::vector<std::string>& hosts = Hosts();
    return std::binary_search(hosts.begin(), hosts.end(), host) ? 1 : 0;
}

SharedHostSet HostSetInterner::Intern(std::vector<std::string> hosts) {
    hosts = Ordered(std::move(hosts));
    if (hosts.empty()) return SharedHostSet();
    // Hashed after ordering: {b, a, b} and {a, b} give the same value.
    size_t hash = hosts.size();
    for (const std::string& host : hosts) {
        hash = hash * 1000003 ^ std::hash<std::string>()(host);
    }
    auto [first, last] = _sets.equal_range(hash);
    for (auto it = first; it != last; ++it) {
        // Different sets can share a hash, so the contents decide.
        if (it->second.Hosts() == hosts) return it->second;
    }
    SharedHostSet made(MakeArray(std::move(hosts)));
    _sets.emplace(hash, made);
    return made;
}

}  // namespace Brix::Placement
