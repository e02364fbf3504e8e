#pragma once
// What the HTTP layer shares: the process thread pool (the calling thread's
// pool, else the App's), where work runs that must not run inside the call
// that started it, and the module logger "IO.Http".

#include <functional>
#include <memory>

#include "quillet/system/Exception.h"

namespace Quillet::System {
class ThreadPool;
}

namespace Quillet::Service {
class Logger;
}

namespace Quillet::Http {

// NotInitializedException when there is no pool.
System::ThreadPool* GetHttpThreadPool();
// Runs function once on a pool thread, soon; at once when the process has
// no pool at all; on the thread's connection scheduler while a scope names
// one (ConnectionScheduler.h).
void PostToPool(std::function<void()> function);
// "IO.Http", made on first use and kept for the life of the process.
Service::Logger* GetHttpModuleLogger();
// A heap copy of what was caught, for a completion that runs later.
std::shared_ptr<Exception> CloneCurrent(const Exception& e);

}  // namespace Quillet::Http
