/*
 * Keeps up to two marks per address, one per reason, and works out from timestamps when a mark
 * bars the address and when it has run out. Mark creates the typed reason object on demand and
 * lets it record the failure; IsBad asks the objects present for a verdict and drops one that
 * reports Expired. No timer runs here, so an outdated mark stays in the map until IsBad meets it
 * or Clear takes it out.
 */
#include "brix/qel/cluster/election/BadIpList.h"

#include "brix/qel/cluster/ClusterLoggers.h"
#include "quillet/system/Format.h"
#include "quillet/system/Logger.h"

namespace Level = Quillet::Service::Level;

namespace Brix::Cluster {

namespace {

const char* ReasonName(uint32_t reason) {
    return reason == kInvalidCredentials ? "Invalid Credentials" : "Unreachable IP";
}

int64_t Seconds(int64_t us) { return us / 1'000'000; }

}  // namespace

// ---------------------------------------------------------------- the reasons

BadIpList::BadIPTypeEntry::Verdict BadIpList::InvalidCredentialsIP::IsBad(
    const std::string& address, uint32_t, int64_t nowUs,
    const BadIpSettings& settings) const {
    // The limit itself still counts as bad: with 60 s, a mark made at 100 s bars the address up to
    // and including 160 s.
    if (nowUs - lastMarked <= settings.hostBlacklistTimeUs) return Verdict::Bad;
    // A wrong certificate is forgiven like an unreachable address, so a
    // host that never comes back leaves no entry behind.
    QUILLET_LOG(Log(), Level::Verbose, "%1 has been in bad ip map long enough so declaring good",
                address);
    return Verdict::Expired;
}

void BadIpList::InvalidCredentialsIP::OnMarked(const std::string& address, uint32_t,
                                               int64_t nowUs,
                                               const BadIpSettings& settings) {
    QUILLET_LOG(Log(), Level::Verbose, "Blacklisting ip address %1 for %2 seconds", address,
                Seconds(settings.hostBlacklistTimeUs));
    // firstMarked stays put while later marks move lastMarked, so this measures the whole run of
    // failures. With the default 300 s, marks at 0, 50, 100 and so on warn at 300 s, once per
    // object; after an expiry a new object can warn again.
    if (!warned && nowUs - firstMarked >= settings.badHostLogThresholdUs) {
        QUILLET_LOG(Log(), Level::Warning,
                    "IP %1 has had invalid credentials for more than %2 seconds", address,
                    Seconds(settings.badHostLogThresholdUs));
        warned = true;
    }
}

void BadIpList::InvalidCredentialsIP::Dump(std::string& out, const std::string& indent,
                                           int64_t nowUs) const {
    out += Quillet::FormatString("%1Invalid Credentials for %2 seconds, last time %3 seconds ago\n",
                                 indent, Seconds(nowUs - firstMarked),
                                 Seconds(nowUs - lastMarked));
}

BadIpList::BadIPTypeEntry::Verdict BadIpList::UnreachableIP::IsBad(
    const std::string& address, uint32_t port, int64_t nowUs,
    const BadIpSettings& settings) const {
    const int64_t since = nowUs - lastMarked;
    // lastMarked covers all ports together, so expiry here drops the whole object with its port
    // counts.
    if (since > settings.maxUnreachableIpTimeUs) {
        QUILLET_LOG(Log(), Level::Verbose,
                    "%1 seconds since IP %2 declared bad - removing from bad ip map",
                    Seconds(since), address);
        return Verdict::Expired;
    }
    const auto it = ports.find(port);
    // A port needs enough recent failures of its own. With the defaults, failures at 0 and 30 s
    // bar it up to 90 s; otherwise the verdict is Good and not Expired, because another port may
    // still be barred.
    return it != ports.end() &&
                   nowUs - it->second.lastMarked <= settings.maxUnreachableIpTimeUs &&
                   it->second.count >= settings.unreachableIpCountThreshold
               ? Verdict::Bad
               : Verdict::Good;
}

void BadIpList::UnreachableIP::OnMarked(const std::string&, uint32_t port, int64_t nowUs,
                                        const BadIpSettings& settings) {
    // Ports past their time go first, so their counts start afresh: failures at 0 and 61 s leave a
    // count of 1, not 2.
    std::erase_if(ports, [&](const auto& entry) {
        return nowUs - entry.second.lastMarked > settings.maxUnreachableIpTimeUs;
    });
    PortFailures& failures = ports[port];
    ++failures.count;
    failures.lastMarked = nowUs;
    // A call adds at most one port, so at most one is over the limit. The port just marked is
    // passed over, and with nine entries another exists, so oldest is a valid iterator at the
    // erase.
    if (ports.size() <= kMaxPorts) return;
    auto oldest = ports.end();
    for (auto it = ports.begin(); it != ports.end(); ++it)
        if (it->first != port &&
            (oldest == ports.end() || it->second.lastMarked < oldest->second.lastMarked))
            oldest = it;
    ports.erase(oldest);
}

void BadIpList::UnreachableIP::Dump(std::string& out, const std::string& indent,
                                    int64_t nowUs) const {
    out += Quillet::FormatString("%1Unreachable for %2 seconds, last time %3 seconds ago\n",
                                 indent, Seconds(nowUs - firstMarked),
                                 Seconds(nowUs - lastMarked));
}

// ---------------------------------------------------------------- the list

void BadIpList::Mark(const std::string& address, uint32_t reason, int64_t nowUs,
                     uint32_t port) {
    // Checked before the map is touched: reasons has two slots, and a rejected value must not
    // leave an empty entry behind.
    if (reason > kUnreachableIp) return;
    BadIPEntry& entry = _entries[address];
    std::unique_ptr<BadIPTypeEntry>& slot = entry.reasons[reason];
    if (!slot) {
        if (reason == kInvalidCredentials)
            slot.reset(new InvalidCredentialsIP(nowUs));
        else
            slot.reset(new UnreachableIP(nowUs));
        // Counts the slots in use; RemoveReason relies on it to know when the entry can go.
        ++entry.activeReasons;
    }
    ++slot->count;
    slot->OnMarked(address, port, nowUs, _settings);
    slot->lastMarked = nowUs;
    QUILLET_LOG(Log(), Level::Verbose, "IP %1 marked bad for reason %2", address,
                ReasonName(reason));
}

bool BadIpList::IsBad(const std::string& address, int64_t nowUs, uint32_t& reason,
                      uint32_t port) {
    auto it = _entries.find(address);
    if (it == _entries.end()) return false;
    // Reason 0 is asked first, so a wrong certificate is the one reported when both reasons apply.
    for (uint32_t i = 0; i < 2; ++i) {
        const BadIPTypeEntry* entry = it->second.reasons[i].get();
        if (!entry) continue;
        switch (entry->IsBad(address, port, nowUs, _settings)) {
            case BadIPTypeEntry::Verdict::Expired:
                RemoveReason(it, i);
                // RemoveReason erases the entry along with its last reason, which leaves the
                // iterator dangling; hence the new lookup before the loop goes on.
                it = _entries.find(address);
                if (it == _entries.end()) return false;
                break;
            case BadIPTypeEntry::Verdict::Bad:
                reason = i;
                return true;
            case BadIPTypeEntry::Verdict::Good:
                break;
        }
    }
    return false;
}

void BadIpList::Clear(const std::string& address, uint32_t reason) {
    auto it = _entries.find(address);
    if (it != _entries.end() && reason <= kUnreachableIp && it->second.reasons[reason])
        RemoveReason(it, reason);
}

void BadIpList::RemoveReason(std::map<std::string, BadIPEntry>::iterator it, uint32_t reason) {
    QUILLET_LOG(Log(), Level::Verbose, "IP %1 no longer bad for reason %2", it->first,
                ReasonName(reason));
    it->second.reasons[reason].reset();
    // After this the caller's iterator may be invalid.
    if (--it->second.activeReasons == 0) _entries.erase(it);
}

void BadIpList::Dump(std::string& out, const std::string& indent, int64_t nowUs) const {
    for (const auto& [address, entry] : _entries) {
        out += Quillet::FormatString("%1%2 bad", indent, address);
        for (const auto& reason : entry.reasons)
            if (reason) reason->Dump(out, indent, nowUs);
    }
}

}  // namespace Brix::Cluster
