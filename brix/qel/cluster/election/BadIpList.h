#pragma once
// Addresses that recently presented a wrong certificate (reason 0) or could
// not be reached (reason 1). Every mark expires: an unreachable address
// counts only after repeated failures, a wrong certificate at once; both are
// forgiven a while after their last failure. Not locked: the manager holds
// "badIPLock" around every call.

#include <cstdint>
#include <map>
#include <memory>
#include <string>

namespace Brix::Cluster {

enum BadIpReason : uint32_t { kInvalidCredentials = 0, kUnreachableIp = 1 };

struct BadIpSettings {
    int64_t hostBlacklistTimeUs = 60'000'000;
    int64_t badHostLogThresholdUs = 300'000'000;
    int64_t maxUnreachableIpTimeUs = 60'000'000;
    uint32_t unreachableIpCountThreshold = 2;
};

class BadIpList {
  public:
    explicit BadIpList(const BadIpSettings& settings) : _settings(settings) {}

    void Mark(const std::string& address, uint32_t reason, int64_t nowUs);
    void Clear(const std::string& address, uint32_t reason);
    // True with the reason while the address counts as bad; expired reasons
    // are removed on the way.
    bool IsBad(const std::string& address, int64_t nowUs, uint32_t& reason);
    bool Listed(const std::string& address) const { return _entries.count(address) != 0; }
    void Dump(std::string& out, const std::string& indent, int64_t nowUs) const;

  private:
    struct Reason {
        int64_t firstMarkedUs, lastMarkedUs;
        uint32_t count = 0;
        bool warned = false;
    };
    struct Entry {
        std::unique_ptr<Reason> reasons[2];
    };
    enum class Verdict { Good, Bad, Expired };
    Verdict Judge(const std::string& address, uint32_t reason, const Reason& r,
                  int64_t nowUs) const;
    void Remove(std::map<std::string, Entry>::iterator it, uint32_t reason);

    const BadIpSettings _settings;
    std::map<std::string, Entry> _entries;
};

}  // namespace Brix::Cluster
