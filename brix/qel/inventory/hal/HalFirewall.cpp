#include <exception>

#include "bindings/zund/zund.host.h"
#include "brix/qel/inventory/hal/HalObjects.h"
#include "quillet/system/Logger.h"

using Quillet::Ref;
namespace Level = Quillet::Service::Level;
using Rule = Zund::Host::Ruleset_::Rule;

namespace {

const char* const kAgentRuleset = "qel";
const char* const kFtRuleset = "faultTolerance";

bool HasRule(Zund::Host::Ruleset* ruleset, const char* protocol,
             Rule::Direction direction, uint32_t port) {
    if (!ruleset->rule) return false;
    for (size_t i = 0; i < ruleset->rule->GetLength(); ++i) {
        Rule* rule = ruleset->rule->Get(i);
        if (rule->protocol == protocol && rule->direction == direction &&
            static_cast<uint32_t>(rule->port) == port)
            return true;
    }
    return false;
}

// The agent's ruleset serves it only with both directions of both ports.
bool ServesAgent(Zund::Host::Ruleset* ruleset, uint32_t tcpPort, uint32_t udpPort) {
    return HasRule(ruleset, "tcp", Rule::Direction::inbound, tcpPort) &&
           HasRule(ruleset, "tcp", Rule::Direction::outbound, tcpPort) &&
           HasRule(ruleset, "udp", Rule::Direction::inbound, udpPort) &&
           HasRule(ruleset, "udp", Rule::Direction::outbound, udpPort);
}

// Enables or disables one ruleset; false (logged) when lumd refuses.
bool SetRuleset(Zund::Host::FirewallSystem* firewall, const std::string& key,
                bool enable) {
    try {
        if (enable)
            firewall->EnableRuleset(key);
        else
            firewall->DisableRuleset(key);
        return true;
    } catch (const std::exception& e) {
        QUILLET_LOG(HalCnxLogger(), Level::Error, "Error configuring firewall ruleset %1: %2",
                    key, e.what());
        return false;
    }
}

}  // namespace

bool HalHost::ConfigureFirewall(HalConnection& connection, bool open, uint32_t tcpPort,
                                uint32_t udpPort) {
    Quillet::Service::Logger* log = HalCnxLogger();
    Ref<Ostik::MoRef> reference = connection.GetEntry(HalCnx::Entry::FirewallSystem);
    if (!reference) {
        QUILLET_LOG(log, Level::Verbose, "No firewall system");
        return true;
    }
    QUILLET_LOG(log, Level::Verbose, "Configuring firewall to %1 tcp(%2) and udp(%3)",
                open ? "open" : "close", tcpPort, udpPort);
    Ref<Zund::Host::FirewallSystemStub> firewall;
    Ref<Zund::Host::FirewallInfo> info;
    try {
        firewall = connection.GetStub<Zund::Host::FirewallSystemStub>(
            Zund::Host::FirewallSystem::_GetStaticType(), reference.GetPtr());
        firewall->GetFirewallInfo(info);
    } catch (const std::exception& e) {
        QUILLET_LOG(log, Level::Error, "Failed to get firewall info: %1", e.what());
        return false;
    }
    bool found = false;
    const size_t count = info && info->ruleset ? info->ruleset->GetLength() : 0;
    for (size_t i = 0; i < count; ++i) {
        Zund::Host::Ruleset* ruleset = info->ruleset->Get(i);
        if (ruleset->key == kFtRuleset && ruleset->enabled != open) {
            if (!open) {
                QUILLET_LOG(log, Level::Verbose, "Skip disabling FT firewall ruleset");
                continue;
            }
            QUILLET_LOG(log, Level::Verbose, "Enabling %1 firewall ruleset", ruleset->key);
            if (!SetRuleset(firewall.GetPtr(), ruleset->key, true)) return false;
        } else if (ruleset->key == kAgentRuleset) {
            if (open && !ServesAgent(ruleset, tcpPort, udpPort)) continue;
            if (ruleset->enabled != open) {
                QUILLET_LOG(log, Level::Verbose, "%1 %2 firewall ruleset",
                            open ? "Enabling" : "Disabling", ruleset->key);
                if (!SetRuleset(firewall.GetPtr(), ruleset->key, open)) return false;
            } else {
                QUILLET_LOG(log, Level::Verbose, "Firewall already configured for %1",
                            ruleset->key);
            }
            found = true;
        }
    }
    if (!open || found) return true;
    // The rule files may have changed since lumd last read them.
    try {
        firewall->RefreshFirewall();
        firewall->EnableRuleset(kAgentRuleset);
    } catch (const std::exception& e) {
        QUILLET_LOG(log, Level::Error, "Error enabling firewall ruleset: %1", e.what());
        return false;
    }
    return true;
}
