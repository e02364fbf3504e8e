#pragma once
// Addresses that recently presented a wrong certificate (reason 0) or could
// not be reached (reason 1). Every mark expires: an unreachable address
// counts only after repeated failures, a wrong certificate at once; both are
// forgiven a while after their last failure. An unreachable mark is for the
// agent port whose connect failed: the port came in a datagram, whose source
// anyone on the network can forge, so a wrong one must not bar the port the
// host does listen on. Not locked: the manager holds "badIPLock" around
// every call.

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

    // port: the agent port an unreachable mark is for.
    void Mark(const std::string& address, uint32_t reason, int64_t nowUs,
              uint32_t port = 0);
    // Clears the reason for every port.
    void Clear(const std::string& address, uint32_t reason);
    // True with the reason while the address counts as bad for the agent
    // port a datagram names; expired reasons are removed on the way.
    bool IsBad(const std::string& address, int64_t nowUs, uint32_t& reason,
               uint32_t port = 0);
    bool Listed(const std::string& address) const { return _entries.count(address) != 0; }
    // Per address "<indent><address> bad", then a line per reason.
    void Dump(std::string& out, const std::string& indent, int64_t nowUs) const;

    // One reason of one address; times on the monotonic clock.
    class BadIPTypeEntry {
      public:
        enum class Verdict { Good, Bad, Expired };
        explicit BadIPTypeEntry(int64_t nowUs) : firstMarked(nowUs), lastMarked(nowUs) {}
        virtual ~BadIPTypeEntry() = default;
        virtual Verdict IsBad(const std::string& address, uint32_t port, int64_t nowUs,
                              const BadIpSettings& settings) const = 0;
        // Runs after count was raised, before lastMarked is.
        virtual void OnMarked(const std::string& address, uint32_t port, int64_t nowUs,
                              const BadIpSettings& settings) = 0;
        virtual void Dump(std::string& out, const std::string& indent, int64_t nowUs) const = 0;

        int64_t firstMarked, lastMarked;
        uint32_t count = 0;
    };
    class InvalidCredentialsIP final : public BadIPTypeEntry {
      public:
        using BadIPTypeEntry::BadIPTypeEntry;
        Verdict IsBad(const std::string& address, uint32_t port, int64_t nowUs,
                      const BadIpSettings& settings) const override;
        void OnMarked(const std::string& address, uint32_t port, int64_t nowUs,
                      const BadIpSettings& settings) override;
        void Dump(std::string& out, const std::string& indent, int64_t nowUs) const override;

        bool warned = false;  // the long-standing warning was logged
    };
    class UnreachableIP final : public BadIPTypeEntry {
      public:
        using BadIPTypeEntry::BadIPTypeEntry;
        Verdict IsBad(const std::string& address, uint32_t port, int64_t nowUs,
                      const BadIpSettings& settings) const override;
        void OnMarked(const std::string& address, uint32_t port, int64_t nowUs,
                      const BadIpSettings& settings) override;
        void Dump(std::string& out, const std::string& indent, int64_t nowUs) const override;

        // The failures of the ports marked last, by port; a few only, so
        // datagrams naming ever new ports cannot grow the entry.
        static constexpr size_t kMaxPorts = 8;
        struct PortFailures {
            int64_t lastMarked = 0;
            uint32_t count = 0;
        };
        std::map<uint32_t, PortFailures> ports;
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
