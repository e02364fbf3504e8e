/*
 * Routes asio completions onto a work queue, and lets a running continuation collect further
 * completions to run on its own thread instead of queueing each one. A wrapped handler goes
 * through the service's Complete, opens a ContinuationScope and then runs; completions deferred
 * meanwhile for the same service run when the outermost scope ends. The shared state is a
 * thread-local pointer to that scope, so collecting needs no lock. CompleteLater posts when no
 * scope matches or the budget is spent.
 */
#include "quillet/asio/IoService.h"

#include <boost/asio/post.hpp>

#include <exception>

#include "quillet/asio/ContinuationScope.h"
#include "quillet/system/Exception.h"
#include "quillet/system/Logger.h"
#include "quillet/system/SystemFactory.h"
#include "quillet/system/ThreadPool.h"
#include "quillet/system/ThreadPoolFair.h"

namespace Quillet::System {

namespace {

// Asio objects live on the context of an owner that the service keeps alive
// (a pool, or another I/O service), and completions become work items of one
// queue.
class QueueIoService final : public IoService, public ObjectImpl {
  public:
    QueueIoService(Object* owner, boost::asio::io_context& context, WorkQueue* queue)
        : _owner(owner), _context(context), _queue(queue) {}

    boost::asio::io_context& GetIoContext() override { return _context; }
    void Post(std::function<void()> function) override {
        _queue->Enqueue(std::move(function));
    }
    void Complete(std::function<void()> function) override {
        _queue->Enqueue(std::move(function));
    }

  private:
    // Declared before the queue and so released after it; the context reference is usable only
    // while this owner lives.
    Ref<Object> _owner;
    boost::asio::io_context& _context;
    Ref<WorkQueue> _queue;
};

// The outermost continuation running on this thread.
thread_local ContinuationScope* t_currentScope = nullptr;

}  // namespace

ContinuationScope::ContinuationScope(IoService* service) {
    if (t_currentScope) return;  // nested: the outer one runs them
    _service = service;
    t_currentScope = this;
}

// The thread's pointer stays set until the loop ends, so a function run here can append behind
// itself, and _taken is read again on each pass. If one function was taken and it defers another,
// _taken goes from 1 to 2 and both run. Exceptions are caught per function, because one leaving a
// destructor would end the process and the remaining functions must still run.
ContinuationScope::~ContinuationScope() {
    if (t_currentScope != this) return;
    // A function run here may take more; the budget bounds the array.
    for (int32_t next = 0; next < _taken; ++next) {
        std::function<void()> function = std::move(_pending[next]);
        try {
            function();
        } catch (const std::exception& e) {
            Service::Log(Service::GetDefaultLogger(), Service::Level::Panic,
                         "Unexpected exception in a deferred completion: %1", e);
        } catch (...) {
            Service::Log(Service::GetDefaultLogger(), Service::Level::Panic,
                         "Unexpected exception in a deferred completion: %1",
                         "unknown exception");
        }
    }
    t_currentScope = nullptr;
}

// The taken count does not fall as functions run, so a chain that keeps deferring itself gets null
// in the end and returns to the queue.
ContinuationScope* ContinuationScope::For(IoService* service) {
    ContinuationScope* current = t_currentScope;
    if (!current || current->_service != service || current->_taken >= Budget)
        return nullptr;
    return current;
}

void ContinuationScope::Take(std::function<void()>& function) {
    _pending[_taken++] = std::move(function);
}

// Moves the function away only when it returns true; after false the caller still has it and can
// post it.
bool DeferCompletion(IoService* service, std::function<void()>& function) {
    ContinuationScope* deferred = ContinuationScope::For(service);
    if (!deferred) return false;
    deferred->Take(function);
    return true;
}

void CompleteLater(IoService* service, IoHandler handler,
                   const boost::system::error_code& error, size_t bytes) {
    Ref<IoService> held(service);
    std::function<void()> complete = [held, handler = std::move(handler), error, bytes] {
        ContinuationScope deferred(held.GetPtr());
        handler(error, bytes);
    };
    if (!DeferCompletion(service, complete)) service->Post(std::move(complete));
}

bool CanDeferCompletion(IoService* service) {
    return ContinuationScope::For(service) != nullptr;
}

void ContextIoService::Post(std::function<void()> function) {
    boost::asio::post(_context, std::move(function));
}

// Each call makes a new service and scopes match by pointer, so completions defer together only
// when they share one returned object.
void GetCurrentIoService(Ref<IoService>& out) {
    ThreadPoolFair& pool = GetCallingThreadPool();
    Ref<WorkQueue> completion = pool.GetCurrentQueue()->GetCompletionQueue();
    out = new QueueIoService(&pool, pool.GetIOContext(), completion.GetPtr());
}

void CreateQueueIoService(IoService* service, WorkQueue* queue, Ref<IoService>& out) {
    out = new QueueIoService(service, service->GetIoContext(), queue);
}

ErrorHandler WrapHandler(IoService* service, ErrorHandler handler) {
    Ref<IoService> held(service);
    // asio runs a handler once: the continuation takes it over.
    return [held, handler = std::move(handler)](
               const boost::system::error_code& error) mutable {
        held->Complete([held, handler = std::move(handler), error] {
            ContinuationScope deferred(held.GetPtr());
            handler(error);
        });
    };
}

IoHandler WrapHandler(IoService* service, IoHandler handler) {
    Ref<IoService> held(service);
    return [held, handler = std::move(handler)](const boost::system::error_code& error,
                                                size_t bytes) mutable {
        held->Complete([held, handler = std::move(handler), error, bytes] {
            ContinuationScope deferred(held.GetPtr());
            handler(error, bytes);
        });
    };
}

}  // namespace Quillet::System
