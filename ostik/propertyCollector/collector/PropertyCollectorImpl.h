#pragma once
// The property collector of one login session: its filters, one-shot and
// paged retrievals with single-use continuation tokens, and update waits
// computed by passes that run one at a time outside the collector's lock.

#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "bindings/pravl/pravl.query.h"
#include "ostik/propertyCollector/ContentsRetriever.h"
#include "ostik/propertyCollector/Rules.h"
#include "ostik/propertyCollector/UpdateChecker.h"
#include "ostik/propertyCollector/collector/RegistryAdapterServer.h"
#include "ostik/propertyCollector/collector/Scheduler.h"
#include "ostik/propertyCollector/propertyJournal/PropertyJournal.h"
#include "ostik/propertyCollector/propertyProvider/ManagedObjectImpl.h"
#include "quillet/main/session/Session.h"

namespace Quillet::PerfCounter {
class PublishedAccumulator;
}
namespace Quillet::Service {
class Logger;
}

namespace Ostik::PropertyCollectorInt {

namespace Q = Core::PropertyCollector_;

class PropertyCollectorImpl;
class FilterImpl;

// A set of filters by identity.
using FilterSet = std::unordered_map<FilterImpl*, Quillet::Ref<FilterImpl>>;

// (base version, truncation number) of a version text; -1 without one.
// Unreadable or out-of-range texts raise InvalidCollectorVersion.
void ParseVersion(const Quillet::Optional<std::string>& text, int64_t& base, int64_t& truncated);

// The process-wide limits, loaded at the first collector's construction.
struct CollectorLimits {
    int64_t maxWaitSeconds = 900;
    int64_t maxObjects = 100;
};
CollectorLimits GetCollectorLimits();

// Integer settings the collector reads; tests replace the application's.
using SettingReader = std::function<int64_t(const char* path, int64_t defaultValue)>;
void SetSettingReaderForTest(SettingReader reader);
// Also loads the process-wide limits again at the next construction.
void ResetLimitsForTest();

class GUReq : public Quillet::ObjectImpl {
public:
    enum State : uint32_t { New = 0, Waiting = 1, Triggered = 2, Done = 3 };
    using Callback = std::function<void(MethodFault*, Q::UpdateSet*)>;

    std::string ToString() const override;

    Quillet::Ref<PropertyCollectorImpl> _collector;
    Quillet::Ref<Activation> _activation;
    std::shared_ptr<FilterSet> _triggeredFilters;
    int64_t _baseVersion = 0;
    int64_t _truncatedVersion = -1;
    bool _wait = false;
    int32_t _maxUpdates = -1;
    Callback _callback;
    uint32_t _state = New;
    Quillet::Ref<MethodFault> _fault;
    Quillet::Ref<Q::UpdateSet> _result;
    Quillet::Ref<Timer> _timer;
    std::string _opId;
};

struct QueuedOp {
    enum Kind : int32_t { CreateFilter = 0, DestroyFilter, AddRequest, CancelWaits, RequestTimeout, DestroyCollector };
    int32_t kind;
    Quillet::Ref<FilterImpl> filter;
    Quillet::Ref<GUReq> request;
    Quillet::Ref<Activation> activation;
};

class FilterImpl : public virtual Q::Filter, public virtual ChangeListener, public ManagedObjectImpl {
public:
    FilterImpl(PropertyCollectorImpl* collector, Q::FilterSpec* spec, bool partialUpdates, int32_t historySize);
    ~FilterImpl() override;

    const Type* GetType() const override { return Q::Filter::_GetStaticType(); }
    void GetSpec(Quillet::Ref<Q::FilterSpec>& result) override;
    bool GetPartialUpdates() override { return _partialUpdates; }
    void DestroyPropertyFilter() override;
    void NotifyChange(MoRef* object, bool destroyed) override;
    void NotifyMultiChange(const std::vector<Quillet::Ref<MoRef>>& objects) override;

    // Appends this filter's FilterUpdate when it has something; lowers
    // remaining (when not negative) by its object updates.
    bool ComputeUpdate(Activation* activation, int64_t from, int64_t to, int32_t& remaining, Q::UpdateSet* updates);
    void Teardown();
    std::string Describe();
    bool HasPendingUpdates() const { return _updateChecker && _updateChecker->HasPendingUpdates(); }
    void AbortPending();
    size_t ObjectCount() const { return _updateChecker ? _updateChecker->ObjectCount() : 0; }
    int32_t TraceCount() const { return _traceCount.load(); }
    int32_t GetHistorySize() const { return _historySize; }

    // Guarded by the collector's mutex.
    Quillet::Ref<PropertyCollectorImpl> _collector;

private:
    using RefMap = std::unordered_map<std::string, Quillet::Ref<MoRef>>;

    Quillet::Ref<ObjectRegistry> _adapterServer;
    Quillet::Ref<Q::FilterSpec> _spec;
    bool _partialUpdates;
    int32_t _historySize;
    Quillet::Ref<PropertyProviderGraph::Rules> _rules;
    Quillet::Ref<PropertyProviderGraph::UpdateChecker> _updateChecker;
    std::shared_ptr<std::mutex> _mutex;
    RefMap _triggered;
    RefMap _destroyed;
    std::atomic<int32_t> _traceCount{0};
};

class PropertyCollectorImpl : public virtual Core::PropertyCollector,
                              public virtual Quillet::SessionObject,
                              public ManagedObjectImpl {
public:
    // Needs an activation on the calling thread (WrongThreadException).
    // Passes and time-outs run on scheduler, the collectors' default
    // (GetCollectorScheduler) when null.
    explicit PropertyCollectorImpl(ObjectRegistry* adapterServer, Scheduler* scheduler = nullptr);
    ~PropertyCollectorImpl() override;

    const Type* GetType() const override { return Core::PropertyCollector::_GetStaticType(); }

    void GetFilter(Quillet::Ref<DataArray<MoRef>>& result) override;
    void CreateFilter(Q::FilterSpec* spec, bool partialUpdates, Quillet::Ref<MoRef>& result) override;
    void RetrieveProperties(DataArray<Q::FilterSpec>* specSet, Quillet::Ref<DataArray<Q::ObjectContent>>& result) override;
    void CheckForUpdates(const Quillet::Optional<std::string>& version, Quillet::Ref<Q::UpdateSet>& result) override;
    void WaitForUpdates(const Quillet::Optional<std::string>& version, Quillet::Ref<Q::UpdateSet>& result) override;
    void CancelWaitForUpdates() override;
    void WaitForUpdatesEx(const Quillet::Optional<std::string>& version, Q::WaitOptions* options,
                          Quillet::Ref<Q::UpdateSet>& result) override;
    void RetrievePropertiesEx(DataArray<Q::FilterSpec>* specSet, Q::RetrieveOptions* options,
                              Quillet::Ref<Q::RetrieveResult>& result) override;
    void ContinueRetrievePropertiesEx(const std::string& token, Quillet::Ref<Q::RetrieveResult>& result) override;
    void CancelRetrievePropertiesEx(const std::string& token) override;
    void CreatePropertyCollector(Quillet::Ref<MoRef>& result) override;
    void DestroyPropertyCollector() override;
    void OnSessionClose() override { DestroyPropertyCollector(); }
    void GetStats(Quillet::PerfCounter::LwStatsBuilder& builder) override;

    void RegisterStats();
    // Called by a filter with the mutex held.
    void AddTriggeredFilter(FilterImpl* filter);
    bool RequestFilterDestroy(FilterImpl* filter);

    ObjectRegistry* GetAdapterServer() const { return _adapterServer.GetPtr(); }
    const std::shared_ptr<std::mutex>& GetMutex() const { return _mutex; }
    const std::string& GetSessionKey() const { return _sessionKey; }
    int64_t GetLastVersion();
    // A call waits for a change and no pass is due or running.
    bool HasIdleWait();

private:
    friend class FilterImpl;

    void CheckSpecObjects(Q::FilterSpec* spec);
    Quillet::Ref<PropertyProviderGraph::Rules> CompileChecked(DataArray<Q::FilterSpec>* specSet);
    void RetrievePage(PropertyProviderGraph::ContentsRetriever* retriever, Quillet::Ref<Q::RetrieveResult>& result);
    Quillet::Ref<PropertyProviderGraph::ContentsRetriever> TakeContinuation(const std::string& token);

    void StartGUReq(int64_t base, int64_t truncated, int64_t maxWait, int32_t maxUpdates);
    void QueueGUReq(Quillet::Ref<GUReq> request, int64_t maxWait);
    void SetDone(Activation* activation, MethodFault* fault, Q::UpdateSet* updates);
    void TriggerProcessGUReqs();
    void ProcessGUReqs();
    void ComputeGUReq(GUReq* request);
    void ApplyQueuedOps(std::vector<Quillet::Ref<GUReq>>& answers, bool trigger);
    size_t DeliverGUReqs(std::vector<Quillet::Ref<GUReq>>& answers);
    void CancelGUReqs(std::vector<Quillet::Ref<GUReq>>& answers);
    void OnGUReqTimeout(GUReq* request);
    void ResetTruncation();
    void RemoveFilter(FilterImpl* filter);
    // Tears down under the mutex; answers the filters to tear down outside it.
    void TeardownLocked(std::vector<Quillet::Ref<GUReq>>& answers, std::vector<Quillet::Ref<FilterImpl>>& filters);
    static bool Equal(const GUReq* completed, const GUReq* other);
    static void Share(GUReq* from, GUReq* to);

    Quillet::Ref<Quillet::PerfCounter::PublishedAccumulator> _computeGUReqTime;
    Quillet::Ref<Quillet::PerfCounter::PublishedAccumulator> _setDoneTime;
    std::string _statsPrefix;
    std::unordered_map<std::string, Quillet::Ref<PropertyProviderGraph::ContentsRetriever>> _continuations;
    uint64_t _nextToken = 0;
    std::shared_ptr<std::mutex> _mutex;
    bool _readLocked = false;
    Quillet::Ref<ObjectRegistry> _adapterServer;
    Quillet::Ref<Scheduler> _scheduler;
    std::vector<Quillet::Ref<FilterImpl>> _filters;
    std::list<Quillet::Ref<GUReq>> _pendingReqs;
    std::deque<QueuedOp> _queuedOps;
    std::atomic<int32_t> _blockingCalls{0};
    std::shared_ptr<FilterSet> _triggeredFilters;
    bool _processScheduled = false;
    std::string _sessionKey;
    std::string _userName;
    int64_t _lastVersionNum = 0;
    int64_t _truncBase = -1;
    int64_t _truncSeq = 0;
    std::deque<Quillet::Ref<FilterImpl>> _computeQueue;
    // Set under the locks by a traced filter's change; a running pass reads
    // it unlocked to choose its log level.
    std::atomic<bool> _verbose{false};
};

// A collector for the calling session, neither registered nor stored.
Quillet::Ref<PropertyCollectorImpl> CreatePropertyCollectorImpl(ObjectRegistry* adapterServer,
                                                                Scheduler* scheduler = nullptr);
// A further collector of the calling session: registered, and stored in the
// session under its own identifier.
void CreateFurtherCollector(ObjectRegistry* adapterServer, Quillet::Ref<MoRef>& result,
                            Scheduler* scheduler = nullptr);

Quillet::Service::Logger* CollectorLogger();

}  // namespace Ostik::PropertyCollectorInt
