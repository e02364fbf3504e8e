/*
 * Serves one session's property collector: it keeps filters, answers requests for updates to them,
 * and retrieves properties in pages. An update call becomes a request on a pending list, and its
 * reply is deferred; triggers schedule a pass, ProcessGUReqs, which computes answers and delivers
 * them through each request's callback. One mutex guards the shared state, but a pass works on the
 * pending list, filters and compute queue without holding it. Instead it sets _readLocked, and
 * calls that would change those structures meanwhile go to _queuedOps. ApplyQueuedOps replays them
 * in order at the end of the pass, before the answers go out.
 */
#include "ostik/propertyCollector/collector/PropertyCollectorImpl.h"

#include <chrono>
#include <cstdio>
#include <set>
#include <utility>

#include "ostik/propertyCollector/Internal.h"
#include "ostik/typeSystem/Field.h"
#include "ostik/typeSystem/FrameworkFaults.h"
#include "ostik/typeSystem/MoRef.h"
#include "ostik/typeSystem/Type.h"
#include "quillet/main/perfCounter/PublishedAccumulator.h"
#include "quillet/system/Exception.h"
#include "quillet/system/Format.h"
#include "quillet/system/Logger.h"
#include "quillet/system/ScopeGuard.h"
#include "quillet/system/StringUtil.h"
#include "quillet/system/Thread.h"

namespace Ostik::PropertyCollectorInt {

namespace Level = Quillet::Service::Level;
using Quillet::Ref;

namespace {

// Guards the three globals below. It is separate from the collectors' own mutexes, because the
// limits are shared by the whole process.
std::mutex g_settingsMutex;
SettingReader g_settingReader;
bool g_limitsPending = true;
CollectorLimits g_limits;

int64_t ReadSetting(const char* path, int64_t defaultValue) {
    SettingReader reader;
    {
        // The reader is copied under the lock and called after its release, so a slow reader, or
        // one that calls back into these functions, cannot block on this mutex.
        std::lock_guard<std::mutex> lock(g_settingsMutex);
        reader = g_settingReader;
    }
    return reader ? reader(path, defaultValue) : ReadInt64Setting(path, defaultValue);
}

// Once per process; a failed check leaves the defaults for later collectors.
void LoadLimits() {
    {
        std::lock_guard<std::mutex> lock(g_settingsMutex);
        if (!g_limitsPending) return;
        // Cleared before the settings are read, so a throw from the checks below fails the
        // collector being built and the next one does not try again.
        g_limitsPending = false;
    }
    const int64_t maxWait = ReadSetting("propertyCollector/maxWaitSecondsLimit", 900);
    const int64_t maxObjects = ReadSetting("propertyCollector/maxObjectsLimit", 100);
    // A limit of -1 means no limit, and 0 is accepted too: it bounds each WaitForUpdatesEx to a
    // wait of 0, which makes it a plain check.
    if (maxWait < -1) throw Quillet::InvalidArgumentException("maxWaitSecondsLimit=" + std::to_string(maxWait));
    // Zero is refused here, unlike above, because a page or an update set has to be able to hold
    // at least one object.
    if (maxObjects < 1 && maxObjects != -1) {
        throw Quillet::InvalidArgumentException("maxObjectsLimit=" + std::to_string(maxObjects));
    }
    std::lock_guard<std::mutex> lock(g_settingsMutex);
    g_limits = {maxWait, maxObjects};
}

// An asked value (-1: none) bounded by a limit (-1: none).
int64_t Bounded(int64_t asked, int64_t limit) {
    if (limit == -1) return asked;
    return asked == -1 || asked > limit ? limit : asked;
}

[[noreturn]] void ThrowInvalidVersion() { throw Core::InvalidCollectorVersion::Exception(); }

// A version number reads as the core runtime reads any number: an optional
// sign and digits.
bool ReadInt64(std::string_view text, int64_t& out) {
    if (text.empty()) return false;
    try {
        out = Quillet::ParseInt64(std::string(text));
    } catch (const Quillet::Exception&) {
        return false;
    }
    return true;
}

[[noreturn]] void ThrowInvalidArgument(const char* property) {
    throw Fault::InvalidArgument::Exception(Quillet::Optional<std::string>(std::string(property)));
}

[[noreturn]] void ThrowSystemError(const std::string& reason) {
    Ref<Fault::SystemError> fault(new Fault::SystemError(reason));
    throw Fault::SystemError::Exception(fault.GetPtr());
}

// Gives back an activation that is known to have a session. The constructor calls it in its
// initializer list, so a thread without a session fails before any member is set up.
Activation* RequireActivation() {
    Activation* activation = Activation::GetCurrent();
    if (!activation || !activation->GetSession()) throw Quillet::WrongThreadException("Wrong Thread");
    return activation;
}

// Formats microseconds as hh:mm:ss, with six more digits when there is a fraction: 3723000500
// gives 3723 seconds and 500 over, so "01:02:03.000500". Hours are not wrapped into days, so a
// long duration just gets more hour digits.
std::string DurationText(int64_t us) {
    char buffer[64];
    const int64_t seconds = us / 1000000;
    const int64_t fraction = us % 1000000;
    int n = std::snprintf(buffer, sizeof buffer, "%02lld:%02lld:%02lld", static_cast<long long>(seconds / 3600),
                          static_cast<long long>(seconds / 60 % 60), static_cast<long long>(seconds % 60));
    if (fraction != 0) std::snprintf(buffer + n, sizeof buffer - n, ".%06lld", static_cast<long long>(fraction));
    return buffer;
}

int64_t NowUs() {
    // The steady clock is used because the values are subtracted from each other; a change of the
    // wall clock would distort the durations.
    return std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// Logs the step's duration and adds it to its accumulator.
class TimedStep {
public:
    // The name is kept as a pointer, so it has to outlive the step; the callers pass literals. The
    // accumulator may be null, in which case the duration is just logged.
    TimedStep(const char* name, Quillet::PerfCounter::PublishedAccumulator* accumulator)
        : _name(name), _accumulator(accumulator), _start(NowUs()) {}
    // Recording in the destructor also covers a step that is left by an exception.
    ~TimedStep() {
        const int64_t elapsed = NowUs() - _start;
        // A step of more than one second is raised to a warning, so slow ones show up at ordinary
        // log levels.
        const int32_t level = elapsed > 1000000 ? Level::Warning : Level::Trivia;
        QUILLET_LOG(CollectorLogger(), level, "%1 took %2 microSec, %3 (hh:mm:ss.us)", _name, elapsed,
                    DurationText(elapsed));
        if (_accumulator) _accumulator->Add(elapsed);
    }

private:
    const char* _name;
    Quillet::PerfCounter::PublishedAccumulator* _accumulator;
    int64_t _start;
};

Quillet::Service::Logger* MakeCollectorLogger() {
    Quillet::Service::Logger* logger = nullptr;
    Quillet::Service::MakeModuleLogger(logger, "PropertyCollector");
    return logger;
}

thread_local bool t_inPass = false;

}  // namespace

Quillet::Service::Logger* CollectorLogger() {
    // A function-local static is set up once, on first use, even when several threads arrive
    // together.
    static Quillet::Service::Logger* const logger = MakeCollectorLogger();
    return logger;
}

void SetSettingReaderForTest(SettingReader reader) {
    std::lock_guard<std::mutex> lock(g_settingsMutex);
    g_settingReader = std::move(reader);
}

// Makes the next collector constructed read the settings again; until then the limits are those of
// a default CollectorLimits.
void ResetLimitsForTest() {
    std::lock_guard<std::mutex> lock(g_settingsMutex);
    g_limitsPending = true;
    g_limits = {};
}

CollectorLimits GetCollectorLimits() {
    std::lock_guard<std::mutex> lock(g_settingsMutex);
    return g_limits;
}

// Splits a client's version into a base and a page number. "7" gives base 7 and truncated -1;
// "7_2" gives 7 and 2, the second page of an answer that started from version 7. A missing or
// empty text gives 0 and -1, a request from scratch. Anything else throws InvalidCollectorVersion.
void ParseVersion(const Quillet::Optional<std::string>& text, int64_t& base, int64_t& truncated) {
    base = 0;
    truncated = -1;
    if (!text || text->empty()) return;
    const std::string& value = *text;
    const size_t underscore = value.find('_');
    if (underscore == std::string::npos) {
        // A plain "0" is refused: a client that starts from scratch sends no version or an empty
        // one.
        if (!ReadInt64(value, base) || base < 1) ThrowInvalidVersion();
        return;
    }
    const std::string_view head(value.data(), underscore);
    const std::string_view tail(value.data() + underscore + 1, value.size() - underscore - 1);
    // Base 0 is allowed in front of an underscore because a truncated answer to a request from
    // scratch is labelled "0_1". The text is compared as well as the number, so "00" is refused
    // although it parses to 0.
    if (!ReadInt64(head, base) || (base < 1 && head != "0")) ThrowInvalidVersion();
    if (!ReadInt64(tail, truncated) || truncated < 1) ThrowInvalidVersion();
}

std::string GUReq::ToString() const {
    std::string text = "_state = " + std::to_string(_state) + ", _baseVersion = " + std::to_string(_baseVersion) +
                       ", _truncatedVersion = " + std::to_string(_truncatedVersion) +
                       ", _wait = " + (_wait ? "true" : "false") + ", _maxUpdates = " + std::to_string(_maxUpdates) +
                       ", len(_triggeredFilters) = " + std::to_string(_triggeredFilters ? _triggeredFilters->size() : 0);
    text += "_result.version = " + (_result ? _result->version : std::string("unset"));
    // A length of -1 tells a request without a result apart from one whose result has an empty
    // filter set.
    text += ", len(_result.filterSet) = " +
            std::to_string(_result ? static_cast<int64_t>(_result->GetFilterSet()->GetLength()) : -1);
    return text;
}

Ref<PropertyCollectorImpl> CreatePropertyCollectorImpl(ObjectRegistry* adapterServer, Scheduler* scheduler) {
    return Ref<PropertyCollectorImpl>(new PropertyCollectorImpl(adapterServer, scheduler));
}

// Needs a current activation with a session, from which the object id is derived. A null scheduler
// selects the shared collector scheduler. LoadLimits comes last and may throw, which makes the
// construction fail.
PropertyCollectorImpl::PropertyCollectorImpl(ObjectRegistry* adapterServer, Scheduler* scheduler)
    : ManagedObjectImpl(MakeSessionScopedMoId(RequireActivation()->GetSession())),
      _mutex(std::make_shared<std::mutex>()),
      _adapterServer(adapterServer),
      _scheduler(scheduler ? Ref<Scheduler>(scheduler) : GetCollectorScheduler()),
      _triggeredFilters(std::make_shared<FilterSet>()) {
    Quillet::Session* session = Activation::GetCurrent()->GetSession();
    // The log name and the user name serve for log messages, statistics paths and thread markers;
    // no request is decided by them.
    _sessionKey = session->GetLogName();
    Ref<Quillet::SessionAuthData> auth;
    session->GetAuthData(auth);
    if (auth) _userName = auth->GetUserName();
    LoadLimits();
}

PropertyCollectorImpl::~PropertyCollectorImpl() {
    // RegisterStats sets the prefix, so an empty one means that no accumulator was published under
    // this collector's name.
    if (!_statsPrefix.empty()) {
        auto* map = Quillet::PerfCounter::GetPublishedAccumulatorMap();
        Quillet::PerfCounter::RemovePublishedAccumulator(map, _statsPrefix + "ComputeGUReqTime");
        Quillet::PerfCounter::RemovePublishedAccumulator(map, _statsPrefix + "SetDoneTime");
    }
}

// Publishes the two timing accumulators. The names have to match those the destructor removes, or
// the entries would outlive the collector. Without this call the steps are still timed and logged,
// since TimedStep accepts a null accumulator.
void PropertyCollectorImpl::RegisterStats() {
    _statsPrefix = "/SessionStats/SessionPool/Id='" + _sessionKey + "'/Username='" + _userName + "'/PropertyCollector/";
    auto* map = Quillet::PerfCounter::GetPublishedAccumulatorMap();
    auto& factory = Quillet::PerfCounter::MeterFactory();
    _computeGUReqTime = Quillet::PerfCounter::GetPublishedAccumulator(map, _statsPrefix + "ComputeGUReqTime", factory);
    _setDoneTime = Quillet::PerfCounter::GetPublishedAccumulator(map, _statsPrefix + "SetDoneTime", factory);
}

int64_t PropertyCollectorImpl::GetLastVersion() {
    std::lock_guard<std::mutex> lock(*_mutex);
    return _lastVersionNum;
}

// True when at least one request is pending, all of them have been computed and found nothing to
// report, and no pass is running or scheduled. A request still in state New makes it false.
bool PropertyCollectorImpl::HasIdleWait() {
    std::lock_guard<std::mutex> lock(*_mutex);
    // _readLocked is tested first because a running pass changes the pending list without holding
    // the mutex.
    if (_readLocked || _processScheduled || _pendingReqs.empty()) return false;
    for (auto& request : _pendingReqs) {
        if (request->_state != GUReq::Waiting) return false;
    }
    return true;
}

// ---- Filters, retrievals, continuations ----

void PropertyCollectorImpl::CheckSpecObjects(Q::FilterSpec* spec) {
    if (!spec || spec->reportMissingObjectsInResults == 1) return;
    if (!spec->objectSet) return;
    for (size_t i = 0; i < spec->objectSet->GetLength(); ++i) {
        Q::ObjectSpec* objectSpec = spec->objectSet->Get(i);
        if (!objectSpec) continue;
        try {
            Ref<ManagedObject> object;
            _adapterServer->LookupManagedObject(objectSpec->obj.GetPtr(), object);
        } catch (const Fault::ManagedObjectNotFound::Exception&) {
            throw;
        } catch (const Quillet::NotFoundException&) {
            Ref<Fault::ManagedObjectNotFound> fault(new Fault::ManagedObjectNotFound());
            fault->obj = objectSpec->obj;
            throw Fault::ManagedObjectNotFound::Exception(fault.GetPtr());
        } catch (const MethodFault::Exception&) {
            throw;
        } catch (const Quillet::Exception& e) {
            ThrowSystemError(e.what());
        }
    }
}

Ref<PropertyProviderGraph::Rules> PropertyCollectorImpl::CompileChecked(DataArray<Q::FilterSpec>* specSet) {
    if (specSet) {
        // The specs are checked from last to first, so if specs 0 and 2 both name a missing
        // object, the fault is about the one in spec 2. Within a spec the objects go in forward
        // order.
        for (size_t i = specSet->GetLength(); i-- > 0;) CheckSpecObjects(specSet->Get(i));
    }
    Activation* activation = Activation::GetCurrent();
    // A null spec set is replaced by an empty one, so the rules get an array in either case.
    Ref<DataArray<Q::FilterSpec>> specs(specSet ? specSet : DataArray<Q::FilterSpec>::CreateEmpty());
    return Ref<PropertyProviderGraph::Rules>(
        new PropertyProviderGraph::Rules(activation ? activation->GetVersion() : nullptr, specs.GetPtr(), false));
}

// Lists the filters as they will stand once the queued creations and destructions are applied, so
// a client that creates a filter during a pass sees it at once. The map is keyed by type and id,
// which removes duplicates and gives the result a fixed order.
void PropertyCollectorImpl::GetFilter(Ref<DataArray<MoRef>>& result) {
    std::map<std::string, Ref<MoRef>> references;
    {
        std::lock_guard<std::mutex> lock(*_mutex);
        auto key = [](FilterImpl* filter) {
            MoRef* ref = filter->GetMoRef();
            return ref->GetManagedType()->GetName() + ":" + ref->GetId();
        };
        for (auto& filter : _filters) references[key(filter.GetPtr())] = filter->GetMoRef();
        // The operations are replayed in the order they were queued: a filter created and then
        // destroyed during the same pass ends up off the list.
        for (const QueuedOp& op : _queuedOps) {
            if (op.kind == QueuedOp::CreateFilter) references[key(op.filter.GetPtr())] = op.filter->GetMoRef();
            if (op.kind == QueuedOp::DestroyFilter) references.erase(key(op.filter.GetPtr()));
        }
    }
    result = DataArray<MoRef>::CreateEmpty();
    for (auto& [key, ref] : references) result->Append(ref.GetPtr());
}

// Builds the filter before taking the mutex, then either adds it at once or queues it for the end
// of a running pass. The reference goes back to the caller in both cases.
void PropertyCollectorImpl::CreateFilter(Q::FilterSpec* spec, bool partialUpdates, Ref<MoRef>& result) {
    int64_t historySize = ReadSetting("propertyCollector/filterHistorySize", 10);
    // A history size below 2 is logged and replaced by the default instead of failing the call.
    if (historySize < 2) {
        QUILLET_LOG(CollectorLogger(), Level::Error,
                    "ignoring propertyCollector/filterHistorySize of %1  (must be >=2) using default of %2",
                    historySize, 10);
        historySize = 10;
    }
    // A negative value, which is also the default, turns the limit off.
    const int64_t maxFilterCount = ReadSetting("propertyCollector/maxFilterCount", -1);
    CheckSpecObjects(spec);
    Ref<FilterImpl> filter(new FilterImpl(this, spec, partialUpdates, static_cast<int32_t>(historySize)));
    std::unique_lock<std::mutex> lock(*_mutex);
    if (maxFilterCount >= 0 && static_cast<int64_t>(_filters.size()) > maxFilterCount) {
        QUILLET_LOG(CollectorLogger(), Level::Error, "Session %1 failed to create filter, limit reached (%2)",
                    _sessionKey, maxFilterCount);
        // The filter was built with a pointer to this collector; it is detached before it is
        // dropped, as in the other places where a filter leaves.
        filter->_collector = nullptr;
        lock.unlock();
        ThrowSystemError("Session filter limit exceeded");
    }
    // ComputeGUReq reads _filters without the mutex during a pass, so the vector must not grow
    // now. ApplyQueuedOps adds the filter and triggers it.
    if (_readLocked) {
        _queuedOps.push_back({QueuedOp::CreateFilter, filter, nullptr, Activation::GetCurrent()});
    } else {
        _filters.push_back(filter);
        // Triggering the new filter lets requests that are already waiting report its initial
        // contents.
        AddTriggeredFilter(filter.GetPtr());
    }
    // Registered even when the creation is queued, so that the returned reference can be resolved
    // before the pass ends.
    _adapterServer->RegisterObject(filter.GetPtr());
    result = filter->GetMoRef();
}

void PropertyCollectorImpl::RetrieveProperties(DataArray<Q::FilterSpec>* specSet,
                                               Ref<DataArray<Q::ObjectContent>>& result) {
    Ref<PropertyProviderGraph::Rules> rules = CompileChecked(specSet);
    Ref<PropertyProviderGraph::ContentsRetriever> retriever(
        new PropertyProviderGraph::ContentsRetriever(_adapterServer.GetPtr(), rules.GetPtr(), -1));
    // The retriever was made with a page size of -1, no limit, so this one call is the whole
    // retrieval and no token is needed.
    retriever->FillPage(result);
    if (!result) result = DataArray<Q::ObjectContent>::CreateEmpty();
}

// Retrieves the first page and leaves the rest to a token. An omitted maxObjects counts as -1 and
// takes the configured limit: with a limit of 100, omitted and 250 both give pages of 100, and 20
// gives pages of 20.
void PropertyCollectorImpl::RetrievePropertiesEx(DataArray<Q::FilterSpec>* specSet, Q::RetrieveOptions* options,
                                                 Ref<Q::RetrieveResult>& result) {
    int64_t asked = -1;
    if (options && options->maxObjects) {
        if (*options->maxObjects < 1) ThrowInvalidArgument("options.maxObjects");
        asked = *options->maxObjects;
    }
    Ref<PropertyProviderGraph::Rules> rules = CompileChecked(specSet);
    const int64_t pageSize = Bounded(asked, GetCollectorLimits().maxObjects);
    Ref<PropertyProviderGraph::ContentsRetriever> retriever(new PropertyProviderGraph::ContentsRetriever(
        _adapterServer.GetPtr(), rules.GetPtr(), static_cast<int32_t>(pageSize)));
    RetrievePage(retriever.GetPtr(), result);
}

// Fills one page and, if more remains, stores the retriever under a new token. An empty page
// leaves the result null and stores nothing. FillPage runs before the mutex is taken, so a long
// retrieval does not hold up update requests.
void PropertyCollectorImpl::RetrievePage(PropertyProviderGraph::ContentsRetriever* retriever,
                                         Ref<Q::RetrieveResult>& result) {
    Ref<DataArray<Q::ObjectContent>> page;
    const bool complete = retriever->FillPage(page);
    result = nullptr;
    if (!page || page->GetLength() == 0) return;
    result = new Q::RetrieveResult();
    result->objects = page;
    if (complete) return;
    std::lock_guard<std::mutex> lock(*_mutex);
    // Tokens count upward within the collector, so a later page gets a different token from the
    // one that led to it.
    const std::string token = std::to_string(_nextToken++);
    _continuations[token] = retriever;
    result->token = token;
}

// Finds and removes the retriever under one lock, so a token can be redeemed once. A second call
// with the same token, even a concurrent one, gets InvalidArgument, and two threads cannot fill
// pages from one retriever.
Ref<PropertyProviderGraph::ContentsRetriever> PropertyCollectorImpl::TakeContinuation(const std::string& token) {
    std::lock_guard<std::mutex> lock(*_mutex);
    auto it = _continuations.find(token);
    if (it == _continuations.end()) ThrowInvalidArgument("token");
    Ref<PropertyProviderGraph::ContentsRetriever> retriever = it->second;
    _continuations.erase(it);
    return retriever;
}

void PropertyCollectorImpl::ContinueRetrievePropertiesEx(const std::string& token, Ref<Q::RetrieveResult>& result) {
    Ref<PropertyProviderGraph::ContentsRetriever> retriever = TakeContinuation(token);
    RetrievePage(retriever.GetPtr(), result);
    // A finished retrieval answers no result object at all only when empty;
    // a continuation always answers one.
    if (!result) result = new Q::RetrieveResult();
}

// Taking the continuation and dropping the returned reference is the whole cancellation. An
// unknown or used token throws InvalidArgument, as it does when continuing.
void PropertyCollectorImpl::CancelRetrievePropertiesEx(const std::string& token) { TakeContinuation(token); }

void CreateFurtherCollector(ObjectRegistry* adapterServer, Ref<MoRef>& result, Scheduler* scheduler) {
    Activation* activation = Activation::GetCurrent();
    if (!activation || !activation->GetSession()) throw Quillet::WrongThreadException("Wrong Thread");
    Ref<PropertyCollectorImpl> collector = CreatePropertyCollectorImpl(adapterServer, scheduler);
    adapterServer->RegisterObject(collector.GetPtr());
    // Set before the session is asked to store the collector, so the caller gets a reference
    // whichever way that goes.
    result = collector->GetMoRef();
    try {
        // Stored under the collector's own id, which is the key TeardownLocked uses to find and
        // clear the entry.
        activation->GetSession()->SetSessionObject(result->GetId(), collector.GetPtr());
    } catch (const Quillet::InvalidStateException&) {
        // A closed session: the reference still goes back, to nothing.
        adapterServer->UnregisterObject(collector.GetPtr());
    }
}

void PropertyCollectorImpl::CreatePropertyCollector(Ref<MoRef>& result) {
    CreateFurtherCollector(_adapterServer.GetPtr(), result, _scheduler.GetPtr());
}

// Detaches the collector from the registry, its session and its filters. The caller holds _mutex,
// and no pass may be running. Cancelled requests and filters are handed back instead of being
// finished here, because callbacks and filter teardown have to run after the mutex is released.
void PropertyCollectorImpl::TeardownLocked(std::vector<Ref<GUReq>>& answers, std::vector<Ref<FilterImpl>>& filters) {
    _adapterServer->UnregisterObject(this);
    CancelGUReqs(answers);
    for (auto& filter : _filters) filter->_collector = nullptr;
    _triggeredFilters->clear();
    if (Activation* activation = Activation::GetCurrent(); activation && activation->GetSession()) {
        try {
            Ref<Quillet::SessionObject> stored;
            const std::string& id = GetMoRef()->GetId();
            activation->GetSession()->GetSessionObject(id, stored);
            // The entry is cleared only if it still holds this collector, so another object stored
            // under the same id is left alone.
            if (stored.GetPtr() == static_cast<Quillet::SessionObject*>(this)) {
                activation->GetSession()->SetSessionObject(id, nullptr);
            }
        } catch (const Quillet::InvalidStateException&) {
        }
    }
    for (auto& filter : _filters) filters.push_back(filter);
    _filters.clear();
}

void PropertyCollectorImpl::DestroyPropertyCollector() {
    // Teardown drops the registry's and the session's references, which may be the last ones; this
    // one keeps the collector alive until the method returns.
    Ref<PropertyCollectorImpl> self(this);
    std::vector<Ref<GUReq>> answers;
    std::vector<Ref<FilterImpl>> filters;
    {
        std::lock_guard<std::mutex> lock(*_mutex);
        // A running pass still uses the filters and requests, so the teardown is queued and
        // ApplyQueuedOps carries it out.
        if (_readLocked) {
            _queuedOps.push_back({QueuedOp::DestroyCollector, nullptr, nullptr, Activation::GetCurrent()});
            return;
        }
        TeardownLocked(answers, filters);
    }
    DeliverGUReqs(answers);
    for (auto& filter : filters) filter->Teardown();
}

void PropertyCollectorImpl::GetStats(Quillet::PerfCounter::LwStatsBuilder& builder) {
    std::lock_guard<std::mutex> lock(*_mutex);
    int64_t objects = 0;
    int64_t nullCollectors = 0;
    for (auto& filter : _filters) {
        objects += static_cast<int64_t>(filter->ObjectCount());
        // The code here that clears _collector also takes the filter off the list under the same
        // lock, so this count is expected to stay 0.
        if (!filter->_collector) ++nullCollectors;
    }
    builder.PushName("PropertyCollector");
    builder.SetValue("FilterCount", static_cast<int64_t>(_filters.size()));
    builder.SetValue("TotalObjectCount", objects);
    builder.SetValue("NullCollectorCount", nullCollectors);
    builder.SetValue("TriggeredFiltersCount", static_cast<int64_t>(_triggeredFilters->size()));
    builder.SetValue("QueuedOpsCount", static_cast<int64_t>(_queuedOps.size()));
    builder.SetValue("TriggeredProcessGUReqs", _processScheduled ? 1 : 0);
    builder.SetValue("ReadLocked", _readLocked ? 1 : 0);
    builder.SetValue("LastVersionNum", _lastVersionNum);
    builder.PopName();
}

// The caller must hold _mutex. True means the filter has been removed and its Teardown is left to
// the caller; false means a pass is running, and ApplyQueuedOps will do both the removal and the
// Teardown later.
bool PropertyCollectorImpl::RequestFilterDestroy(FilterImpl* filter) {
    if (_readLocked) {
        _queuedOps.push_back({QueuedOp::DestroyFilter, filter, nullptr, Activation::GetCurrent()});
        return false;
    }
    RemoveFilter(filter);
    return true;
}

// Takes the filter out of each place that refers to it: the list, the triggered set, the compute
// queue and the sets held by pending requests. The caller must hold _mutex, with no pass running.
void PropertyCollectorImpl::RemoveFilter(FilterImpl* filter) {
    // Erasing from _filters may release the last other reference, while the pointer is still
    // needed as a key below.
    Ref<FilterImpl> held(filter);
    filter->_collector = nullptr;
    std::erase_if(_filters, [filter](const Ref<FilterImpl>& f) { return f.GetPtr() == filter; });
    _triggeredFilters->erase(filter);
    std::erase_if(_computeQueue, [filter](const Ref<FilterImpl>& f) { return f.GetPtr() == filter; });
    for (auto& request : _pendingReqs) {
        // Several requests may share one set; erasing the filter from it again does nothing.
        if (request->_triggeredFilters) request->_triggeredFilters->erase(filter);
    }
}

// ---- Update waits ----

void PropertyCollectorImpl::CheckForUpdates(const Quillet::Optional<std::string>& version, Ref<Q::UpdateSet>&) {
    int64_t base, truncated;
    ParseVersion(version, base, truncated);
    StartGUReq(base, truncated, 0, -1);
}

void PropertyCollectorImpl::WaitForUpdates(const Quillet::Optional<std::string>& version, Ref<Q::UpdateSet>&) {
    int64_t base, truncated;
    ParseVersion(version, base, truncated);
    // The wait is -1: no timer is set, and the request stays pending until there are updates, a
    // fault or a cancellation.
    StartGUReq(base, truncated, -1, -1);
}

// Adds a maximum wait and a maximum number of updates, each bounded by the configured limits. With
// a wait limit of 900, leaving out maxWaitSeconds gives a 900 second timer instead of an endless
// wait.
void PropertyCollectorImpl::WaitForUpdatesEx(const Quillet::Optional<std::string>& version, Q::WaitOptions* options,
                                             Ref<Q::UpdateSet>&) {
    int64_t base, truncated;
    ParseVersion(version, base, truncated);
    int64_t maxWait = -1;
    int64_t maxUpdates = -1;
    if (options && options->maxWaitSeconds) {
        // Zero is allowed here, unlike for maxObjectUpdates, and turns the call into an immediate
        // check.
        if (*options->maxWaitSeconds < 0) ThrowInvalidArgument("options.maxWaitSeconds");
        maxWait = *options->maxWaitSeconds;
    }
    if (options && options->maxObjectUpdates) {
        if (*options->maxObjectUpdates < 1) ThrowInvalidArgument("options.maxObjectUpdates");
        maxUpdates = *options->maxObjectUpdates;
    }
    const CollectorLimits limits = GetCollectorLimits();
    StartGUReq(base, truncated, Bounded(maxWait, limits.maxWaitSeconds),
               static_cast<int32_t>(Bounded(maxUpdates, limits.maxObjects)));
}

void PropertyCollectorImpl::StartGUReq(int64_t base, int64_t truncated, int64_t maxWait, int32_t maxUpdates) {
    Activation* activation = Activation::GetCurrent();
    if (!activation) throw Quillet::WrongThreadException("Wrong Thread");
    Ref<GUReq> request(new GUReq());
    request->_collector = this;
    request->_activation = activation;
    request->_baseVersion = base;
    request->_truncatedVersion = truncated;
    // Both -1 and positive values wait; a timer later sets this to false for the positive ones.
    request->_wait = maxWait != 0;
    request->_maxUpdates = maxUpdates;
    request->_opId = Quillet::Service::GetThreadLogContext("opID");
    Ref<PropertyCollectorImpl> self(this);
    Ref<Activation> held(activation);
    // The callback keeps the collector and the activation alive until the answer is sent. It also
    // forms a cycle, since the collector holds the request and the request holds the callback;
    // DeliverGUReqs breaks it by moving the callback out.
    request->_callback = [self, held](MethodFault* fault, Q::UpdateSet* updates) {
        self->SetDone(held.GetPtr(), fault, updates);
    };
    std::lock_guard<std::mutex> lock(*_mutex);
    // The reply is marked as deferred before the request is queued. With the mutex held, no pass
    // can pick the request up in between.
    activation->MarkReplyDeferred();
    QueueGUReq(request, maxWait);
}

// The caller must hold _mutex. The timer is set first, but its handler needs the same mutex and so
// cannot act before the request has been placed.
void PropertyCollectorImpl::QueueGUReq(Ref<GUReq> request, int64_t maxWait) {
    if (maxWait > 0) {
        Ref<PropertyCollectorImpl> self(this);
        Ref<GUReq> held(request);
        request->_timer = _scheduler->ScheduleTimer([self, held] { self->OnGUReqTimeout(held.GetPtr()); },
                                                    maxWait * 1000000);
    }
    if (_readLocked) {
        // A request that arrives during a pass is queued; it may still share that pass's answer
        // when ApplyQueuedOps replays it.
        _queuedOps.push_back({QueuedOp::AddRequest, nullptr, request, Activation::GetCurrent()});
    } else {
        _pendingReqs.push_back(request);
        TriggerProcessGUReqs();
    }
    // Counts requests that are not yet answered; SetDone takes one off. The second overlapping
    // call already logs the warning, and plain checks count too.
    const int32_t count = ++_blockingCalls;
    if (count > 1) {
        QUILLET_LOG(CollectorLogger(), Level::Warning,
                    "Session %1 has issued %2 concurrent blocking calls to the property collector. This is almost "
                    "certainly an error in the logic of the client application.",
                    _sessionKey, count);
    }
}

// Ends a request towards the client. A fault takes precedence over updates, and null updates mean
// that nothing changed.
void PropertyCollectorImpl::SetDone(Activation* activation, MethodFault* fault, Q::UpdateSet* updates) {
    --_blockingCalls;
    if (fault) {
        activation->GetResponse()->SetError(fault);
        return;
    }
    TimedStep step("SetDone", _setDoneTime.GetPtr());
    activation->GetResponse()->SetResult(updates);
}

// Turns an expired wait into a check: with _wait false, the next pass that reaches the request
// completes it, with no result if nothing changed.
void PropertyCollectorImpl::OnGUReqTimeout(GUReq* request) {
    std::lock_guard<std::mutex> lock(*_mutex);
    if (_readLocked) {
        _queuedOps.push_back({QueuedOp::RequestTimeout, nullptr, request, Activation::GetCurrent()});
        return;
    }
    // A null timer means that the request was already delivered or cancelled, so a timer that
    // fires late has no effect.
    if (request->_timer && request->_state != GUReq::Done) {
        request->_timer = nullptr;
        request->_wait = false;
        TriggerProcessGUReqs();
    }
}

void PropertyCollectorImpl::TriggerProcessGUReqs() {
    // While a pass runs it owns the pending list: not even read here.
    if (_readLocked || _processScheduled || _pendingReqs.empty()) return;
    QUILLET_LOG(CollectorLogger(), _verbose ? Level::Verbose : Level::Trivia, "TriggerProcessGUReqs: Session %1",
                _sessionKey);
    // Triggers that arrive before the pass starts are folded into it; the pass clears the flag as
    // it begins.
    _processScheduled = true;
    Ref<PropertyCollectorImpl> self(this);
    // The work has to run after this call returns: ProcessGUReqs takes _mutex, which the callers
    // hold and which cannot be locked twice by one thread.
    _scheduler->ScheduleWork([self] { self->ProcessGUReqs(); });
}

// Notes that a filter has something to report and asks for a pass. The caller must hold _mutex.
void PropertyCollectorImpl::AddTriggeredFilter(FilterImpl* filter) {
    _verbose = filter->TraceCount() > 0;
    // During a pass the filter is kept for the pass's end, which triggers again.
    if (!_readLocked && _pendingReqs.empty()) return;
    const bool inserted = _triggeredFilters->emplace(filter, filter).second;
    if (filter->TraceCount() > 0) {
        QUILLET_LOG(CollectorLogger(), Level::Verbose,
                    inserted ? "Inserted filter %1 in PropertyCollectorImpl::_triggeredFilters"
                             : "Filter %1 already in PropertyCollectorImpl::_triggeredFilters",
                    filter->Describe());
    }
    TriggerProcessGUReqs();
}

// Tells whether the answer of a completed request also fits another one. A fault fits whenever
// both version parts match. A result also needs the same maxUpdates, and a missing result fits
// just requests that do not wait: a check at "5" that found nothing answers another check at "5",
// but a wait at "5" stays pending.
bool PropertyCollectorImpl::Equal(const GUReq* completed, const GUReq* other) {
    if (completed->_baseVersion != other->_baseVersion) return false;
    if (completed->_truncatedVersion != other->_truncatedVersion) return false;
    if (completed->_fault) return true;
    return completed->_maxUpdates == other->_maxUpdates && (completed->_result || !other->_wait);
}

// Both requests then refer to the same result and fault objects. The timer is left in place for
// DeliverGUReqs to cancel.
void PropertyCollectorImpl::Share(GUReq* from, GUReq* to) {
    to->_result = from->_result;
    to->_fault = from->_fault;
    to->_state = GUReq::Done;
}

// Runs one pass: hands out the triggered filters, goes through the pending requests until one
// completes, lets equal requests share its answer, then applies queued operations and delivers.
void PropertyCollectorImpl::ProcessGUReqs() {
    t_inPass = true;
    Quillet::ScopeGuard marker([] { t_inPass = false; });
    std::shared_ptr<FilterSet> taken;
    bool verbose;
    {
        std::lock_guard<std::mutex> lock(*_mutex);
        // From here until ApplyQueuedOps clears it, this pass alone changes the pending list, the
        // filters and the compute queue, so they are used below without the mutex.
        _readLocked = true;
        _processScheduled = false;
        verbose = _verbose;
        _verbose = false;
        if (!_triggeredFilters->empty()) {
            // The set is swapped for a fresh one, so filters that fire during the pass collect for
            // the next one instead of changing a set that is in use.
            taken = std::move(_triggeredFilters);
            _triggeredFilters = std::make_shared<FilterSet>();
        }
    }
    const int32_t passLevel = verbose ? Level::Verbose : Level::Trivia;
    QUILLET_LOG(CollectorLogger(), passLevel, "ProcessGUReqs Start: Session %1", _sessionKey);
    if (taken) {
        if (verbose) QUILLET_LOG(CollectorLogger(), Level::Verbose, "Picked up triggered filters");
        for (auto& request : _pendingReqs) {
            if (request->_state == GUReq::Waiting) {
                request->_state = GUReq::Triggered;
                request->_triggeredFilters = taken;
            } else if (request->_state == GUReq::Triggered) {
                if (request->_triggeredFilters != taken) {
                    // The old set may be shared with other requests, so the union is built in a
                    // copy.
                    auto own = std::make_shared<FilterSet>(*request->_triggeredFilters);
                    own->insert(taken->begin(), taken->end());
                    request->_triggeredFilters = own;
                }
            }
        }
    }
    std::vector<Ref<GUReq>> answers;
    bool followed = false;
    for (auto it = _pendingReqs.begin(); it != _pendingReqs.end();) {
        Ref<GUReq> request = *it;
        {
            Quillet::Service::LogContextScope opId("opID", request->_opId);
            try {
                ComputeGUReq(request.GetPtr());
            } catch (const Core::InvalidCollectorVersion::Exception& e) {
                // A failed computation becomes that request's answer, so one bad version does not
                // end the pass for the collector.
                request->_fault = e.fault;
                request->_state = GUReq::Done;
            } catch (const Quillet::Exception& e) {
                QUILLET_LOG(Quillet::Service::GetDefaultLogger(), Level::Error,
                            "Unexpected exception thrown while processing updates: %1", e.what());
                request->_fault = new Fault::SystemError(e.what());
                request->_state = GUReq::Done;
            }
        }
        if (request->_state != GUReq::Done) {
            // The request was computed without finding updates, so its filters are dropped and it
            // waits for the next trigger.
            request->_state = GUReq::Waiting;
            request->_triggeredFilters.reset();
            ++it;
            continue;
        }
        if (verbose) QUILLET_LOG(CollectorLogger(), Level::Verbose, "GUReq complete: %1", request->ToString());
        it = _pendingReqs.erase(it);
        answers.push_back(request);
        // Recorded before equal requests are removed: those behind the completed one were not
        // computed in this pass and need another. If they all turn out equal, the extra trigger
        // finds an empty list and does nothing.
        followed = it != _pendingReqs.end();
        for (auto later = it; later != _pendingReqs.end();) {
            if (Equal(request.GetPtr(), later->GetPtr())) {
                Share(request.GetPtr(), later->GetPtr());
                if (verbose) {
                    QUILLET_LOG(CollectorLogger(), Level::Verbose, "Reusing result for GUReq: %1", (*later)->ToString());
                }
                answers.push_back(*later);
                later = _pendingReqs.erase(later);
            } else {
                ++later;
            }
        }
        break;
    }
    // Queued operations come before delivery, so requests queued during the pass can join the
    // answers, and the callbacks run with _readLocked off and the mutex released.
    ApplyQueuedOps(answers, followed);
    const size_t delivered = DeliverGUReqs(answers);
    QUILLET_LOG(CollectorLogger(), Level::Trivia, "ProcessGUReqs End: Session %1 (%2 filter updates, %3 GUReqs)",
                _sessionKey, delivered, answers.size());
}

// Computes one request and leaves it Done, or unfinished when it has to keep waiting. It runs
// inside a pass, without _mutex.
void PropertyCollectorImpl::ComputeGUReq(GUReq* request) {
    if (_verbose) QUILLET_LOG(CollectorLogger(), Level::Verbose, "Processing GUReq %1", request->ToString());
    // Still Waiting means that no filter fired since the last computation. A waiting request stays
    // as it is; a check or an expired wait ends with no result, meaning no change.
    if (request->_state == GUReq::Waiting) {
        if (request->_wait) return;
        ResetTruncation();
        request->_state = GUReq::Done;
        request->_result = nullptr;
        return;
    }
    std::vector<Ref<FilterImpl>> filters;
    // A new request has to look at all filters; a triggered one needs just those that fired since
    // it was last computed.
    if (request->_state == GUReq::New) {
        filters = _filters;
    } else if (request->_triggeredFilters) {
        for (auto& [filter, ref] : *request->_triggeredFilters) filters.push_back(ref);
    }
    // Makes the client's activation the current one, since the pass runs on a scheduler thread and
    // not inside the client's call.
    ActivationScope current(request->_activation.GetPtr(), Activation::GetCurrent());
    const ManagedMethod* method = request->_activation ? request->_activation->GetMethod() : nullptr;
    const int marker = Quillet::System::ThreadState::PushMarker(Quillet::FormatString(
        "PC -- %1 -- %2 -- %3", method ? method->GetName() : std::string(), _sessionKey, _userName));
    Quillet::ScopeGuard unmark([marker] { Quillet::System::ThreadState::PopMarker(marker); });
    TimedStep step("ComputeGUReq", _computeGUReqTime.GetPtr());
    bool truncatedAnswer = false;
    // Any exit other than a truncated answer, exceptions included, ends the current page sequence,
    // and its versions are refused from then on.
    Quillet::ScopeGuard guard([this, &truncatedAnswer] {
        if (!truncatedAnswer) ResetTruncation();
    });
    if (request->_truncatedVersion < 1) {
        // A base above the last version was not issued by this collector in its present state.
        if (request->_baseVersion > _lastVersionNum) ThrowInvalidVersion();
        ResetTruncation();
        _computeQueue.insert(_computeQueue.begin(), filters.begin(), filters.end());
        // The new version is taken before it is known whether anything changed. With the last
        // version at 7 it becomes 8; if no filter reports a change it goes back to 7 below,
        // otherwise the answer is labelled "8".
        ++_lastVersionNum;
    } else if (request->_truncatedVersion != _truncSeq || request->_baseVersion != _truncBase) {
        ThrowInvalidVersion();
    }
    request->_result = new Q::UpdateSet();
    request->_result->GetFilterSet();
    int32_t remaining = request->_maxUpdates;
    bool changed = false;
    while (!_computeQueue.empty()) {
        Ref<FilterImpl> filter = _computeQueue.front();
        changed |= filter->ComputeUpdate(request->_activation.GetPtr(), request->_baseVersion, _lastVersionNum,
                                         remaining, request->_result.GetPtr());
        // A filter with more to report stays at the front of the queue, where the request for the
        // next page resumes.
        if (filter->HasPendingUpdates()) break;
        _computeQueue.pop_front();
    }
    if (!_computeQueue.empty()) {
        request->_state = GUReq::Done;
        request->_result->truncated = 1;
        // The label keeps the client's base and counts the pages. A request at "7" that needs
        // three answers gets "7_1", then "7_2", and the last one carries the new full version,
        // "8".
        _truncBase = request->_baseVersion;
        ++_truncSeq;
        request->_result->version = std::to_string(_truncBase) + "_" + std::to_string(_truncSeq);
        truncatedAnswer = true;
    } else {
        if (!changed) --_lastVersionNum;
        request->_result->version = _lastVersionNum > 0 ? std::to_string(_lastVersionNum) : std::string();
        const bool hasUpdates = request->_result->GetFilterSet()->GetLength() > 0;
        if (request->_wait) {
            if (hasUpdates) {
                request->_state = GUReq::Done;
            } else {
                // The empty result is dropped and the state is left alone; ProcessGUReqs then puts
                // the request back to Waiting.
                request->_result = nullptr;
            }
        } else {
            request->_state = GUReq::Done;
            if (!hasUpdates) request->_result = nullptr;
        }
    }
    QUILLET_LOG(CollectorLogger(), Level::Trivia, "ComputeGUReq: %1", request->ToString());
}

// Ends a page sequence. The filter at the front is the one the compute loop may have stopped in,
// so its pending updates are aborted. A sequence of 0 matches no continuation, because
// ParseVersion refuses page numbers below 1.
void PropertyCollectorImpl::ResetTruncation() {
    if (!_computeQueue.empty()) {
        _computeQueue.front()->AbortPending();
        _computeQueue.pop_front();
    }
    _truncBase = -1;
    _truncSeq = 0;
}

// Ends the pass and replays what was queued during it, in order. Requests that get finished here
// join the answers, and filter teardown is collected to run after the mutex is released.
void PropertyCollectorImpl::ApplyQueuedOps(std::vector<Ref<GUReq>>& answers, bool trigger) {
    std::vector<std::pair<Ref<FilterImpl>, Ref<Activation>>> teardown;
    {
        std::lock_guard<std::mutex> lock(*_mutex);
        _readLocked = false;
        // Queued requests may take over the pass's answer while the set of filters is still the
        // one it was computed from; a filter created or destroyed earlier in the queue ends that.
        // Being true also guarantees that answers.front() exists and is the request the pass
        // completed.
        bool sharing = !answers.empty();
        for (QueuedOp& op : _queuedOps) {
            // Each operation runs under the activation that queued it.
            ActivationScope current(op.activation.GetPtr(), Activation::GetCurrent());
            bool stop = false;
            switch (op.kind) {
                case QueuedOp::CreateFilter:
                    _filters.push_back(op.filter);
                    _triggeredFilters->emplace(op.filter.GetPtr(), op.filter);
                    sharing = false;
                    trigger = true;
                    break;
                case QueuedOp::DestroyFilter:
                    RemoveFilter(op.filter.GetPtr());
                    teardown.emplace_back(op.filter, op.activation);
                    sharing = false;
                    break;
                case QueuedOp::AddRequest:
                    if (sharing && Equal(answers.front().GetPtr(), op.request.GetPtr())) {
                        Share(answers.front().GetPtr(), op.request.GetPtr());
                        answers.push_back(op.request);
                    } else {
                        _pendingReqs.push_back(op.request);
                        trigger = true;
                    }
                    break;
                case QueuedOp::CancelWaits:
                    // Because of the replay order, this cancels requests queued before it and
                    // leaves later ones pending.
                    CancelGUReqs(answers);
                    break;
                case QueuedOp::RequestTimeout:
                    // The same test as in OnGUReqTimeout: the request may have been answered by
                    // the pass while its timeout was in the queue.
                    if (op.request->_timer && op.request->_state != GUReq::Done) {
                        op.request->_timer = nullptr;
                        op.request->_wait = false;
                        trigger = true;
                    }
                    break;
                case QueuedOp::DestroyCollector: {
                    std::vector<Ref<FilterImpl>> filters;
                    TeardownLocked(answers, filters);
                    for (auto& filter : filters) teardown.emplace_back(filter, op.activation);
                    sharing = false;
                    // Teardown has emptied the filters and the pending requests, so there is
                    // nothing to start another pass for.
                    trigger = false;
                    stop = true;
                    break;
                }
                default:
                    break;
            }
            if (stop) break;
        }
        _queuedOps.clear();
        // The second condition covers filters that fired during the pass, when
        // TriggerProcessGUReqs held back.
        if (trigger || !_triggeredFilters->empty()) {
            QUILLET_LOG(CollectorLogger(), Level::Trivia, "ApplyQueuedOps (TriggerProcessGUReqs): Session %1",
                        _sessionKey);
            TriggerProcessGUReqs();
        }
    }
    for (auto& [filter, activation] : teardown) {
        ActivationScope current(activation.GetPtr(), Activation::GetCurrent());
        filter->Teardown();
    }
}

// Sends the answers and returns the number of filter updates in them, for the log. The callers
// release _mutex first, because the callbacks run code outside the collector.
size_t PropertyCollectorImpl::DeliverGUReqs(std::vector<Ref<GUReq>>& answers) {
    size_t count = 0;
    for (auto& request : answers) {
        Quillet::Service::LogContextScope opId("opID", request->_opId);
        if (request->_timer) {
            request->_timer->Cancel();
            request->_timer = nullptr;
        }
        // Moving the callback out means that a request is answered once, and drops the references
        // it holds when this iteration ends.
        GUReq::Callback callback = std::move(request->_callback);
        request->_callback = nullptr;
        if (!callback) continue;
        try {
            if (request->_result) count += request->_result->GetFilterSet()->GetLength();
            callback(request->_fault.GetPtr(), request->_result.GetPtr());
        } catch (const Quillet::Exception& e) {
            QUILLET_LOG(Quillet::Service::GetDefaultLogger(), Level::Warning,
                        "PropertyCollectorImpl::ProcessGUReqs: Unhandled exception delivering updates: %1", e.what());
        }
    }
    return count;
}

// Moves the pending requests to the answers with a RequestCanceled fault. The caller must hold
// _mutex with no pass running, and has to call DeliverGUReqs after releasing it.
void PropertyCollectorImpl::CancelGUReqs(std::vector<Ref<GUReq>>& answers) {
    for (auto it = _pendingReqs.begin(); it != _pendingReqs.end();) {
        Ref<GUReq> request = *it;
        if (request->_state == GUReq::Done) {
            ++it;
            continue;
        }
        request->_fault = new Fault::RequestCanceled();
        if (request->_timer) {
            request->_timer->Cancel();
            request->_timer = nullptr;
        }
        request->_state = GUReq::Done;
        answers.push_back(request);
        it = _pendingReqs.erase(it);
    }
}

void PropertyCollectorImpl::CancelWaitForUpdates() {
    std::vector<Ref<GUReq>> answers;
    {
        std::lock_guard<std::mutex> lock(*_mutex);
        // During a pass the pending list belongs to it, so the cancellation is queued and takes
        // effect when the pass ends.
        if (_readLocked) {
            _queuedOps.push_back({QueuedOp::CancelWaits, nullptr, nullptr, Activation::GetCurrent()});
            return;
        }
        CancelGUReqs(answers);
    }
    DeliverGUReqs(answers);
}

}  // namespace Ostik::PropertyCollectorInt
