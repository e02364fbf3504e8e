#pragma once
// The stream layer's own view of a continuation of an I/O service: while
// one runs on a thread, operations that it starts and that complete at once
// defer their completions to its end on the same thread (see
// DeferCompletion in IoService.h). For the layer's hot paths that build
// their continuations themselves instead of through WrapHandler.

#include <cstdint>
#include <functional>

namespace Quillet::System {

class IoService;

class ContinuationScope {
  public:
    static constexpr int32_t Budget = 16;

    // Nested in another scope of this thread: the outer one runs them.
    explicit ContinuationScope(IoService* service);
    // Runs the deferred completions.
    ~ContinuationScope();
    ContinuationScope(const ContinuationScope&) = delete;
    ContinuationScope& operator=(const ContinuationScope&) = delete;

    // The scope of this thread that would take a function for service now.
    static ContinuationScope* For(IoService* service);
    void Take(std::function<void()>& function);

  private:
    IoService* _service = nullptr;
    int32_t _taken = 0;
    std::function<void()> _pending[Budget];
};

}  // namespace Quillet::System
