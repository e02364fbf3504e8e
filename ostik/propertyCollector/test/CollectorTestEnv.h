#pragma once
// What the collector tests share: a hand-driven scheduler, sessions, calls
// made as activations whose answers are captured, and a registry serving a
// root node with children.

#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "ostik/propertyCollector/collector/PropertyCollectorSingleton.h"
#include "ostik/propertyCollector/test/PcTestModule.h"
#include "ostik/typeSystem/Fault.h"

namespace PcTest {

class ManualScheduler final : public Ostik::PropertyCollectorInt::Scheduler, public Quillet::ObjectImpl {
public:
    struct ManualTimer final : Ostik::PropertyCollectorInt::Timer, Quillet::ObjectImpl {
        void Cancel() override { cancelled = true; }
        std::function<void()> function;
        int64_t delayUs = 0;
        bool cancelled = false;
        bool fired = false;
    };

    void ScheduleWork(std::function<void()> function) override;
    Quillet::Ref<Ostik::PropertyCollectorInt::Timer> ScheduleTimer(std::function<void()> function,
                                                                   int64_t delayUs) override;
    // Runs queued work, and what it queues, until none is left.
    void RunWork();
    // Fires the timers not fired yet; a cancelled one too when force is set,
    // as a timer does that was already running when it was cancelled.
    void FireTimers(bool force = false);

    std::mutex mutex;
    std::deque<std::function<void()>> work;
    std::vector<Quillet::Ref<ManualTimer>> timers;
};

// One call's answers.
class Answer final : public Ostik::ActivationResponse, public Quillet::ObjectImpl {
public:
    void SetResult(Ostik::Any* result) override;
    void SetError(Ostik::MethodFault* fault) override;

    int answers = 0;
    Quillet::Ref<Ostik::Any> result;
    Quillet::Ref<Ostik::MethodFault> fault;
    std::function<void()> onAnswer;
};

Quillet::Ref<Quillet::Session> MakeSession(const std::string& id);

// Runs body as a call of the session; its deferred answer lands in the result.
Quillet::Ref<Answer> CallAs(Quillet::Session* session, const std::function<void()>& body);

// The fault type's wire name of what body throws, or "" when it does not.
std::string FaultOf(const std::function<void()>& body);

}  // namespace PcTest
