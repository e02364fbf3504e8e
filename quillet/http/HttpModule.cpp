#include "quillet/http/HttpModule.h"

#include <atomic>

#include "quillet/http/ConnectionScheduler.h"
#include "quillet/main/service/App.h"
#include "quillet/system/Logger.h"
#include "quillet/system/SystemFactory.h"
#include "quillet/system/ThreadPool.h"

namespace Quillet::Http {

namespace {
// The pool last seen on a calling thread, for callers on threads of their
// own when there is no App; kept for the life of the process.
std::atomic<System::ThreadPool*> g_seenPool{nullptr};
}  // namespace

System::ThreadPool* GetHttpThreadPool() {
    if (System::ThreadPool* pool = System::GetThreadPool()) {
        if (g_seenPool.load(std::memory_order_relaxed) != pool) {
            pool->IncRef();
            System::ThreadPool* previous = g_seenPool.exchange(pool);
            // The previous pool's reference is never dropped: another thread
            // may be using the pointer it just loaded.
            (void)previous;
        }
        return pool;
    }
    if (Service::App* app = Service::GetApp()) {
        if (System::ThreadPool* pool = app->GetThreadPool()) return pool;
    }
    if (System::ThreadPool* pool = g_seenPool.load()) return pool;
    throw NotInitializedException("thread pool", "for HTTP work");
}

void PostToPool(std::function<void()> function) {
    if (ConnectionScheduler* scheduler = ConnectionSchedulerScope::Current())
        return scheduler->Post(std::move(function));
    System::ThreadPool* pool = nullptr;
    try {
        pool = GetHttpThreadPool();
    } catch (const NotInitializedException&) {
        // Without any pool a completion runs here rather than never.
        return function();
    }
    pool->Enqueue(std::move(function));
}

Service::Logger* GetHttpModuleLogger() {
    static Service::Logger* const logger = [] {
        Service::Logger* made = nullptr;
        Service::MakeModuleLogger(made, "IO.Http");
        return made;
    }();
    return logger;
}

std::shared_ptr<Exception> CloneCurrent(const Exception& e) {
    return std::shared_ptr<Exception>(e.Clone());
}

}  // namespace Quillet::Http
