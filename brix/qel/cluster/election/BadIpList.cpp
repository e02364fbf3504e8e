#include "brix/qel/cluster/election/BadIpList.h"

#include "brix/qel/cluster/ClusterLoggers.h"
#include "quillet/system/Logger.h"

namespace Level = Quillet::Service::Level;

namespace Brix::Cluster {

namespace {
const char* ReasonName(uint32_t reason) {
    return reason == kInvalidCredentials ? "Invalid Credentials" : "Unreachable IP";
}
}  // namespace

void BadIpList::Mark(const std::string& address, uint32_t reason, int64_t nowUs) {
    if (reason > kUnreachableIp) return;
    std::unique_ptr<Reason>& slot = _entries[address].reasons[reason];
    if (!slot) slot.reset(new Reason{nowUs, nowUs});
    Reason& r = *slot;
    ++r.count;
    if (reason == kInvalidCredentials) {
        QUILLET_LOG(Log(), Level::Verbose, "Blacklisting ip address %1 for %2 seconds",
                    address, _settings.hostBlacklistTimeUs / 1'000'000);
        if (!r.warned && nowUs - r.firstMarkedUs >= _settings.badHostLogThresholdUs) {
            QUILLET_LOG(Log(), Level::Warning,
                        "IP %1 has had invalid credentials for more than %2 seconds",
                        address, _settings.badHostLogThresholdUs / 1'000'000);
            r.warned = true;
        }
    }
    r.lastMarkedUs = nowUs;
    QUILLET_LOG(Log(), Level::Verbose, "IP %1 marked bad for reason %2", address,
                ReasonName(reason));
}

BadIpList::Verdict BadIpList::Judge(const std::string& address, uint32_t reason,
                                    const Reason& r, int64_t nowUs) const {
    const int64_t since = nowUs - r.lastMarkedUs;
    if (reason == kInvalidCredentials) {
        if (since <= _settings.hostBlacklistTimeUs) return Verdict::Bad;
        // A wrong certificate is forgiven like an unreachable address, so a
        // host that never comes back leaves no entry behind.
        QUILLET_LOG(Log(), Level::Verbose,
                    "%1 has been in bad ip map long enough so declaring good", address);
        return Verdict::Expired;
    }
    if (since > _settings.maxUnreachableIpTimeUs) {
        QUILLET_LOG(Log(), Level::Verbose,
                    "%1 seconds since IP %2 declared bad - removing from bad ip map",
                    since / 1'000'000, address);
        return Verdict::Expired;
    }
    return r.count >= _settings.unreachableIpCountThreshold ? Verdict::Bad : Verdict::Good;
}

bool BadIpList::IsBad(const std::string& address, int64_t nowUs, uint32_t& reason) {
    auto it = _entries.find(address);
    if (it == _entries.end()) return false;
    for (uint32_t i = 0; i < 2; ++i) {
        if (!it->second.reasons[i]) continue;
        switch (Judge(address, i, *it->second.reasons[i], nowUs)) {
            case Verdict::Expired:
                Remove(it, i);
                it = _entries.find(address);
                if (it == _entries.end()) return false;
                break;
            case Verdict::Bad:
                reason = i;
                return true;
            case Verdict::Good:
                break;
        }
    }
    return false;
}

void BadIpList::Clear(const std::string& address, uint32_t reason) {
    auto it = _entries.find(address);
    if (it != _entries.end() && reason <= kUnreachableIp && it->second.reasons[reason])
        Remove(it, reason);
}

void BadIpList::Remove(std::map<std::string, Entry>::iterator it, uint32_t reason) {
    QUILLET_LOG(Log(), Level::Verbose, "IP %1 no longer bad for reason %2", it->first,
                ReasonName(reason));
    it->second.reasons[reason].reset();
    if (!it->second.reasons[0] && !it->second.reasons[1]) _entries.erase(it);
}

void BadIpList::Dump(std::string& out, const std::string& indent, int64_t nowUs) const {
    for (const auto& [address, entry] : _entries) {
        out += indent + address + " bad";
        for (uint32_t i = 0; i < 2; ++i) {
            const Reason* r = entry.reasons[i].get();
            if (!r) continue;
            out += indent + (i == kInvalidCredentials ? "Invalid Credentials" : "Unreachable") +
                   " for " + std::to_string((nowUs - r->firstMarkedUs) / 1'000'000) +
                   " seconds, last time " +
                   std::to_string((nowUs - r->lastMarkedUs) / 1'000'000) + " seconds ago\n";
        }
    }
}

}  // namespace Brix::Cluster
