#pragma once
// TCP keep-alive and raw socket options on the descriptor of a connected
// stream, and the application of a process-wide keep-alive record to a new
// connection. The system keeps the keep-alive times in whole seconds; these
// operations take and give microseconds, rounding set times up.
//
// Failures of the non-Try operations: a closed stream or no socket raises
// InvalidArgumentException, an unsupported option NotSupportedException,
// anything else SystemException.

#include <cstdint>

#include "quillet/asio/GenericStream.h"
#include "quillet/main/config/TcpKeepAliveSettings.h"
#include "quillet/system/Object.h"

namespace Quillet::System {

class TCPNativeOptions : public virtual Object {
  public:
    virtual void EnableKeepAlive() = 0;
    virtual void DisableKeepAlive() = 0;
    virtual bool IsKeepAliveEnabled() = 0;
    virtual void SetKeepAliveIdleTime(int64_t microseconds) = 0;
    virtual void SetKeepAliveProbeTime(int64_t microseconds) = 0;
    // A bad value still throws; a refusal by the system answers false.
    virtual bool TrySetKeepAliveProbeTime(int64_t microseconds) = 0;
    virtual void SetKeepAliveProbeCount(int32_t count) = 0;
    virtual bool TrySetKeepAliveProbeCount(int32_t count) = 0;
    virtual int64_t GetKeepAliveIdleTime() = 0;
    virtual int64_t GetKeepAliveProbeTime() = 0;
    virtual int32_t GetKeepAliveProbeCount() = 0;
    // The system's setsockopt: 0 or -1, never an exception.
    virtual int32_t SetSockOpt(int32_t level, int32_t name, const void* value,
                               uint32_t length) = 0;

  protected:
    ~TCPNativeOptions() = default;
};

namespace KeepAlive {

// Microseconds to whole seconds, rounded up: InvalidArgumentException
// "Negative values are not accepted" or "Value too big".
int32_t ToSeconds(int64_t microseconds);

// The operations on one descriptor.
void SetFlag(int handle, bool on);
bool GetFlag(int handle);
void SetInt(int handle, int option, int32_t value);
bool TrySetInt(int handle, int option, int32_t value);
int32_t GetInt(int handle, int option);
int32_t SetSockOpt(int handle, int32_t level, int32_t name, const void* value,
                   uint32_t length);

}  // namespace KeepAlive

// The options over a stream class (GenericStream or GenericClientSocket);
// they act on the io object's descriptor at the moment of the call (-1, so
// "Invalid argument", while there is none).
template <class Base>
class TCPNativeOptionsImpl : public virtual TCPNativeOptions, public Base {
  public:
    using Base::Base;

    void EnableKeepAlive() override { KeepAlive::SetFlag(Handle(), true); }
    void DisableKeepAlive() override { KeepAlive::SetFlag(Handle(), false); }
    bool IsKeepAliveEnabled() override { return KeepAlive::GetFlag(Handle()); }
    void SetKeepAliveIdleTime(int64_t microseconds) override {
        KeepAlive::SetInt(Handle(), IdleOption, KeepAlive::ToSeconds(microseconds));
    }
    void SetKeepAliveProbeTime(int64_t microseconds) override {
        KeepAlive::SetInt(Handle(), IntervalOption, KeepAlive::ToSeconds(microseconds));
    }
    bool TrySetKeepAliveProbeTime(int64_t microseconds) override {
        return KeepAlive::TrySetInt(Handle(), IntervalOption,
                                    KeepAlive::ToSeconds(microseconds));
    }
    void SetKeepAliveProbeCount(int32_t count) override {
        KeepAlive::SetInt(Handle(), CountOption, count);
    }
    bool TrySetKeepAliveProbeCount(int32_t count) override {
        return KeepAlive::TrySetInt(Handle(), CountOption, count);
    }
    int64_t GetKeepAliveIdleTime() override {
        return static_cast<int64_t>(KeepAlive::GetInt(Handle(), IdleOption)) * 1000000;
    }
    int64_t GetKeepAliveProbeTime() override {
        return static_cast<int64_t>(KeepAlive::GetInt(Handle(), IntervalOption)) *
               1000000;
    }
    int32_t GetKeepAliveProbeCount() override {
        return KeepAlive::GetInt(Handle(), CountOption);
    }
    int32_t SetSockOpt(int32_t level, int32_t name, const void* value,
                       uint32_t length) override {
        return KeepAlive::SetSockOpt(Handle(), level, name, value, length);
    }

  private:
    // TCP_KEEPIDLE, TCP_KEEPINTVL, TCP_KEEPCNT.
    static constexpr int IdleOption = 4;
    static constexpr int IntervalOption = 5;
    static constexpr int CountOption = 6;

    int Handle() {
        Ref<StreamIoObject> io = this->GetIoObject();
        return io ? io->GetNativeHandle() : -1;
    }
};

// Applies a keep-alive record to a connection when it is enabled. Failures
// are logged under the role ("client" or "server"), never thrown: the
// connection keeps whatever was set before the failure.
void ApplyKeepAlive(TCPNativeOptions* options,
                    const Service::TcpKeepAliveSettings& settings, const char* role);

}  // namespace Quillet::System
