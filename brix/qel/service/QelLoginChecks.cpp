#include "brix/qel/service/QelLoginChecks.h"

#include <exception>
#include <utility>

#include "brix/qel/common/QelServiceLogger.h"
#include "quillet/system/Logger.h"

namespace Level = Quillet::Service::Level;

QelLoginChecks::QelLoginChecks(KvxScheduler& timers, size_t atOnce)
    : _state(std::make_shared<State>(timers, atOnce == 0 ? 1 : atOnce)) {}

void QelLoginChecks::Enqueue(Check check, bool first) {
    {
        std::lock_guard<std::mutex> hold(_state->lock);
        if (first)
            _state->waiting.push_front(std::move(check));
        else
            _state->waiting.push_back(std::move(check));
    }
    Pump(_state);
}

size_t QelLoginChecks::Running() {
    std::lock_guard<std::mutex> hold(_state->lock);
    return _state->running;
}

size_t QelLoginChecks::Waiting() {
    std::lock_guard<std::mutex> hold(_state->lock);
    return _state->waiting.size();
}

void QelLoginChecks::Pump(const std::shared_ptr<State>& state) {
    for (;;) {
        Check next;
        {
            std::lock_guard<std::mutex> hold(state->lock);
            if (state->running >= state->atOnce || state->waiting.empty()) return;
            next = std::move(state->waiting.front());
            state->waiting.pop_front();
            ++state->running;
        }
        auto run = [state, next = std::move(next)] {
            try {
                next();
            } catch (const std::exception& e) {
                QUILLET_LOG(QelServiceLogger(), Level::Error, "Login check failed: %1",
                            e.what());
            } catch (...) {
                QUILLET_LOG(QelServiceLogger(), Level::Error, "Login check failed");
            }
            {
                std::lock_guard<std::mutex> hold(state->lock);
                --state->running;
            }
            Pump(state);
        };
        try {
            state->timers.RunNamedWorkItem("QelServiceLogin", std::move(run));
        } catch (const std::exception& e) {
            // The pool is going: what waits is never checked.
            QUILLET_LOG(QelServiceLogger(), Level::Error, "Cannot start a login check: %1",
                        e.what());
            std::lock_guard<std::mutex> hold(state->lock);
            --state->running;
            return;
        }
    }
}
