#pragma once
// The placement manager's memory: one record per VM to be placed with the
// history of its attempts, and one record per request outstanding with the
// placement service. No lock of its own: every call runs under the manager's
// request lock.

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "brix/qel/placement/RequestPreparation.h"

namespace Quillet {
class Writer;
}

namespace Brix::Placement {

enum PlacementStatus : uint32_t {
    ToBePlaced = 0,
    BeingPlaced = 1,
    AwaitingResource = 2,
    AwaitingDraloVmChg = 3,
};
// AwaitingResource prints as "ToBePlaced": to an operator both wait.
const char* StatusName(uint32_t status);

enum PlacementTypeValue : uint32_t {
    VmFailover = 0,
    FtRestartSecondary = 1,
    VmReservation = 2,
    FtReserveSecondary = 3,
    FtReserveFailover = 4,
};
const char* TypeName(uint32_t type);
// UINT32_MAX for a name that is no placement type.
uint32_t TypeValue(const std::string& name);

// What building a request reads from the policy settings.
struct EntrySettings {
    bool failoverEnabled = true;
    bool hostMonitoringEnabled = true;
    std::function<int32_t(const std::string&)> restartPriority;  // 0 = disabled
    std::function<void(const std::string&)> postHaDisabledEvent;
};

class RecordRepository {
  public:
    // Longer than a host takes to give up on a task of its own and answer
    // (40 minutes and a minute's check): an answer this late is lost.
    static constexpr int64_t kAnswerOverdueSeconds = 3600;
    using Clock = std::function<int64_t()>;  // monotonic microseconds
    using ExecutionMap =
        std::unordered_map<std::string, std::pair<std::string, uint32_t>>;

    explicit RecordRepository(Clock clock) : _clock(std::move(clock)) {}

    bool AddVm(uint32_t type, const std::string& id);
    void AddOrUpdate(const std::string& id, uint32_t type, uint32_t status,
                     int64_t nextAttempt);
    bool SetState(const std::string& id, uint32_t status);
    bool GetStatusAndType(const std::string& id, uint32_t& status, uint32_t& type) const;

    bool StartExecution(const std::string& id, const std::string& host,
                        const std::string& type);
    bool SetExecutionHost(const std::string& id, const std::string& host);
    bool GetRunningExecution(const std::string& id, std::string& host,
                             uint32_t& type) const;
    bool HasRunningExecution(const std::string& id) const;
    // Whether the VM's running attempt is carried out by the host.
    bool IsExecutingOn(const std::string& id, const std::string& host) const;
    // What a start its host reports made of the VM's record.
    enum class Started {
        NotExecuting,  // the host carries out no attempt of it: nothing changed
        Removed,       // its placement is over
        Due,           // to be placed again
        Unseen,        // to be placed again at the watch's end, unless running then
    };
    // The host that carries out the VM's running attempt started it: the
    // attempt ends and counts as no failure. A VM asked to be placed while
    // that attempt ran (AddVm) was seen down since its start, and is due
    // again. One the inventory has not running (runs false) is due at
    // nextAttemptUs: its host's word of it running may still be on its way,
    // or it stopped before any (that host cut off meanwhile); asked to be
    // placed meanwhile (AddVm), seen down, it is due at once. Any other's
    // record goes.
    Started EndStartedExecution(const std::string& id, const std::string& host, bool runs,
                                int64_t nextAttemptUs);
    // Ends the running attempt; `keep` false drops it from the history.
    bool UpdateExecution(const std::string& id, const std::string& host, uint32_t status,
                         const std::string& fault, bool keep, bool useBackoff,
                         int32_t delaySeconds, int32_t maxDelaySeconds);
    void GetRunningExecutions(ExecutionMap& out) const;
    void GetVmsWithoutRunningExecution(ExecutionMap& out) const;

    void ResetNextAttempt(const std::set<std::string>& ids);
    uint32_t ResetVmsInState(uint32_t status);
    // A timed-out attempt that a host in `answering` carries out is left to
    // that host's answer (its failure is reset by ResetVmsOnFailedHosts),
    // unless even that answer is overdue.
    uint32_t ResetTimedOutPlacements(uint32_t timeoutSeconds, bool resetEmptyHistory,
                                     const std::set<std::string>& answering = {});
    // Those in held keep their attempt.
    uint32_t ResetVmsOnFailedHosts(const std::set<std::string>& hosts,
                                   const std::set<std::string>& held = {});

    uint32_t RemoveRecords(const std::set<std::string>& ids);
    bool RemoveIfType(uint32_t type, const std::string& id);
    void Clear();
    // Both forget the finished attempts and keep a running one.
    bool ClearExecutionHistory(const std::string& id);
    void ClearAllExecutionHistories();

    int32_t GetAttemptCount(const std::string& id) const;
    // Sets the record's not-placed-event flag; false when it was set already
    // or there is no record. The flag stays while the record lives.
    bool MarkNotPlacedEventScheduled(const std::string& id);
    // The type id of the last not-placed event posted for the VM, kept while
    // the record lives, so that one kind is not posted twice in a row. False
    // without a record.
    bool GetLastEvent(const std::string& id, std::string& type) const;
    bool SetLastEvent(const std::string& id, const std::string& type);
    int32_t GetSecondsSinceFirstFailure(const std::string& id) const;
    void GetFailedHostsOfType(const std::string& id, uint32_t type,
                              std::set<std::string>& out) const;
    bool GetResourceDeadline(const std::string& id, int64_t& deadline) const;
    bool SetResourceDeadline(const std::string& id, int64_t deadline);
    bool CountFailoverRecords(uint32_t& toBePlaced, uint32_t& beingPlaced,
                              uint32_t& awaitingResource, uint32_t& awaitingDralo) const;

    void BuildPlacementEntries(const EntrySettings& settings,
                               std::vector<PlacementRequestEntry>& entries);
    bool CreateRequest(const EntrySettings& settings, PlacementRequest& out);
    void AddRequest(const PlacementRequest& request, uint32_t engineId);
    bool RemoveRequest(int32_t requestId, bool resetVms);

    size_t Size() const { return _vms.size(); }
    void Dump(Quillet::Writer& out) const;
    int64_t GetNextAttemptTime(const std::string& id) const;
    // The VMs to be placed, with no attempt in flight, due by now.
    std::vector<std::string> DuePlacements(int64_t now) const;
    // Each of those VMs is due no sooner than at.
    void Postpone(const std::set<std::string>& vms, int64_t at);

  private:
    struct ExecutionRecord {
        std::string placementHost;
        std::string executionHost;
        uint32_t placementType = 0;
        std::string fault;
        int64_t finishTime = 0;  // 0 while it runs
    };
    struct RequestRecord {
        int32_t requestId = 0;
        uint32_t engineId = 0;
        int64_t issueTime = 0;
        std::unordered_set<std::string> vms;
    };
    struct VmRecord {
        uint32_t placementType = 0;
        uint32_t placementStatus = ToBePlaced;
        int32_t backoffSeconds = 0;
        std::vector<ExecutionRecord> history;
        std::shared_ptr<RequestRecord> request;
        int64_t beingPlacedSince = 0;
        int64_t nextAttemptTime = 0;
        int64_t resourceDeadline = 0;
        bool notPlacedEventScheduled = false;
        // Asked to be placed while its running attempt went on.
        bool askedDuringAttempt = false;
        // Waiting out a start its host told of, not seen running (Unseen).
        bool startUnseen = false;
        std::string lastEvent;
        bool Running() const {
            return !history.empty() && history.back().finishTime == 0;
        }
    };

    VmRecord* Find(const std::string& id);
    const VmRecord* Find(const std::string& id) const;
    static void ForgetFinishedAttempts(VmRecord& record);
    uint32_t ResetExecutions(std::optional<uint32_t> timeoutSeconds,
                             const std::set<std::string>& hosts,
                             std::optional<bool> resetEmptyHistory,
                             const std::set<std::string>& answering = {},
                             const std::set<std::string>& held = {});

    Clock _clock;
    std::map<std::string, VmRecord> _vms;  // ordered: scans go in id order
    std::unordered_map<int32_t, std::shared_ptr<RequestRecord>> _requests;
    std::atomic<int32_t> _nextRequestId{0};
};

}  // namespace Brix::Placement
