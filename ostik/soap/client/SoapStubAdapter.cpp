/*
 * Runs SOAP calls over one user agent, blocking or asynchronous, and watches the service with a
 * keep-alive request of its own. A call is built, sent and entered in the InvocationSet under the
 * adapter lock; its completion removes it again and counts as activity, which decides whether the
 * next ping is sent. A failed or late ping, or an answer from another service instance, swaps the
 * whole set for a new one and cancels the old calls after the lock is released. Reset does the
 * same for good: it drops the user agent, and later calls throw.
 */
#include "ostik/soap/client/SoapStubAdapter.h"

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <memory>
#include <unordered_map>
#include <vector>

#include "ostik/soap/Deserializer.h"
#include "ostik/soap/client/RequestSigner.h"
#include "ostik/soap/client/SoapClientRequest.h"
#include "ostik/typeSystem/Field.h"
#include "ostik/typeSystem/MoRef.h"
#include "ostik/typeSystem/Values.h"
#include "ostik/typeSystem/versions/Version.h"
#include "quillet/http/ConnectionScheduler.h"
#include "quillet/http/ConnectionSpec.h"
#include "quillet/http/HttpConnectionPool.h"
#include "quillet/http/Request.h"
#include "quillet/main/config/Config.h"
#include "quillet/main/service/App.h"
#include "quillet/main/xml/Node.h"
#include "quillet/main/xml/XMLParser.h"
#include "quillet/system/Format.h"
#include "quillet/system/Mutex.h"
#include "quillet/system/ScheduledItem.h"
#include "quillet/system/SystemFactory.h"
#include "quillet/system/ThreadPool.h"
#include "quillet/system/Trazo.h"
#include "quillet/system/WeakLink.h"

namespace Ostik::Soap {
namespace {

using Quillet::Exception;
using Quillet::Ref;
using Quillet::Http::ClientResponse;
using Quillet::Http::PendingRequestItem;
using Quillet::Service::Logger;
using Quillet::System::Locker;
using Quillet::System::ScheduledItem;
using namespace Quillet::Service::Level;

constexpr int64_t kMicros = 1000000;
// 900 * 1000000 is 900000000 microseconds, a quarter of an hour.
constexpr int64_t kPingPoolIdleUs = 900 * kMicros;

// A null logger is accepted. The level check saves the formatting but not the arguments, which the
// caller has already evaluated.
template <class... A>
void LogAt(Logger* logger, int32_t level, std::string_view format, const A&... args) {
    if (logger && logger->IsEnabled(level)) Quillet::Service::Log(logger, level, format, args...);
}

// The static initialiser runs once even when several threads arrive together, and the logger then
// serves the whole process.
Logger* OstikLogger() {
    static Logger* const logger = [] {
        Logger* made = nullptr;
        Quillet::Service::MakeModuleLogger(made, "OSTIK");
        return made;
    }();
    return logger;
}

// Where an adapter's own work and timers run: on its connection's scheduler
// when the spec names one, else on the process pool. It holds the spec,
// which keeps the scheduler.
class Runner {
  public:
    // The scheduler is read through _spec, so _spec must stay declared before it: members are
    // initialised in order of declaration.
    explicit Runner(Quillet::Http::UserAgent* agent)
        : _spec(agent->GetConnectionSpec()), _scheduler(_spec->GetScheduler()) {}

    void Enqueue(std::function<void()> work) const {
        if (_scheduler) return _scheduler->Post(std::move(work));
        Quillet::System::GetThreadPool()->Enqueue(std::move(work));
    }
    void ScheduleTimer(std::function<void(ScheduledItem*)> work, int64_t delayUs,
                       Ref<ScheduledItem>& out) const {
        if (_scheduler) return _scheduler->ScheduleTimer(std::move(work), delayUs, out);
        Quillet::System::GetThreadPool()->ScheduleTimer(std::move(work), delayUs, out);
    }

  private:
    const Ref<Quillet::Http::ConnectionSpec> _spec;
    Quillet::Http::ConnectionScheduler* const _scheduler;
};

// Callbacks receive borrowed errors; the copy lets the work go on later on another thread. Null
// stays null, which means success.
std::unique_ptr<Exception> CloneOf(const Exception* error) {
    return std::unique_ptr<Exception>(error ? error->Clone() : nullptr);
}

// Stands in for a keep-alive request that could not be started.
class TerminatableItem final : public PendingRequestItem,
                               public Quillet::System::ScheduledItemMixin,
                               public Quillet::ObjectImpl {
  public:
    // What counts for the keep-alive is the object's address: kept as serviceStateRequest, it lets
    // ServiceStateFailed recognise the attempt as the current one.
    TerminatableItem(std::function<bool()> cancel, std::function<bool(Exception*)> terminate)
        : _cancel(std::move(cancel)), _terminate(std::move(terminate)) {}
    bool Cancel() override { return _cancel(); }
    bool Cancel(Exception* error) override { return _terminate(error); }

  private:
    std::function<bool()> _cancel;
    std::function<bool(Exception*)> _terminate;
};

// The keep-alive sends the session's cookies but keeps none it receives.
class CookieStoreReadOnlyProxy final : public Quillet::Http::CookieStore,
                                       public Quillet::ObjectImpl {
  public:
    explicit CookieStoreReadOnlyProxy(Quillet::Http::CookieStore* store) : _store(store) {}
    // Swallows the cookie, so an answer to a ping cannot alter the session that the calls use.
    void Add(Quillet::Http::Cookie*) override {}
    bool Find(const std::string& name, Ref<Quillet::Http::Cookie>& out) override {
        return _store->Find(name, out);
    }
    void GetAll(Quillet::Http::CookieList& out) override { _store->GetAll(out); }
    std::string FormatCookieHeader() override { return _store->FormatCookieHeader(); }

  private:
    Ref<Quillet::Http::CookieStore> _store;
};

// Holding the item keeps its address from being reused while it serves as the table key. The
// method is a plain pointer and must outlive the call.
struct Invocation {
    Ref<PendingRequestItem> item;
    const ManagedMethod* method;
    Ref<MoRef> moRef;
    uint64_t order = 0;  // of registration
};

// Outstanding calls and the keep-alive's request and timers; swapped out
// whole by a connection reset and destroyed outside the adapter lock.
class InvocationSet {
  public:
    explicit InvocationSet(Logger* logger) : logger(logger) {}
    // Calls still present are cancelled without a reason. After an explicit TerminateAll there is
    // nothing left to do here.
    ~InvocationSet() { TerminateAll(nullptr); }

    // In the order the calls were made, not the table's (the items'
    // addresses): whatever their cancellations hand over comes in the same
    // order in every process.
    void TerminateAll(Exception* reason) {
        // Pointers into the table stay valid while nothing is inserted or erased. That holds
        // because a set is terminated after leaving the adapter: a completion set off by Cancel
        // erases from the adapter's current table, not from this one.
        std::vector<Invocation*> ordered;
        ordered.reserve(table.size());
        for (auto& entry : table) ordered.push_back(&entry.second);
        std::sort(ordered.begin(), ordered.end(),
                  [](const Invocation* a, const Invocation* b) { return a->order < b->order; });
        for (Invocation* invocation : ordered) {
            Invocation& record = *invocation;
            LogAt(logger.GetPtr(), Warning,
                  "Terminating invocation; %1, moref: %2, method: %3", record.item->ToString(),
                  record.moRef ? record.moRef->ToString() : std::string(),
                  record.method->GetName());
            record.item->Cancel(reason);
        }
        table.clear();
        if (serviceStateRequest) {
            // Moved out first, so the member is already empty if the cancellation leads back to
            // this set.
            Ref<PendingRequestItem> request = std::move(serviceStateRequest);
            request->Cancel(reason);
        }
        for (Ref<ScheduledItem>* timer : {&pingTimeoutTimer, &pingTimer}) {
            if (*timer) (*timer)->Cancel();
            *timer = nullptr;
        }
    }

    // Keyed by the pending request's address, which is what a completion has in hand.
    std::unordered_map<PendingRequestItem*, Invocation> table;
    // Source of Invocation::order: the first call gets 0, the next 1.
    uint64_t registered = 0;
    // Non-null while a ping is under way. Its address also tells a current answer from one that
    // belongs to a set already replaced.
    Ref<PendingRequestItem> serviceStateRequest;
    Ref<ScheduledItem> pingTimeoutTimer;
    Ref<ScheduledItem> pingTimer;
    Ref<Logger> logger;
};

// Returns microseconds, or -1 for no limit. With a default of 30, a setting of 5 gives 5000000, -1
// gives -1, 0 gives 30000000 silently, and -7 gives 30000000 with a log entry. Without a
// configuration root the default stands.
int64_t ReadTimeout(Quillet::Service::Config::View* root, const char* key, const char* name,
                    int64_t defaultSeconds) {
    int64_t seconds = defaultSeconds;
    if (root) root->GetInt64(std::string("ostik/soapStubAdapter/") + key, seconds);
    if (seconds > 0) return seconds * kMicros;
    if (seconds == -1) return -1;
    // 0 would end every wait at once; it stands for the default as below -1.
    if (seconds < -1) {
        LogAt(OstikLogger(), Error, "%1 out of range: %2, ignoring and using default:%3", name,
              seconds, defaultSeconds);
    }
    return defaultSeconds * kMicros;
}

// Numbers the adapters in their logger names: the first is ostik.soapStub[0].
std::atomic<int32_t> g_adapterCounter{0};

class SoapStubAdapterImpl;

// One asynchronous call: sent at once, completed on a pool thread.
class SoapScheduledItemImpl final : public Quillet::System::ScheduledItemMixin,
                                    public Quillet::System::LockableObjectImpl {
  public:
    // Carries a completion to the pool thread and keeps item, response and request alive until
    // then. It travels in a shared_ptr because std::function needs a copyable closure and the
    // unique_ptr inside cannot be copied.
    struct RequestCompleteParams {
        Ref<SoapScheduledItemImpl> item;
        std::unique_ptr<Exception> error;
        Ref<ClientResponse> response;
        Ref<PendingRequestItem> pending;
    };

    // Version, server GUID and user agent are fixed when the call is made, so a later SetVersion
    // or Reset on the adapter does not change how the answer is read.
    SoapScheduledItemImpl(MoRef* moRef, const ManagedMethod* method, StubCallback callback,
                          ServiceUserAgent* userAgent, const Version* version,
                          Ref<Quillet::WeakLink> adapter, RpcSpan span, Logger* logger,
                          std::string serverGuid, bool taskForm)
        : _moRef(moRef),
          _method(method),
          _callback(std::move(callback)),
          _userAgent(userAgent),
          _version(version),
          _adapter(std::move(adapter)),
          _span(std::move(span)),
          _logger(logger),
          _serverGuid(std::move(serverGuid)),
          _taskForm(taskForm) {}

    bool Cancel() override;
    void SendRequest(const std::string& path, const std::vector<Ref<Any>>& args,
                     RequestContext* context, const std::string& endpointText);

  private:
    static void RequestCompletedCb(Ref<SoapScheduledItemImpl> item, Exception* error,
                                   ClientResponse* response, PendingRequestItem* pending);
    static void ProcessCompletion(const std::shared_ptr<RequestCompleteParams>& params);

    Ref<MoRef> _moRef;
    const ManagedMethod* _method;
    // Moved out by ProcessCompletion, so it runs at most once.
    StubCallback _callback;
    Ref<ServiceUserAgent> _userAgent;
    const Version* _version;
    // Set once the request is sent and cleared on completion, both under this item's lock; Cancel
    // reads it.
    Ref<PendingRequestItem> _pendingRequest;
    // A weak link: an outstanding call does not keep its adapter alive, and completion copes with
    // the adapter being gone.
    Ref<Quillet::WeakLink> _adapter;
    RpcSpan _span;
    Ref<Logger> _logger;
    std::string _serverGuid;
    bool _taskForm;
};

class SoapStubAdapterImpl final
    : public SoapStubAdapter,
      public Quillet::WeakLinkableImpl<Quillet::System::LockableObjectImpl> {
  public:
    // The endpoint text is taken once, so ToString and GetEndpointText still answer after Reset
    // has dropped the user agent. An interval of -1 starts the adapter with its keep-alive off.
    SoapStubAdapterImpl(const SoapStubAdapterTimeouts& timeouts, ServiceUserAgent* userAgent,
                        Logger* parent)
        : _pingInterval(timeouts.pingInterval),
          _pingTimeout(timeouts.pingTimeout),
          _blockingTimeout(timeouts.blockingTimeout),
          _endpointText(userAgent->ToString()),
          _signer(new RequestSigner()),
          _userAgent(userAgent),
          _runner(userAgent),
          _pingState(timeouts.pingInterval == -1 ? 2 : 0) {
        Quillet::Service::CreateLogger(
            _logger, parent ? parent : Quillet::Service::GetDefaultLogger(),
            Quillet::FormatString("ostik.soapStub[%1]", g_adapterCounter.fetch_add(1)));
        // Made in the body, not the initialiser list, because it needs the logger created just
        // above.
        _invocations = std::make_unique<InvocationSet>(_logger.GetPtr());
    }

    std::string ToString() const override { return _endpointText; }

    void InvokeMethod(MoRef* reference, const Version* version, const ManagedMethod& method,
                      std::vector<Ref<Any>>& arguments, Ref<Any>& result) override {
        // The null context means no extra headers and no token; the version given here takes
        // precedence over the adapter's own.
        InvokeCommon(reference, &method, arguments, nullptr, true, version, result);
    }
    void InvokeBlockingForm(MoRef* reference, const ManagedMethod& method,
                            std::vector<Ref<Any>>& arguments, RequestContext* context,
                            Ref<Any>& result) override {
        // The null version makes InvokeCommon use the adapter's version.
        InvokeCommon(reference, &method, arguments, context, false, nullptr, result);
    }
    void InvokeMethod(MoRef* reference, const ManagedMethod& method,
                      std::vector<Ref<Any>>& arguments, RequestContext* context,
                      Ref<Any>& result) override {
        InvokeCommon(reference, &method, arguments, context, true, nullptr, result);
    }
    void InvokeBlockingFormAsync(MoRef* reference, const ManagedMethod& method,
                                 std::vector<Ref<Any>>& arguments, RequestContext* context,
                                 StubCallback callback, Ref<ScheduledItem>& item) override {
        InvokeAsyncCommon(reference, &method, arguments, context, std::move(callback), false,
                          item);
    }
    void InvokeMethodAsync(MoRef* reference, const ManagedMethod& method,
                           std::vector<Ref<Any>>& arguments, RequestContext* context,
                           StubCallback callback, Ref<ScheduledItem>& item) override {
        InvokeAsyncCommon(reference, &method, arguments, context, std::move(callback), true,
                          item);
    }
    void Reset(Exception* reason) override;
    void Reset() override { Reset(nullptr); }
    void GetBindingInfo(const std::type_info& kind,
                        Ref<Quillet::System::BindingInfo>& first,
                        Ref<Quillet::System::BindingInfo>& second) override {
        Locker guard(*this);
        // After Reset there is no agent, and both outputs are left as the caller passed them.
        if (_userAgent) _userAgent->GetLastBindingInfo(kind, first, second);
    }
    std::string GetEndpointText() const override { return _endpointText; }
    std::string GetPath() const override {
        Locker guard(const_cast<SoapStubAdapterImpl&>(*this));
        return _userAgent ? _userAgent->GetPath() : std::string();
    }
    void GetUserAgent(Ref<ServiceUserAgent>& out) override {
        Locker guard(*this);
        out = _userAgent;
    }
    const Version* GetVersion() const override {
        Locker guard(const_cast<SoapStubAdapterImpl&>(*this));
        return _version;
    }

    void SetVersion(const Version* version);
    void InvokeCommon(MoRef* moRef, const ManagedMethod* method,
                      const std::vector<Ref<Any>>& args, RequestContext* context,
                      bool taskForm, const Version* version, Ref<Any>& result);
    void InvokeAsyncCommon(MoRef* moRef, const ManagedMethod* method,
                           const std::vector<Ref<Any>>& args, RequestContext* context,
                           StubCallback callback, bool taskForm, Ref<ScheduledItem>& item);

    // Adapter lock held.
    void RegisterInvocation(PendingRequestItem* item, const ManagedMethod* method,
                            MoRef* moRef);
    // Takes the adapter lock itself, unlike RegisterInvocation, so it may be called from a
    // completion thread.
    void InvocationDone(PendingRequestItem* item);
    // Completion function of a request sent with the adapter lock held: a
    // completion that comes at once waits for the lock on a pool thread.
    Quillet::Http::UserAgentCallback DoneCallback();

  private:
    // Thrown where the user agent is found missing, which is the state Reset leaves behind.
    [[noreturn]] void ThrowInvalidState(opentracing::Span* span) {
        Quillet::InvalidStateException error;
        RecordError(span, error);
        throw error;
    }
    void SchedulePing();
    void PingTimerFired(ScheduledItem* timer);
    void StartServiceStateRequest();
    void ServiceStateDone(Exception* error, ClientResponse* response,
                          PendingRequestItem* item);
    void ServiceStateFailed(Exception* error, PendingRequestItem* item);
    void ServiceStateBadResponse(uint32_t status, PendingRequestItem* item);
    void ServiceStateTimedOut(ScheduledItem* timer);
    // Needs the adapter lock. On return the argument holds the old set, which the caller must let
    // go of after unlocking, since its destructor cancels calls and may run their completions.
    void ResetConnections(std::unique_ptr<InvocationSet>& fresh);
    std::string PingText() const {
        return _pingUserAgent ? _pingUserAgent->ToString() : std::string("null");
    }
    // Both "/sdk" and "/sdk/" give "/sdk/service". It needs a user agent: Reset also empties the
    // set and turns the keep-alive off, so no ping path gets here afterwards.
    std::string ServicePath() const {
        const std::string& path = _userAgent->GetPath();
        return path + (!path.empty() && path.back() == '/' ? "service" : "/service");
    }

    // Microseconds, like the next two; -1 turns the keep-alive off.
    int64_t _pingInterval;
    // With -1 no timeout timer is started, and a ping may stay unanswered as long as the
    // connection allows.
    int64_t _pingTimeout;
    int64_t _blockingTimeout;
    std::string _endpointText;
    Ref<RequestSigner> _signer;
    Ref<Logger> _logger;
    const Version* _version = nullptr;
    // Null after Reset. Calls check it under the lock and throw when it is gone.
    Ref<ServiceUserAgent> _userAgent;
    // Holds the connection spec itself, so queued work still finds its scheduler after Reset has
    // dropped the user agent.
    const Runner _runner;
    std::unique_ptr<InvocationSet> _invocations;
    // Taken from the first good ping answer and compared with each later one.
    std::string _instanceId;
    Ref<Quillet::Http::UserAgent> _pingUserAgent;
    // 0: no good answer yet; 1: the instance is known and pings go on; 2: keep-alive off, by
    // setting, by a refused first ping or by Reset.
    uint32_t _pingState;
    // True while no ping cycle is running. The first call then starts the ping timer, and a second
    // call before it fires sends the ping at once.
    bool _idle = true;
    // Set when a call finishes, cleared when a ping starts. It lets a call that began and ended
    // between two pings count, although the table is empty when the timer fires.
    bool _activity = false;
};

void SoapStubAdapterImpl::SetVersion(const Version* version) {
    if (!version) {
        // Thrown before the lock and the assignment, so the old version stays in force.
        throw Quillet::InvalidArgumentException("No version for PRAVL calls to " +
                                                _endpointText);
    }
    {
        Locker guard(*this);
        _version = version;
    }
    LogAt(_logger.GetPtr(), Verbose, "Using PRAVL version; %1(%2), %3",
          "urn:" + GetNamespaceKey(*version) + "/" + version->GetWireId(), version->GetName(),
          _endpointText);
}

Quillet::Http::UserAgentCallback SoapStubAdapterImpl::DoneCallback() {
    // The reference in the closure keeps the adapter alive until the request has completed.
    Ref<SoapStubAdapterImpl> self(this);
    return [self](Exception*, ClientResponse*, PendingRequestItem* item) {
        Ref<PendingRequestItem> held(item);
        // Handled on the spot, the erase would come before RegisterInvocation adds the entry, and
        // the finished call would stay in the table and keep the pings going.
        if (self->IsLockedByCurrentThread()) {
            self->_runner.Enqueue([self, held] { self->InvocationDone(held.GetPtr()); });
        } else {
            self->InvocationDone(held.GetPtr());
        }
    };
}

// The lock is taken twice and released in between, so that serializing the arguments and waiting
// for the answer do not hold up other calls. The completion callback does only the bookkeeping;
// the response itself is collected by this thread.
void SoapStubAdapterImpl::InvokeCommon(MoRef* moRef, const ManagedMethod* method,
                                       const std::vector<Ref<Any>>& args,
                                       RequestContext* context, bool taskForm,
                                       const Version* version, Ref<Any>& result) {
    RpcSpan span = StartRpcSpan(moRef, method, _endpointText);
    opentracing::Span* previous = Trazo::SwapCurrentSpan(span.get());
    // Puts the caller's span back on each way out, exceptions included. With no span of its own
    // the call restores nothing.
    struct Restore {
        opentracing::Span* previous;
        bool swapped;
        ~Restore() {
            if (swapped) Trazo::SetCurrentSpan(previous);
        }
    } restore{previous, span != nullptr};

    std::string path;
    {
        Locker guard(*this);
        if (!_userAgent) ThrowInvalidState(span.get());
        path = _userAgent->GetPath();
        // Read under the lock together with the path; a SetVersion during the call does not affect
        // it.
        if (!version) version = _version;
    }
    Ref<Quillet::Http::ClientRequest> request =
        BuildRequest(path, moRef, method, args, version, context, taskForm, _signer.GetPtr(),
                     _endpointText, span.get(), _logger.GetPtr());
    Ref<PendingRequestItem> pending;
    Ref<ServiceUserAgent> agent;
    {
        Locker guard(*this);
        // Asked again because Reset may have come while the request was being built.
        if (!_userAgent) ThrowInvalidState(span.get());
        _userAgent->AsyncSendRequest(request.GetPtr(), DoneCallback(), pending);
        // Sending and registering share one lock, so a completion on another thread waits and then
        // finds the entry it has to erase.
        RegisterInvocation(pending.GetPtr(), method, moRef);
        // Reset may drop the member during the wait; this reference keeps the agent alive until
        // the response is in.
        agent = _userAgent;
    }
    Ref<ClientResponse> response;
    try {
        agent->WaitForResponse(pending.GetPtr(), _blockingTimeout, response);
    } catch (const Exception& e) {
        RecordError(span.get(), e);
        throw;
    }
    // Assigned only when HandleResponse returns, so a failed call leaves the caller's result as it
    // was.
    result = HandleResponse(response.GetPtr(), method, version, GetServerGuid(),
                            pending->ToString(), taskForm, span.get(), _logger.GetPtr());
}

void SoapStubAdapterImpl::InvokeAsyncCommon(MoRef* moRef, const ManagedMethod* method,
                                            const std::vector<Ref<Any>>& args,
                                            RequestContext* context, StubCallback callback,
                                            bool taskForm, Ref<ScheduledItem>& item) {
    RpcSpan span = StartRpcSpan(moRef, method, _endpointText);
    // Held through building and sending, because SendRequest calls RegisterInvocation, which
    // relies on the caller's lock.
    Locker guard(*this);
    if (!_userAgent) ThrowInvalidState(span.get());
    Ref<Quillet::WeakLink> link;
    GetWeakLink(link);
    Ref<SoapScheduledItemImpl> call(new SoapScheduledItemImpl(
        moRef, method, std::move(callback), _userAgent.GetPtr(), _version, link, span,
        _logger.GetPtr(), GetServerGuid(), taskForm));
    // A request that cannot be built does not throw from here; the error reaches the callback from
    // a pool thread.
    call->SendRequest(_userAgent->GetPath(), args, context, _endpointText);
    // Set while the lock is still held. InvocationDone takes the same lock ahead of a sent call's
    // callback.
    item = call.GetPtr();
}

void SoapStubAdapterImpl::RegisterInvocation(PendingRequestItem* item,
                                             const ManagedMethod* method, MoRef* moRef) {
    // The counter is read and advanced under the lock, so order follows the sequence of
    // registrations.
    _invocations->table.emplace(item, Invocation{Ref<PendingRequestItem>(item), method,
                                                 Ref<MoRef>(moRef),
                                                 _invocations->registered++});
    // Nothing to start while the keep-alive is off or a ping is already out; its answer will
    // schedule the next one.
    if (_pingState == 2 || _invocations->serviceStateRequest) return;
    // The keep-alive never becomes a child of the caller's span.
    opentracing::Span* suspended = Trazo::TakeCurrentSpan();
    // Calls have resumed after a pause and a timer is waiting: the service is probed now, not
    // after the rest of the interval.
    if (_idle && _invocations->pingTimer) {
        _invocations->pingTimer->Cancel();
        _invocations->pingTimer = nullptr;
        _idle = false;
        StartServiceStateRequest();
    } else if (!_invocations->pingTimer) {
        // First call after creation, a pause or a reset: the ping comes one interval later, 30
        // seconds by default.
        SchedulePing();
    }
    Trazo::SetCurrentSpan(suspended);
}

void SoapStubAdapterImpl::InvocationDone(PendingRequestItem* item) {
    Locker guard(*this);
    // After a reset the item is no longer in the current table and the erase finds nothing, which
    // is harmless.
    _invocations->table.erase(item);
    if (_pingState != 2) _activity = true;
}

void SoapStubAdapterImpl::SchedulePing() {
    Ref<SoapStubAdapterImpl> self(this);
    // The closure holds the adapter until the timer has fired or is dropped. The stored timer is
    // compared in PingTimerFired, so it must be the one in the current set.
    _runner.ScheduleTimer([self](ScheduledItem* timer) { self->PingTimerFired(timer); },
                          _pingInterval, _invocations->pingTimer);
}

// Either sends a ping or lets the keep-alive rest. No timer is set here: after a ping
// ServiceStateDone sets the next one, and after a pause the next call does.
void SoapStubAdapterImpl::PingTimerFired(ScheduledItem* timer) {
    Ref<Quillet::Http::UserAgent> closing;
    {
        Locker guard(*this);
        // A timer that was cancelled or swapped out can still fire; it no longer matches and must
        // not start a second cycle.
        if (!timer || timer != _invocations->pingTimer.GetPtr()) return;
        _invocations->pingTimer = nullptr;
        _idle = false;
        // An outstanding call or one finished since the last ping means the service is in use.
        if (!_invocations->table.empty() || _activity) {
            _activity = false;
            StartServiceStateRequest();
            return;
        }
        _idle = true;
        closing = _pingUserAgent;
    }
    // Done after unlocking, with a reference of its own, so the adapter lock is not held during
    // connection work.
    if (closing) closing->CloseIdleConnections();
}

// Runs with the adapter lock held. A failure to start is not thrown to the call that triggered it
// but goes through ServiceStateDone like a failed answer.
void SoapStubAdapterImpl::StartServiceStateRequest() {
    const std::string path = ServicePath();
    try {
        // Made on the first ping and reused. It has a connection pool of its own, so closing idle
        // ping connections leaves those of the calls alone, while sharing their connection spec.
        if (!_pingUserAgent) {
            Ref<Quillet::Http::HttpConnectionPool> pool;
            Quillet::Http::CreateHttpConnectionPool(1, kPingPoolIdleUs, 1, pool);
            Ref<Quillet::Http::CookieStore> cookies(
                new CookieStoreReadOnlyProxy(_userAgent->GetCookieStore()));
            Quillet::Http::CreateUserAgent(_userAgent->GetConnectionSpec(), cookies.GetPtr(),
                                           pool.GetPtr(), _pingUserAgent);
        }
        Ref<Quillet::Http::ClientRequest> request;
        Quillet::Http::CreateClientRequest(
            static_cast<uint32_t>(Quillet::Http::Method::Get), path, request);
        // From here on just the calls that finish after this ping count as activity for the next
        // one.
        _activity = false;
        Ref<SoapStubAdapterImpl> self(this);
        _pingUserAgent->AsyncSendRequest(
            request.GetPtr(),
            [self](Exception* error, ClientResponse* response, PendingRequestItem* item) {
                // The body is read on a pool thread, never under the HTTP layer.
                std::shared_ptr<Exception> held(error ? error->Clone() : nullptr);
                Ref<ClientResponse> answer(response);
                Ref<PendingRequestItem> pending(item);
                // ServiceStateDone takes the adapter lock, which is held while the request is
                // being sent, so a completion that comes at once must not run it in place.
                self->_runner.Enqueue([self, held, answer, pending] {
                    self->ServiceStateDone(held.get(), answer.GetPtr(), pending.GetPtr());
                });
            },
            _invocations->serviceStateRequest);
        if (_pingTimeout != -1) {
            _runner.ScheduleTimer(
                [self](ScheduledItem* timer) { self->ServiceStateTimedOut(timer); },
                _pingTimeout, _invocations->pingTimeoutTimer);
        }
    } catch (const Exception& e) {
        LogAt(_logger.GetPtr(), Error, "Failed to start service state request; %1, %2, %3",
              path, PingText(), e.what());
        Ref<PendingRequestItem> placeholder(new TerminatableItem(
            [] { return false; }, [](Exception*) { return false; }));
        // Without this entry ServiceStateFailed would find no matching request and return, and the
        // keep-alive would stop without a reset.
        _invocations->serviceStateRequest = placeholder;
        Ref<SoapStubAdapterImpl> self(this);
        std::shared_ptr<Exception> held(e.Clone());
        _runner.Enqueue([self, held, placeholder] {
            self->ServiceStateDone(held.get(), nullptr, placeholder.GetPtr());
        });
    }
}

// Returns the text of instanceId below a service root, or an empty string if root, element or text
// is missing; the caller treats empty as a failed ping. Parser exceptions go to the caller.
std::string ReadInstanceId(ClientResponse* response) {
    Ref<Quillet::Xml::XMLParserPool> pool;
    GetXmlParserPool(pool);
    Ref<Quillet::Xml::XMLParserPool::ParserLease> lease;
    pool->GetParser(lease);
    Ref<Quillet::Xml::Document> document;
    lease->parser->Parse(response, document);
    Quillet::Xml::ElementNode* root = document ? document->GetRootElement() : nullptr;
    if (!root || root->GetName() != "service") return {};
    Quillet::Xml::ElementNode* id = root->FindChildElement("instanceId");
    if (!id) return {};
    for (Quillet::Xml::Node* n = id->GetFirstChild(); n; n = n->GetNextSibling()) {
        // The first text node decides; comments before it are skipped and later text is ignored.
        if (auto* text = dynamic_cast<Quillet::Xml::TextNode*>(n)) return text->GetText();
    }
    return {};
}

// Sorts a ping's outcome: an error, an unreadable body or an empty id goes to ServiceStateFailed,
// a status other than 200 to ServiceStateBadResponse. The body is read before the lock is taken,
// so a slow answer does not block calls.
void SoapStubAdapterImpl::ServiceStateDone(Exception* error, ClientResponse* response,
                                           PendingRequestItem* item) {
    // With an error there may be no response at all, so this must come before the status is read.
    if (error) return ServiceStateFailed(error, item);
    uint32_t status = 0;
    std::string reason;
    response->GetStatusLine(status, reason);
    if (status != 200) return ServiceStateBadResponse(status, item);
    std::string instanceId;
    try {
        instanceId = ReadInstanceId(response);
    } catch (const Exception& e) {
        return ServiceStateFailed(const_cast<Exception*>(&e), item);
    }
    response->Close();
    if (instanceId.empty()) {
        Exception empty("empty instanceId in service state document");
        return ServiceStateFailed(&empty, item);
    }
    // Declared ahead of the lock so that it is destroyed after it: when a reset swaps the old set
    // in here, its calls are cancelled with the lock already released.
    auto fresh = std::make_unique<InvocationSet>(_logger.GetPtr());
    Locker guard(*this);
    // Late answer: the ping timed out or the adapter was reset meanwhile, and the current set
    // knows nothing of it.
    if (item != _invocations->serviceStateRequest.GetPtr()) return;
    _invocations->serviceStateRequest = nullptr;
    if (_invocations->pingTimeoutTimer) _invocations->pingTimeoutTimer->Cancel();
    _invocations->pingTimeoutTimer = nullptr;
    if (_pingState == 0) {
        _instanceId = instanceId;
        _pingState = 1;
    } else if (_pingState == 1 && instanceId != _instanceId) {
        // A new instance has lost the sessions and calls of the old one.
        LogAt(_logger.GetPtr(), Error,
              "Resetting stub adapter: service instance changed; %1, %2, %3 -> %4",
              ServicePath(), PingText(), _instanceId, instanceId);
        // Remembered before the reset, so the next ping accepts the new instance instead of
        // resetting again.
        _instanceId = instanceId;
        ResetConnections(fresh);
        // No ping is scheduled, as the new set is empty; the next call starts the cycle.
        return;
    }
    SchedulePing();
}

// Resets in state 0 as well as in 1 and leaves _pingState alone, so the keep-alive takes up again
// with the next call.
void SoapStubAdapterImpl::ServiceStateFailed(Exception* error, PendingRequestItem* item) {
    auto fresh = std::make_unique<InvocationSet>(_logger.GetPtr());
    {
        Locker guard(*this);
        // Also sorts out the request cancelled by a timeout: its set is gone by the time its error
        // arrives, so the adapter is not reset twice.
        if (!item || item != _invocations->serviceStateRequest.GetPtr()) return;
        _invocations->serviceStateRequest = nullptr;
        if (_invocations->pingTimeoutTimer) _invocations->pingTimeoutTimer->Cancel();
        _invocations->pingTimeoutTimer = nullptr;
        LogAt(_logger.GetPtr(), Error,
              "Resetting stub adapter: service state request failed; %1, %2, %3",
              ServicePath(), PingText(), error->what());
        ResetConnections(fresh);
    }
}

// An answer other than 200 means different things by state. Once pings have worked it counts as a
// lost service and resets the connections; on the first ping it means that the service offers no
// such page, so pings stop and the calls go on undisturbed.
void SoapStubAdapterImpl::ServiceStateBadResponse(uint32_t status, PendingRequestItem* item) {
    auto fresh = std::make_unique<InvocationSet>(_logger.GetPtr());
    Ref<Quillet::Http::UserAgent> dropped;
    {
        Locker guard(*this);
        if (!item || item != _invocations->serviceStateRequest.GetPtr()) return;
        _invocations->serviceStateRequest = nullptr;
        if (_invocations->pingTimeoutTimer) _invocations->pingTimeoutTimer->Cancel();
        _invocations->pingTimeoutTimer = nullptr;
        const int32_t code = static_cast<int32_t>(status);
        if (_pingState == 1) {
            LogAt(_logger.GetPtr(), Error,
                  "Resetting stub adapter: service state request returned bad response; "
                  "%1, %2, %3",
                  ServicePath(), PingText(), code);
            ResetConnections(fresh);
        } else if (_pingState == 0) {
            // 404 and 501 are logged at Verbose, other statuses as errors.
            LogAt(_logger.GetPtr(), status == 404 || status == 501 ? Verbose : Error,
                  "Initial service state request failed, disabling pings; %1, %2, %3",
                  ServicePath(), PingText(), code);
            _pingState = 2;
            // Moved out under the lock and closed below, after it is released.
            dropped = std::move(_pingUserAgent);
        }
    }
    if (dropped) dropped->CloseIdleConnections();
}

void SoapStubAdapterImpl::ServiceStateTimedOut(ScheduledItem* timer) {
    auto fresh = std::make_unique<InvocationSet>(_logger.GetPtr());
    {
        Locker guard(*this);
        // The answer may have won the race and cleared the timer; then there is nothing to do.
        if (!timer || timer != _invocations->pingTimeoutTimer.GetPtr()) return;
        // Dropped here, so the swapped-out set does not cancel the running timer.
        _invocations->pingTimeoutTimer = nullptr;
        // Converted back for the log: 120000000 / 1000000 is 120 seconds.
        LogAt(_logger.GetPtr(), Error,
              "Resetting stub adapter: service state request timed out; %1, %2, timeout: "
              "%3sec",
              ServicePath(), PingText(), _pingTimeout / kMicros);
        // The unanswered ping goes out with the old set and is cancelled along with the calls.
        ResetConnections(fresh);
    }
}

void SoapStubAdapterImpl::ResetConnections(std::unique_ptr<InvocationSet>& fresh) {
    // Reaches idle connections only; those in use are dealt with when the old set cancels its
    // requests.
    if (_userAgent) _userAgent->CloseIdleConnections();
    if (_pingUserAgent) _pingUserAgent->CloseIdleConnections();
    std::swap(_invocations, fresh);
    // The new set has no timer, so the next call schedules a ping as if the adapter were new.
    _idle = true;
}

// Final, unlike the resets the keep-alive makes: the user agent goes too, and calls made
// afterwards throw InvalidStateException.
void SoapStubAdapterImpl::Reset(Exception* reason) {
    auto fresh = std::make_unique<InvocationSet>(_logger.GetPtr());
    {
        Locker guard(*this);
        // A second Reset finds no agent and does nothing.
        if (!_userAgent) return;
        LogAt(_logger.GetPtr(), Verbose, "Resetting stub adapter; %1, %2",
              _userAgent->ToString(), reason ? reason->what() : "null");
        ResetConnections(fresh);
        _userAgent = nullptr;
        _pingUserAgent = nullptr;
        // Keeps calls that are still finishing from marking activity or starting a ping without an
        // agent.
        _pingState = 2;
        _instanceId.clear();
    }
    // Called explicitly, after unlocking, to hand on the reason; the destructor alone would cancel
    // with none.
    fresh->TerminateAll(reason);
}

// --- Asynchronous calls ---------------------------------------------------------

bool SoapScheduledItemImpl::Cancel() {
    Ref<PendingRequestItem> pending;
    {
        Locker guard(*this);
        // Copied under the lock and cancelled outside it, since the completion that follows takes
        // this same lock.
        pending = _pendingRequest;
    }
    // False before the request is sent and after it has completed.
    return pending ? pending->Cancel(nullptr) : false;
}

void SoapScheduledItemImpl::SendRequest(const std::string& path,
                                        const std::vector<Ref<Any>>& args,
                                        RequestContext* context,
                                        const std::string& endpointText) {
    Ref<SoapScheduledItemImpl> self(this);
    try {
        // A signer per call; the adapter's shared one serves the synchronous calls.
        Ref<RequestSigner> signer(new RequestSigner());
        Ref<Quillet::Http::ClientRequest> request =
            BuildRequest(path, _moRef.GetPtr(), _method, args, _version, context, _taskForm,
                         signer.GetPtr(), endpointText, _span.get(), _logger.GetPtr());
        Ref<PendingRequestItem> pending;
        {
            // Covers the send and the assignment: ProcessCompletion takes the same lock, so it
            // clears _pendingRequest after it is set here, not before.
            Locker guard(*this);
            _userAgent->AsyncSendRequest(
                request.GetPtr(),
                [self](Exception* error, ClientResponse* response, PendingRequestItem* item) {
                    RequestCompletedCb(self, error, response, item);
                },
                pending);
            _pendingRequest = pending;
        }
        // The caller holds the adapter lock.
        Ref<SoapStubAdapterImpl> adapter;
        // InvocationDone needs the adapter lock, so even a quick completion cannot erase the entry
        // before it is added.
        if (_adapter->ResolveAs(adapter))
            adapter->RegisterInvocation(pending.GetPtr(), _method, _moRef.GetPtr());
    } catch (const Exception& e) {
        // The exception ends with this handler, so the queued work gets a copy, shared because the
        // closure must be copyable.
        std::shared_ptr<Exception> held(e.Clone());
        Runner(_userAgent.GetPtr()).Enqueue(
            [self, held] { RequestCompletedCb(self, held.get(), nullptr, nullptr); });
    }
}

// Does no work on the thread that reports the completion: it copies what it was given and queues
// ProcessCompletion. A null pending request marks a call that was never sent.
void SoapScheduledItemImpl::RequestCompletedCb(Ref<SoapScheduledItemImpl> item,
                                               Exception* error, ClientResponse* response,
                                               PendingRequestItem* pending) {
    auto params = std::make_shared<RequestCompleteParams>();
    params->item = std::move(item);
    params->error = CloneOf(error);
    params->response = response;
    params->pending = pending;
    Runner(params->item->_userAgent.GetPtr()).Enqueue([params] { ProcessCompletion(params); });
}

// Settles the call in three steps: reads the outcome under the item's lock, takes the call off the
// adapter, then runs the callback with no lock held.
void SoapScheduledItemImpl::ProcessCompletion(
    const std::shared_ptr<RequestCompleteParams>& params) {
    SoapScheduledItemImpl& item = *params->item;
    StubCallback callback;
    Ref<SoapStubAdapterImpl> adapter;
    std::unique_ptr<Exception> error = std::move(params->error);
    Ref<Any> result;
    {
        Locker guard(item);
        callback = std::move(item._callback);
        // A moved-from std::function has an unspecified value, so it is emptied explicitly.
        item._callback = nullptr;
        item._pendingRequest = nullptr;
        item._adapter->ResolveAs(adapter);
        if (error) {
            RecordError(item._span.get(), *error);
        } else {
            try {
                result = HandleResponse(params->response.GetPtr(), item._method,
                                        item._version, item._serverGuid,
                                        params->pending ? params->pending->ToString()
                                                        : std::string(),
                                        item._taskForm, item._span.get(),
                                        item._logger.GetPtr());
            } catch (const Exception& e) {
                // From here a fault or parse failure is treated like a transport error.
                error.reset(e.Clone());
            }
        }
    }
    // Outside the item's lock on purpose: InvokeAsyncCommon takes the adapter lock first and the
    // item's second, and the reverse order here could deadlock.
    if (adapter && params->pending) adapter->InvocationDone(params->pending.GetPtr());
    item._span.reset();
    // The callback may start new calls or cancel others, as no lock is held. On an error it gets a
    // null result; on success the error is null.
    if (callback) callback(&item, error.get(), error ? nullptr : result.GetPtr());
}

}  // namespace

SoapStubAdapterTimeouts ReadSoapStubAdapterTimeouts() {
    Ref<Quillet::Service::Config::View> root;
    if (Quillet::Service::App* app = Quillet::Service::GetApp(); app && app->GetConfig())
        app->GetConfig()->GetRootView(root);
    // Filled by position, so the order must match the struct: blocking timeout, ping interval,
    // ping timeout, with defaults of 1800, 30 and 120 seconds.
    return {ReadTimeout(root.GetPtr(), "blockingTimeoutSeconds", "blockingTimeout", 1800),
            ReadTimeout(root.GetPtr(), "pingIntervalSeconds", "pingInterval", 30),
            ReadTimeout(root.GetPtr(), "pingTimeoutSeconds", "pingTimeout", 120)};
}

void CreateSoapStubAdapter(const SoapStubAdapterSpec& spec, Ref<SoapStubAdapter>& out) {
    if (!spec.userAgent) throw Quillet::InvalidArgumentException("No user agent");
    Ref<SoapStubAdapterImpl> adapter(new SoapStubAdapterImpl(
        ReadSoapStubAdapterTimeouts(), spec.userAgent.GetPtr(), spec.logger.GetPtr()));
    // A null version throws here, before out is assigned, so the caller's reference stays
    // untouched.
    adapter->SetVersion(spec.version);
    out = adapter.GetPtr();
}

}  // namespace Ostik::Soap
