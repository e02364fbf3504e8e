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
    // Per address "<indent><address> bad", then a line per reason.
    void Dump(std::string& out, const std::string& indent, int64_t nowUs) const;

    // One reason of one address; times on the monotonic clock.
    class BadIPTypeEntry {
      public:
        enum class Verdict { Good, Bad, Expired };
        explicit BadIPTypeEntry(int64_t nowUs) : firstMarked(nowUs), lastMarked(nowUs) {}
        virtual ~BadIPTypeEntry() = default;
        virtual Verdict IsBad(const std::string& address, int64_t nowUs,
                              const BadIpSettings& settings) const = 0;
        // Runs after count was raised, before lastMarked is.
        virtual void OnMarked(const std::string& address, int64_t nowUs,
                              const BadIpSettings& settings) = 0;
        virtual void Dump(std::string& out, const std::string& indent, int64_t nowUs) const = 0;

        int64_t firstMarked, lastMarked;
        uint32_t count = 0;
    };
    class InvalidCredentialsIP final : public BadIPTypeEntry {
      public:
        using BadIPTypeEntry::BadIPTypeEntry;
        Verdict IsBad(const std::string& address, int64_t nowUs,
                      const BadIpSettings& settings) const override;
        void OnMarked(const std::string& address, int64_t nowUs,
                      const BadIpSettings& settings) override;
        void Dump(std::string& out, const std::string& indent, int64_t nowUs) const override;

        bool warned = false;  // the long-standing warning was logged
    };
    class UnreachableIP final : public BadIPTypeEntry {
      public:
        using BadIPTypeEntry::BadIPTypeEntry;
        Verdict IsBad(const std::string& address, int64_t nowUs,
                      const BadIpSettings& settings) const override;
        void OnMarked(const std::string&, int64_t, const BadIpSettings&) override {}
        void Dump(std::string& out, const std::string& indent, int64_t nowUs) const override;
    };
    struct BadIPEntry {
        std::unique_ptr<BadIPTypeEntry> reasons[2];  // by reason; null when absent
        uint32_t activeReasons = 0;                  // the entry goes at 0
    };

  private:
    void RemoveReason(std::map<std::string, BadIPEntry>::iterator it, uint32_t reason);

    const BadIpSettings _settings;
    std::map<std::string, BadIPEntry> _entries;
};

}  // namespace Brix::Cluster
