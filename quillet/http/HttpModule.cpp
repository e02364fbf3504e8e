#include "quillet/http/HttpModule.h"

#include "quillet/main/service/App.h"
#include "quillet/system/Logger.h"
#include "quillet/system/SystemFactory.h"
#include "quillet/system/ThreadPool.h"

namespace Quillet::Http {

System::ThreadPool* GetHttpThreadPool() {
    if (System::ThreadPool* pool = System::GetThreadPool()) return pool;
    if (Service::App* app = Service::GetApp()) {
        if (System::ThreadPool* pool = app->GetThreadPool()) return pool;
    }
    throw NotInitializedException("thread pool", "for HTTP work");
}

void PostToPool(std::function<void()> function) {
    GetHttpThreadPool()->Enqueue(std::move(function));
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
