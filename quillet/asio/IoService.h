#pragma once
// Where the stream layer's asio objects live and where their completions
// run. Streams, sockets and resolvers take an I/O service at construction:
// the one of the calling pool thread by default, or one given by the caller
// (a test, or a component with an io_context of its own).
//
// Every asio object waits on asio's own epoll reactor of its io_context;
// this layer adds no reactor of its own and changes nothing inside asio.
// The io_context's own threads run asio's handlers; a service may move the
// continuation elsewhere (the process pool hands it to a worker) before the
// stream layer's completion runs. Completions never run inside the call
// that started the operation.

#include <boost/asio/io_context.hpp>
#include <boost/system/error_code.hpp>

#include <cstddef>
#include <functional>
#include <utility>

#include "quillet/system/Object.h"
#include "quillet/system/Ref.h"

namespace Quillet::System {

class WorkQueue;

class IoService : public virtual Object {
  public:
    virtual boost::asio::io_context& GetIoContext() = 0;
    // Runs function later on a completion thread.
    virtual void Post(std::function<void()> function) = 0;
    // Called on an io_context thread when an asynchronous operation ended:
    // runs the continuation where this service's completions run.
    virtual void Complete(std::function<void()> function) = 0;

  protected:
    ~IoService() = default;
};

// Completions run on whatever threads run the given context, which must
// outlive every object made on it.
class ContextIoService final : public IoService, public ObjectImpl {
  public:
    explicit ContextIoService(boost::asio::io_context& context) : _context(context) {}

    boost::asio::io_context& GetIoContext() override { return _context; }
    void Post(std::function<void()> function) override;
    void Complete(std::function<void()> function) override { function(); }

  private:
    boost::asio::io_context& _context;
};

// The I/O service of the calling thread's pool; WrongThreadException "Wrong
// Thread" on a thread that belongs to no pool.
void GetCurrentIoService(Ref<IoService>& out);
// Asio objects on the context of service (not null), completions as work
// items of queue.
void CreateQueueIoService(IoService* service, WorkQueue* queue, Ref<IoService>& out);

using ErrorHandler = std::function<void(const boost::system::error_code&)>;
using IoHandler = std::function<void(const boost::system::error_code&, size_t)>;

// Handlers for asio operations whose continuation runs through the service;
// each is for one call, as asio makes it.
ErrorHandler WrapHandler(IoService* service, ErrorHandler handler);
IoHandler WrapHandler(IoService* service, IoHandler handler);

// Inside a continuation of service running on this thread (and for a
// bounded number of functions per continuation, so that one busy stream
// cannot hold the thread): takes function, to run on this thread once that
// continuation has returned, and returns true. Elsewhere false, nothing taken.
bool DeferCompletion(IoService* service, std::function<void()>& function);
// Runs handler(error, bytes) later as a continuation of service: through
// DeferCompletion when it takes it, else through the service's Post; either
// way never inside this call.
void CompleteLater(IoService* service, IoHandler handler,
                   const boost::system::error_code& error, size_t bytes);
// Whether DeferCompletion would take a function now.
bool CanDeferCompletion(IoService* service);

}  // namespace Quillet::System
