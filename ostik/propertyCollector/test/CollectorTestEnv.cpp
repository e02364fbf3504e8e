#include "ostik/propertyCollector/test/CollectorTestEnv.h"

#include "ostik/typeSystem/Type.h"
#include "quillet/main/session/Session.h"

namespace PcTest {

using Quillet::Ref;

void ManualScheduler::ScheduleWork(std::function<void()> function) {
    std::lock_guard<std::mutex> lock(mutex);
    work.push_back(std::move(function));
}

Ref<Ostik::PropertyCollectorInt::Timer> ManualScheduler::ScheduleTimer(std::function<void()> function,
                                                                       int64_t delayUs) {
    Ref<ManualTimer> timer(new ManualTimer());
    timer->function = std::move(function);
    timer->delayUs = delayUs;
    std::lock_guard<std::mutex> lock(mutex);
    timers.push_back(timer);
    return Ref<Ostik::PropertyCollectorInt::Timer>(timer.GetPtr());
}

void ManualScheduler::RunWork() {
    for (;;) {
        std::function<void()> next;
        {
            std::lock_guard<std::mutex> lock(mutex);
            if (work.empty()) return;
            next = std::move(work.front());
            work.pop_front();
        }
        next();
    }
}

void ManualScheduler::FireTimers(bool force) {
    std::vector<Ref<ManualTimer>> due;
    {
        std::lock_guard<std::mutex> lock(mutex);
        for (auto& timer : timers) {
            if (!timer->fired && (force || !timer->cancelled)) due.push_back(timer);
        }
    }
    for (auto& timer : due) {
        timer->fired = true;
        timer->function();
    }
}

void Answer::SetResult(Ostik::Any* value) {
    ++answers;
    result = value;
    if (onAnswer) onAnswer();
}

void Answer::SetError(Ostik::MethodFault* value) {
    ++answers;
    fault = value;
    if (onAnswer) onAnswer();
}

Ref<Quillet::Session> MakeSession(const std::string& id) {
    Ref<Quillet::Session> session;
    Quillet::CreateSession(id, 3600LL * 1000000, nullptr, nullptr, session);
    return session;
}

Ref<Answer> CallAs(Quillet::Session* session, const std::function<void()>& body) {
    Ref<Answer> answer(new Answer());
    Ref<Ostik::Activation> activation(
        new Ostik::Activation(nullptr, nullptr, {}, session, nullptr, answer.GetPtr(), nullptr));
    Ostik::ActivationScope scope(activation.GetPtr(), Ostik::Activation::GetCurrent());
    body();
    return answer;
}

std::string FaultOf(const std::function<void()>& body) {
    try {
        body();
    } catch (const Ostik::MethodFault::Exception& e) {
        return e.fault->GetType()->GetName();
    }
    return "";
}

}  // namespace PcTest
