/*
 * Passes each call made to one simulated host through a gate that can hold, delay or fail it
 * before the object registry serves it. A call enters by Invoke or InvokeAndWait, has its response
 * wrapped in a Delivery, meets the service mode and then the pending injections, and reaches the
 * registry; the answer returns through that Delivery and meets the mode again. Calls held by an
 * injection and work held by the mode wait in separate queues under separate locks. Service ties
 * registry, inventory, collector and gate together, and its Stop must end the task waits before
 * the gate shuts down.
 */
#include "tools/lumdsim/Service.h"

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include "bindings/zund/zund.fault.h"
#include "kvx/common/KvxScheduler.h"
#include "ostik/propertyCollector/collector/PropertyCollectorSingleton.h"
#include "ostik/typeSystem/Fault.h"
#include "ostik/typeSystem/Field.h"
#include "ostik/typeSystem/FrameworkFaults.h"
#include "ostik/typeSystem/Negotiation.h"
#include "ostik/typeSystem/Type.h"
#include "ostik/typeSystem/TypeRegistry.h"
#include "ostik/typeSystem/versions/VersionMap.h"
#include "quillet/http/HttpSvc.h"
#include "quillet/system/Logger.h"
#include "tools/lumdsim/Objects.h"

namespace Lumdsim {

using Quillet::Ref;

// Stands between the SOAP adapters and the registry. It is reference counted because timers and
// outstanding answers hold it too, so it can outlive the Service and its inventory; _shutdown is
// what keeps late calls away from them.
class Gate final : public Ostik::AdapterServer, public Quillet::ObjectImpl {
  public:
    Gate(Inventory* inventory, Ostik::RegistryAdapterServer* registry, AnswerTimer timer)
        : _inventory(inventory),
          _registry(registry),
          _negotiation(new Ostik::Infra::PravlNsImpl()),
          _timer(std::move(timer)) {
        // With a timer given there is no thread: _delayed then stays empty and Shutdown has
        // nothing to join.
        if (!_timer) _deliverer = std::thread([this] { DeliverDue(); });
    }
    ~Gate() override { Shutdown(); }

    void Invoke(Ostik::Activation* activation) override { Admit(activation, false); }
    // A task method called in its plain form: its task has ended by the time
    // the call returns, so the answer is the task's outcome.
    void InvokeAndWait(Ostik::Activation* activation) override {
        // The flag travels with the call through _stoppedCalls and _held, so a call released later
        // is still answered in the form it was made.
        Admit(activation, true);
    }

    // Stopped: calls are held unanswered, and answers already on their way
    // too; slow: every answer leaves delay after it is ready; normal again
    // serves what was held.
    void SetServiceMode(ServiceMode mode, std::chrono::milliseconds delay) {
        std::vector<std::pair<Ref<Ostik::Activation>, bool>> calls;
        std::vector<std::function<void()>> answers;
        {
            // Only the swap happens under the lock. Deliver takes _modeLock itself, and a
            // std::mutex must not be locked twice by one thread.
            std::lock_guard<std::mutex> lock(_modeLock);
            _mode = mode;
            // Zero outside Slow, so Deliver can go by _delay alone: Normal with a delay of 500
            // stores 0. Answers already in _delayed keep the due time they were given.
            _delay = mode == ServiceMode::Slow ? delay : std::chrono::milliseconds(0);
            if (mode != ServiceMode::Stopped) {
                calls.swap(_stoppedCalls);
                answers.swap(_stoppedAnswers);
            }
        }
        // Answers pass Deliver afresh, so going from Stopped to Slow with 200 ms sends them 200 ms
        // from now, not at once.
        for (auto& answer : answers) Dropping([&] { Deliver(std::move(answer)); });
        // These resume at Gated, past Admit, because they already have their arrival stamp and
        // their Delivery; a second Admit would wrap the response twice and delay the answer twice.
        for (auto& call : calls)
            Dropping([&] { Gated(call.first.GetPtr(), call.second); });
    }

    // Calls and answers the stopped service holds.
    size_t StoppedCount() {
        std::lock_guard<std::mutex> lock(_modeLock);
        // Answers still waiting out a delay are not counted until the deliverer or the timer finds
        // the service stopped and moves them over.
        return _stoppedCalls.size() + _stoppedAnswers.size();
    }

    void Shutdown() {
        {
            std::unique_lock<std::mutex> lock(_modeLock);
            // A repeated call returns at once, without waiting for the first to finish.
            if (_shutdown) return;
            _shutdown = true;
            // A call dispatched before the host's adapter stopped may still
            // be reaching into the inventory, which goes after this; one on
            // this thread (a scheduler stepped inside a call's wait) is not
            // waited for.
            _idle.wait(lock, [this] {
                // Entries are threads, not calls: two nested calls on this thread are one entry
                // and let the wait end, while this thread and another make two and keep it waiting
                // until the other leaves.
                return _callers.empty() ||
                       (_callers.size() == 1 &&
                        _callers.begin()->first == std::this_thread::get_id());
            });
        }
        // Wakes the deliverer, which may be sleeping until a later answer is due, so that it sees
        // _shutdown. What is left in _delayed is not sent.
        _due.notify_all();
        if (!_deliverer.joinable()) return;
        // The last answer's holder may let the gate go on its own thread.
        if (_deliverer.get_id() == std::this_thread::get_id())
            _deliverer.detach();
        else
            _deliverer.join();
    }

    // Released calls go straight to Serve and not through Gated, so a pending injection for the
    // same method cannot catch them a second time. The queue is swapped out first so that serving
    // runs without _heldLock, which a new hanging call needs.
    void ReleaseHeld() {
        std::vector<std::pair<Ref<Ostik::Activation>, bool>> held;
        {
            std::lock_guard<std::mutex> lock(_heldLock);
            held.swap(_held);
        }
        for (auto& call : held)
            Dropping([&] { Serve(call.first.GetPtr(), call.second); });
    }

    size_t HeldCount() {
        std::lock_guard<std::mutex> lock(_heldLock);
        return _held.size();
    }

  private:
    // A call's answer on its way back, through the service's mode.
    class Delivery final : public Ostik::ActivationResponse, public Quillet::ObjectImpl {
      public:
        Delivery(Gate* gate, Ostik::ActivationResponse* original)
            : _gate(gate), _original(original) {}
        void SetResult(Ostik::Any* value) override {
            // The answer may run later and on another thread, so the closure holds references of
            // its own to both the response and the value instead of relying on this Delivery or
            // the caller's pointer.
            Ref<Ostik::ActivationResponse> original = _original;
            Ref<Ostik::Any> result(value);
            _gate->Deliver([original, result] { original->SetResult(result.GetPtr()); });
        }
        void SetError(Ostik::MethodFault* value) override {
            Ref<Ostik::ActivationResponse> original = _original;
            Ref<Ostik::MethodFault> fault(value);
            _gate->Deliver([original, fault] { original->SetError(fault.GetPtr()); });
        }

      private:
        // Keeps the gate alive while an answer is outstanding, which is how the last answer can be
        // the one to destroy it.
        Ref<Gate> _gate;
        Ref<Ostik::ActivationResponse> _original;
    };

    void Admit(Ostik::Activation* activation, bool plain) {
        {
            // A call that reaches a gate shut down finds no host behind it
            // (its inventory may be gone): it goes unanswered, as on a
            // connection that closed.
            std::lock_guard<std::mutex> lock(_modeLock);
            if (_shutdown) return;
            // Counted per thread, since a call can be made within another on the same thread;
            // Shutdown has to tell its own thread's calls from those of others.
            ++_callers[std::this_thread::get_id()];
        }
        // Counts the call out on every way out of Admit, exceptions included. Being declared
        // before the references below, it is destroyed after them. It notifies with the lock held,
        // so Shutdown cannot return, and the gate go, between the erase and the notice.
        struct Leaving {
            Gate& gate;
            ~Leaving() {
                std::lock_guard<std::mutex> lock(gate._modeLock);
                auto own = gate._callers.find(std::this_thread::get_id());
                if (--own->second == 0) gate._callers.erase(own);
                gate._idle.notify_all();
            }
        } leaving{*this};
        Ref<Ostik::Activation> held(activation);
        // Stamped before the mode is looked at, so a call held by a stopped service keeps the time
        // it came in, not the time it was let go.
        activation->attached = new CallArrival(_inventory->CallClockUs());
        // Wrapped before the call can be held, so whichever path answers it later, be it the
        // registry, an injected fault or the negotiation, goes through Deliver.
        Ref<Delivery> delivery(new Delivery(this, activation->GetResponse()));
        activation->SetResponse(delivery.GetPtr());
        {
            std::lock_guard<std::mutex> lock(_modeLock);
            if (_mode == ServiceMode::Stopped) {
                _stoppedCalls.emplace_back(held, plain);
                return;
            }
        }
        Gated(activation, plain);
    }

    // Sends, delays or holds one answer according to the mode at this moment. The lock is given up
    // before the timer or the answer runs, as either may lead to other code that needs the gate.
    void Deliver(std::function<void()> answer) {
        std::chrono::milliseconds delay{0};
        {
            std::lock_guard<std::mutex> lock(_modeLock);
            if (_mode == ServiceMode::Stopped) {
                _stoppedAnswers.push_back(std::move(answer));
                return;
            }
            if (_delay.count() > 0 && !_timer) {
                _delayed.emplace_back(std::chrono::steady_clock::now() + _delay,
                                      std::move(answer));
                _due.notify_all();
                return;
            }
            delay = _delay;
        }
        if (delay.count() > 0) {
            // Due on the timer's clock, through the mode it finds then.
            Ref<Gate> self(this);
            // The closure's reference keeps the gate alive until the timer fires. It is mutable so
            // that the stored answer can be moved out.
            return _timer(delay, [self, answer = std::move(answer)]() mutable {
                self->DeliverDueNow(std::move(answer));
            });
        }
        // Runs on the thread that gave the answer. Nothing is caught here, so a failure to send
        // reaches the caller of SetResult or SetError.
        answer();
    }

    void DeliverDueNow(std::function<void()> answer) {
        {
            std::lock_guard<std::mutex> lock(_modeLock);
            // The delay is not looked at again: an answer that has waited once leaves now even if
            // the mode is still Slow. After a shutdown it is dropped.
            if (_shutdown) return;
            if (_mode == ServiceMode::Stopped) {
                _stoppedAnswers.push_back(std::move(answer));
                return;
            }
        }
        Dropping(answer);
    }

    // Runs one held or delayed call or answer: one whose connection went
    // (a reset) is dropped, and neither stops the others nor reaches
    // whoever let them go.
    static void Dropping(const std::function<void()>& step) {
        // On the deliverer's thread an exception that escaped would end the process; in the loops
        // over held calls it would lose those still to come.
        try {
            step();
        } catch (const std::exception& e) {
            QUILLET_LOG(Quillet::Service::GetDefaultLogger(), Quillet::Service::Level::Warning,
                        "Dropped the answer of a call whose connection has gone: %1",
                        std::string(e.what()));
        }
    }

    // The deliverer's thread: each delayed answer when it is due, in order
    // (every answer has the same delay).
    void DeliverDue() {
        std::unique_lock<std::mutex> lock(_modeLock);
        while (!_shutdown) {
            if (_delayed.empty()) {
                // Any wake-up, spurious ones included, only goes back to the loop's tests, so no
                // predicate is needed.
                _due.wait(lock);
                continue;
            }
            if (_mode == ServiceMode::Stopped) {
                // Moved in due order and without their times; when the service runs again
                // SetServiceMode passes them through Deliver.
                for (auto& [at, answer] : _delayed) _stoppedAnswers.push_back(std::move(answer));
                _delayed.clear();
                continue;
            }
            const auto at = _delayed.front().first;
            if (std::chrono::steady_clock::now() < at) {
                _due.wait_until(lock, at);
                continue;
            }
            // Taken off the queue before the lock is released, so it is sent once. Sending
            // unlocked lets calls enter and other answers queue up meanwhile.
            std::function<void()> answer = std::move(_delayed.front().second);
            _delayed.pop_front();
            lock.unlock();
            Dropping(answer);
            lock.lock();
        }
    }

    // One call's answer, kept for the plain form.
    class Captured final : public Ostik::ActivationResponse, public Quillet::ObjectImpl {
      public:
        // Serve reads both fields as soon as the registry's Invoke returns, so the plain form
        // relies on the answer being given during that call.
        void SetResult(Ostik::Any* value) override { result = value; }
        void SetError(Ostik::MethodFault* value) override { fault = value; }
        Ref<Ostik::Any> result;
        Ref<Ostik::MethodFault> fault;
    };

    void Gated(Ostik::Activation* activation, bool plain) {
        Ref<Ostik::Activation> held(activation);
        const Ostik::ManagedMethod* method = activation->GetMethod();
        Ostik::MoRef* target = activation->GetTarget();
        // Comes before the injection test so that Negotiate can give an injected failure its own
        // meaning, an empty selection instead of a fault.
        if (target && target->GetId() == Ostik::Infra::PravlNsImpl::kId)
            return Negotiate(activation);
        Injection injected;
        if (method &&
            _inventory->TakeInjection(method->GetWireName(), Injection::Fail, injected)) {
            if (injected.mode == Injection::Hang) {
                std::lock_guard<std::mutex> lock(_heldLock);
                // Left unanswered until ReleaseHeld; the reference keeps the activation alive
                // after the adapter's call has returned.
                _held.emplace_back(held, plain);
                return;
            }
            // The response is the Delivery set in Admit, so an injected fault is also delayed by
            // Slow and held by Stopped.
            activation->GetResponse()->SetError(injected.fault.GetPtr());
            return;
        }
        Serve(activation, plain);
    }

    // Hands the call to the registry. For the plain form it catches the answer first: if that
    // refers to a task, it waits for the task and answers with its outcome, so a task that ended
    // in an error gives the caller that error and not a task reference.
    void Serve(Ostik::Activation* activation, bool plain) {
        if (!plain) return _registry->Invoke(activation);
        Ref<Ostik::ActivationResponse> original(activation->GetResponse());
        Ref<Captured> captured(new Captured());
        activation->SetResponse(captured.GetPtr());
        _registry->Invoke(activation);
        // Put back before anything is answered, so the activation no longer points at the
        // temporary Captured.
        activation->SetResponse(original.GetPtr());
        if (captured->fault) return original->SetError(captured->fault.GetPtr());
        Ref<Ostik::ManagedObject> task;
        auto* reference = dynamic_cast<Ostik::MoRef*>(captured->result.GetPtr());
        if (reference) {
            try {
                // A reference to an object that is not registered leaves task null, and the result
                // is then returned unchanged, like one that is no task.
                _registry->LookupManagedObject(reference, task);
            } catch (const Quillet::NotFoundException&) {
            }
        }
        auto* info = dynamic_cast<TaskObject*>(task.GetPtr());
        if (!info) return original->SetResult(captured->result.GetPtr());
        // Blocks the calling thread, which still counts as a caller if it came through Admit.
        // Service::Stop therefore calls EndTaskWaits before Shutdown waits for the callers.
        _inventory->WaitTask(info);
        Ref<Zund::TaskInfo> outcome;
        info->GetInfo(outcome);
        if (outcome->error) return original->SetError(outcome->error.GetPtr());
        original->SetResult(outcome->result.GetPtr());
    }

    void Negotiate(Ostik::Activation* activation) {
        Ref<Ostik::Any> result;
        // An injected failure of the negotiation answers that no version is
        // shared, as a service of another release would.
        Injection injected;
        if (_inventory->TakeInjection("selectCommonVersions", Injection::Fail, injected)) {
            Ref<Ostik::Infra::PravlNs::SelectedVersions> none(
                new Ostik::Infra::PravlNs::SelectedVersions());
            return activation->GetResponse()->SetResult(none.GetPtr());
        }
        try {
            std::vector<Ref<Ostik::Any>> arguments = activation->GetArguments();
            // Invoked on the gate's own object, without the registry. A method fault goes back as
            // it is; another library exception is wrapped in a SystemError with its text.
            activation->GetMethod()->Invoke(_negotiation.GetPtr(), arguments, result);
        } catch (const Ostik::MethodFault::Exception& e) {
            return activation->GetResponse()->SetError(e.fault.GetPtr());
        } catch (const Quillet::Exception& e) {
            Ref<Ostik::MethodFault> fault(new Ostik::Fault::SystemError(e.what()));
            return activation->GetResponse()->SetError(fault.GetPtr());
        }
        // Outside the try, so that a failure to send the result is not answered a second time with
        // a fault.
        activation->GetResponse()->SetResult(result.GetPtr());
    }

    // Not owned. It belongs to the Service, which may go before the gate does, so Admit tests
    // _shutdown before touching it.
    Inventory* _inventory;
    Ref<Ostik::RegistryAdapterServer> _registry;
    Ref<Ostik::Infra::PravlNsImpl> _negotiation;
    std::mutex _heldLock;
    std::vector<std::pair<Ref<Ostik::Activation>, bool>> _held;  // with their plain flags
    std::mutex _modeLock;  // guards the mode and what it holds or delays
    std::condition_variable _due;
    ServiceMode _mode = ServiceMode::Normal;
    std::chrono::milliseconds _delay{0};
    bool _shutdown = false;
    // The calls admitted and not yet returned, by their threads.
    std::map<std::thread::id, size_t> _callers;
    std::condition_variable _idle;  // a call left
    std::vector<std::pair<Ref<Ostik::Activation>, bool>> _stoppedCalls;
    std::vector<std::function<void()>> _stoppedAnswers;
    std::deque<std::pair<std::chrono::steady_clock::time_point, std::function<void()>>>
        _delayed;
    const AnswerTimer _timer;
    std::thread _deliverer;  // started once every other member is made
};

namespace {

// Every call but these needs a logged-in session.
std::vector<const Ostik::ManagedMethod*> AnonymousMethods() {
    std::vector<const Ostik::ManagedMethod*> methods;
    auto add = [&](const Ostik::Type* type, const char* member) {
        auto* managed = Ostik::AsManagedObjectType(type);
        // A type or method that is not found adds nothing to the list, so such a call simply goes
        // on needing a login.
        if (const Ostik::ManagedMethod* m =
                managed ? managed->FindMember(member) : nullptr)
            methods.push_back(m);
    };
    add(Zund::ServiceInstance::_GetStaticType(), "retrieveContent");
    add(Zund::ServiceInstance::_GetStaticType(), "currentTime");
    add(Zund::SessionManager::_GetStaticType(), "login");
    add(Zund::SessionManager::_GetStaticType(), "acquireLocalTicket");
    add(Ostik::TypeRegistry::Get()->FindType("pravl.infra.PravlNs"),
        "selectCommonVersions");
    return methods;
}

// Each socket gets its own HTTP service and adapter, but they can share one gate, so a mode or an
// injection applies across all of that gate's endpoints.
Ref<Ostik::Soap::Adapter> AdapterOver(Quillet::System::ServerSocket* socket, Gate* gate) {
    Ref<Quillet::Service::Logger> logger;
    Quillet::Service::CreateLogger(logger, "Lumdsim");
    Ref<Quillet::Http::HttpSvc> service = Quillet::Http::CreateHttp1OnlySvc(
        socket, logger.GetPtr(), Quillet::Http::GetDefaultResponseHeaders());
    Ref<Ostik::Soap::Adapter> adapter;
    Ostik::Soap::CreateAdapter(adapter, logger.GetPtr(), "", gate, "", service.GetPtr());
    adapter->AddVersion("zund");
    // The adapter itself adds the infrastructure version for negotiation.
    adapter->RequireLogin(AnonymousMethods(), [](Ostik::MoRef* target) {
        // Made anew on each run, as it carries the target of the call being refused.
        Ref<Zund::Fault::NotAuthenticated> fault(new Zund::Fault::NotAuthenticated());
        fault->object = target;
        fault->privilegeId = "System.View";
        fault->msg = "The session is not authenticated.";
        return Ref<Ostik::MethodFault>(fault.GetPtr());
    });
    return adapter;
}

// The property collector's passes and update waits' time-outs as work and
// timers of the scheduler the service runs on.
class CollectorScheduler final : public Ostik::PropertyCollectorInt::Scheduler,
                                 public Quillet::ObjectImpl {
  public:
    explicit CollectorScheduler(KvxScheduler& scheduler) : _scheduler(scheduler) {}

    void ScheduleWork(std::function<void()> function) override {
        _scheduler.RunNamedWorkItem("PropertyCollector", std::move(function));
    }
    Ref<Ostik::PropertyCollectorInt::Timer> ScheduleTimer(std::function<void()> function,
                                                          int64_t delayUs) override {
        // The collector wants a reference-counted timer while the scheduler gives a shared_ptr, so
        // the wrapper joins the two kinds of ownership.
        return new CollectorTimer(_scheduler.ScheduleTimer(std::move(function), delayUs));
    }

  private:
    class CollectorTimer final : public Ostik::PropertyCollectorInt::Timer,
                                 public Quillet::ObjectImpl {
      public:
        explicit CollectorTimer(std::shared_ptr<KvxScheduler::Timer> timer)
            : _timer(std::move(timer)) {}
        void Cancel() override {
            if (_timer) _timer->Cancel();
        }

      private:
        const std::shared_ptr<KvxScheduler::Timer> _timer;
    };

    KvxScheduler& _scheduler;
};

Ref<Ostik::Soap::SupportedVersion> DefaultVersion() {
    // The record is used without a null test, so the schema must be registered before this is
    // called.
    const Ostik::NamespaceRecord* record =
        Ostik::NamespaceTable::Get()->FindRecord("zund");
    Ref<Quillet::Service::Logger> logger;
    Quillet::Service::CreateLogger(logger, "Lumdsim");
    return Ostik::Soap::CreateSupportedVersion(
        logger.GetPtr(), record->publicVersions[record->defaultIndex]);
}

}  // namespace

std::string DefaultSoapNamespace() {
    return DefaultVersion()->GetNamespaceKey();
}

std::string DefaultSoapAction() {
    return DefaultVersion()->GetVersionUri();
}

Service::Service(const Settings& settings, AnswerTimer timer, KvxScheduler* scheduler,
                 HostSources sources)
    : _registry(new Ostik::RegistryAdapterServer()) {
    Ostik::RegistryAdapterServer::InstallAccessPolicy();
    // Made after the registry, whose pointer it takes, and before the gate, which takes pointers
    // to both.
    _inventory = std::make_unique<Inventory>(settings, _registry.GetPtr(), scheduler,
                                             std::move(sources));
    Ref<Ostik::PropertyCollectorInt::Scheduler> passes;
    // Stays null without a scheduler, and the collector is then created with no scheduler of the
    // host's.
    if (scheduler) passes = new CollectorScheduler(*scheduler);
    Ref<Ostik::PropertyCollectorInt::PropertyCollectorSingleton> collector;
    Ostik::PropertyCollectorInt::CreatePropertyCollectorSingleton(
        "propertyCollector", _registry.GetPtr(), collector, passes.GetPtr());
    _registry->RegisterObject(collector.GetPtr());
    _collector = collector;
    _gate = new Gate(_inventory.get(), _registry.GetPtr(), std::move(timer));
}

Service::~Service() {
    Stop();
    // The collector holds the registry, which would otherwise keep both, and
    // every object still registered, beyond the host.
    _registry->UnregisterObject(dynamic_cast<Ostik::ManagedObject*>(_collector.GetPtr()));
}

Ref<Ostik::Soap::Adapter> Service::MakeAdapter(Quillet::System::ServerSocket* socket) {
    return AdapterOver(socket, _gate.GetPtr());
}

void Service::ReleaseHeld() {
    _gate->ReleaseHeld();
}

size_t Service::HeldCount() {
    return _gate->HeldCount();
}

void Service::ClearFaults(const std::string& method) {
    // Forgotten before the held calls are let go, so a client that follows its answer with the
    // same call is not caught by the old injection. The method name narrows only this step; the
    // two releases below cover whatever is held.
    _inventory->ClearInjection(method);
    _gate->ReleaseHeld();
    _inventory->ReleaseHeldTasks();
}

void Service::SetServiceMode(ServiceMode mode, int32_t delayMs) {
    // A negative delay counts as 0, so Slow with -5 answers at once.
    _gate->SetServiceMode(mode, std::chrono::milliseconds(std::max(0, delayMs)));
}

size_t Service::StoppedCount() {
    return _gate->StoppedCount();
}

void Service::Stop() {
    // Before the gate waits for the calls under way: a plain task call
    // stops waiting for its task.
    _inventory->EndTaskWaits();
    _gate->Shutdown();
    // Last, when calls on other threads have left the inventory, so no file is removed beneath
    // them. The destructor calls Stop again after an explicit one, so each step here has to bear
    // being repeated.
    _inventory->RemoveOwnFiles();
}

}  // namespace Lumdsim
