#include "quillet/asio/IoService.h"

#include <boost/asio/post.hpp>

#include <exception>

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
    Ref<Object> _owner;
    boost::asio::io_context& _context;
    Ref<WorkQueue> _queue;
};

// Completions that operations started inside a continuation found ready at
// once; they run on the same thread after it, without a trip through the
// I/O threads and the scheduler.
class DeferredCompletions {
  public:
    static constexpr int32_t Budget = 16;

    explicit DeferredCompletions(IoService* service) {
        if (t_current) return;  // nested: the outer one runs them
        _service = service;
        t_current = this;
    }

    ~DeferredCompletions() {
        if (t_current != this) return;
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
        t_current = nullptr;
    }

    static DeferredCompletions* For(IoService* service) {
        DeferredCompletions* current = t_current;
        if (!current || current->_service != service || current->_taken >= Budget)
            return nullptr;
        return current;
    }

    void Take(std::function<void()>& function) {
        _pending[_taken++] = std::move(function);
    }

  private:
    static thread_local DeferredCompletions* t_current;

    IoService* _service = nullptr;
    int32_t _taken = 0;
    std::function<void()> _pending[Budget];
};

thread_local DeferredCompletions* DeferredCompletions::t_current = nullptr;

}  // namespace

bool DeferCompletion(IoService* service, std::function<void()>& function) {
    DeferredCompletions* deferred = DeferredCompletions::For(service);
    if (!deferred) return false;
    deferred->Take(function);
    return true;
}

void CompleteLater(IoService* service, IoHandler handler,
                   const boost::system::error_code& error, size_t bytes) {
    Ref<IoService> held(service);
    std::function<void()> complete = [held, handler = std::move(handler), error, bytes] {
        DeferredCompletions deferred(held.GetPtr());
        handler(error, bytes);
    };
    if (!DeferCompletion(service, complete)) service->Post(std::move(complete));
}

bool CanDeferCompletion(IoService* service) {
    return DeferredCompletions::For(service) != nullptr;
}

void ContextIoService::Post(std::function<void()> function) {
    boost::asio::post(_context, std::move(function));
}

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
            DeferredCompletions deferred(held.GetPtr());
            handler(error);
        });
    };
}

IoHandler WrapHandler(IoService* service, IoHandler handler) {
    Ref<IoService> held(service);
    return [held, handler = std::move(handler)](const boost::system::error_code& error,
                                                size_t bytes) mutable {
        held->Complete([held, handler = std::move(handler), error, bytes] {
            DeferredCompletions deferred(held.GetPtr());
            handler(error, bytes);
        });
    };
}

}  // namespace Quillet::System
