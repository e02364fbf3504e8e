#pragma once
// Cancellable pending work: one-shot timers on the thread pool's input/output
// context, and items whose cancellation is a function of their holder. There
// is no periodic timer: periodic work schedules itself again from its callback.

#include <boost/asio/basic_waitable_timer.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/system/error_code.hpp>

#include <chrono>
#include <cstdint>
#include <functional>

#include "quillet/system/Locker.h"
#include "quillet/system/Mutex.h"
#include "quillet/system/Object.h"
#include "quillet/system/Ref.h"

namespace Quillet::System {

class ScheduledItem : public virtual Object {
public:
    // True when this call prevented the pending work.
    virtual bool Cancel() = 0;
    virtual Object* GetAttachment() = 0;
    // Not locked: an owner that changes it concurrently serialises itself.
    virtual void SetAttachment(Object* attachment) = 0;

protected:
    virtual ~ScheduledItem() = default;
};

class ScheduledItemMixin : public virtual ScheduledItem {
public:
    Object* GetAttachment() override { return _attachment.GetPtr(); }
    void SetAttachment(Object* attachment) override { _attachment = attachment; }

protected:
    ~ScheduledItemMixin() override = default;

private:
    Ref<Object> _attachment;
};

class CancellableItem final : public ScheduledItemMixin, public ObjectImpl {
public:
    explicit CancellableItem(std::function<bool()> cancel) : _cancel(std::move(cancel)) {}
    // Throws std::bad_function_call when made without a function.
    bool Cancel() override { return _cancel(); }

private:
    std::function<bool()> _cancel;
};

class ScheduledTimer final : public ScheduledItemMixin, public ObjectImpl {
public:
    // Microseconds of the monotonic clock.
    struct time_traits {
        using rep = int64_t;
        using period = std::micro;
        using duration = std::chrono::duration<rep, period>;
        using time_point = std::chrono::time_point<time_traits>;
        static constexpr bool is_steady = true;
        static time_point now() noexcept;
    };
    explicit ScheduledTimer(boost::asio::io_context& context);
    // Pending waits complete with operation-aborted.
    ~ScheduledTimer() override;

    // Cancels any pending wait, then calls handler (error code) once: with
    // success at now + delayUs, or with operation-aborted when cancelled or
    // destroyed first. The handler may be move-only.
    template <class Handler>
    void Schedule(int64_t delayUs, Handler&& handler) {
        Locker guard(_mutex);
        // Setting the expiry cancels a wait that is still pending.
        _timer.expires_from_now(time_traits::duration(delayUs));
        _timer.async_wait(std::forward<Handler>(handler));
    }
    // True when at least one pending wait was cancelled.
    bool Cancel() override;

private:
    Mutex _mutex;
    boost::asio::basic_waitable_timer<time_traits> _timer;
};

}  // namespace Quillet::System
