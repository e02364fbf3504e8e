#include "quillet/asio/IoService.h"

#include <boost/asio/post.hpp>

#include "quillet/system/Exception.h"
#include "quillet/system/SystemFactory.h"
#include "quillet/system/ThreadPool.h"
#include "quillet/system/ThreadPoolFair.h"

namespace Quillet::System {

namespace {

// The process pool: asio objects live on its input/output context, and
// completions become work items of the completion queue of the queue that
// was current when the service was made.
class PoolIoService final : public IoService, public ObjectImpl {
  public:
    PoolIoService(ThreadPoolFair* pool, WorkQueue* queue) : _pool(pool), _queue(queue) {}

    boost::asio::io_context& GetIoContext() override { return _pool->GetIOContext(); }
    void Post(std::function<void()> function) override {
        _queue->Enqueue(std::move(function));
    }
    void Complete(std::function<void()> function) override {
        _queue->Enqueue(std::move(function));
    }

  private:
    Ref<ThreadPoolFair> _pool;
    Ref<WorkQueue> _queue;
};

}  // namespace

void ContextIoService::Post(std::function<void()> function) {
    boost::asio::post(_context, std::move(function));
}

void GetCurrentIoService(Ref<IoService>& out) {
    auto* pool = dynamic_cast<ThreadPoolFair*>(GetThreadPoolRecord().pool);
    if (!pool || !IsThreadInPool()) throw WrongThreadException();
    Ref<WorkQueue> completion = pool->GetCurrentQueue()->GetCompletionQueue();
    out = new PoolIoService(pool, completion.GetPtr());
}

ErrorHandler WrapHandler(IoService* service, ErrorHandler handler) {
    Ref<IoService> held(service);
    return [held, handler = std::move(handler)](const boost::system::error_code& error) {
        held->Complete([handler, error] { handler(error); });
    };
}

IoHandler WrapHandler(IoService* service, IoHandler handler) {
    Ref<IoService> held(service);
    return [held, handler = std::move(handler)](const boost::system::error_code& error,
                                                size_t bytes) {
        held->Complete([handler, error, bytes] { handler(error, bytes); });
    };
}

}  // namespace Quillet::System
