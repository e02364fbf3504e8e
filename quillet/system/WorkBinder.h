#pragma once
// Turns completion handlers of the socket layer into work items: each bind
// prepares the item at once, so a completion only fills and pushes it, and
// the caller's handler runs on a worker with its queue's priority.

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/system/error_code.hpp>

#include <cstddef>
#include <functional>
#include <memory>
#include <tuple>

#include "quillet/system/FairScheduler.h"
#include "quillet/system/ThreadPool.h"

namespace Quillet::System {

// The handler object given to an asynchronous operation; copies share the
// prepared item, and the first completion consumes it.
template <class... Values>
class BinderCallbackFunctor {
public:
    using Handler = std::function<void(const Values&...)>;

    BinderCallbackFunctor(Handler handler, WorkItemPtr item)
        : _state(std::make_shared<State>(State{std::move(handler), std::move(item)})) {}

    template <class... Args>
    void operator()(Args&&... values) {
        WorkItemPtr item = std::move(_state->item);
        if (!item) return;
        item->function = [handler = std::move(_state->handler),
                          stored = std::tuple<Values...>(std::forward<Args>(values)...)] {
            std::apply(handler, stored);
        };
        WorkQueue* queue = item->queue.GetPtr();
        queue->Push(std::move(item));
    }

private:
    struct State {
        Handler handler;
        WorkItemPtr item;
    };
    std::shared_ptr<State> _state;
};

using BinderCallbackFunctor_1 = BinderCallbackFunctor<boost::system::error_code>;
using BinderCallbackFunctor_2 = BinderCallbackFunctor<boost::system::error_code, std::size_t>;
using ResolverCallbackFunctor =
    BinderCallbackFunctor<boost::system::error_code, boost::asio::ip::tcp::resolver::results_type>;

class ThreadPoolWorkBinder {
public:
    // The input/output context of the calling thread's pool;
    // WrongThreadException on a thread outside any pool.
    virtual boost::asio::io_context& GetIOContext() = 0;
    virtual BinderCallbackFunctor_1 Bind(BinderCallbackFunctor_1::Handler handler,
                                         WorkQueue& queue) = 0;
    // useCompletionQueue 1: the handler runs on the queue's completion queue.
    virtual BinderCallbackFunctor_1 Bind(BinderCallbackFunctor_1::Handler handler,
                                         WorkQueue& queue, int32_t useCompletionQueue) = 0;
    virtual BinderCallbackFunctor_2 Bind(BinderCallbackFunctor_2::Handler handler,
                                         WorkQueue& queue) = 0;
    virtual BinderCallbackFunctor_2 Bind(BinderCallbackFunctor_2::Handler handler,
                                         WorkQueue& queue, int32_t useCompletionQueue) = 0;
    virtual ResolverCallbackFunctor Bind(ResolverCallbackFunctor::Handler handler,
                                         WorkQueue& queue, int32_t useCompletionQueue) = 0;

protected:
    ~ThreadPoolWorkBinder() = default;
};

class ThreadPoolFairWorkBinder final : public ThreadPoolWorkBinder {
public:
    boost::asio::io_context& GetIOContext() override;
    BinderCallbackFunctor_1 Bind(BinderCallbackFunctor_1::Handler handler,
                                 WorkQueue& queue) override;
    BinderCallbackFunctor_1 Bind(BinderCallbackFunctor_1::Handler handler, WorkQueue& queue,
                                 int32_t useCompletionQueue) override;
    BinderCallbackFunctor_2 Bind(BinderCallbackFunctor_2::Handler handler,
                                 WorkQueue& queue) override;
    BinderCallbackFunctor_2 Bind(BinderCallbackFunctor_2::Handler handler, WorkQueue& queue,
                                 int32_t useCompletionQueue) override;
    ResolverCallbackFunctor Bind(ResolverCallbackFunctor::Handler handler, WorkQueue& queue,
                                 int32_t useCompletionQueue) override;
};

}  // namespace Quillet::System
