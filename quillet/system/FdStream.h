#pragma once
// A blocking byte stream over one descriptor that it owns, such as a pipe end
// to a child process. The stream is its own lock: users that share it hold
// the lock around their calls; its operations take no lock themselves.

#include <sys/types.h>

#include <cstddef>
#include <cstdint>

#include "quillet/system/Mutex.h"
#include "quillet/system/Object.h"

namespace Quillet::System {

// One write call with SIGPIPE held off for the calling thread, so that a
// reader that went away answers EPIPE instead of ending the process.
ssize_t WriteWithoutSigpipe(int descriptor, const void* data, size_t length);

class FdStream : public virtual LockableObject {
  public:
    // Bytes read, 0 at the end of the stream; retried while interrupted.
    // Failures throw SystemException, also on a closed stream (EBADF).
    virtual int32_t Read(char* buffer, int32_t size) = 0;
    // Returns when every byte is written.
    virtual void Write(const char* data, int32_t length) = 0;
    // Closes the descriptor; later calls do nothing.
    virtual void Close() = 0;
    virtual bool IsOpen() = 0;
    // -1 once closed.
    virtual int32_t GetNativeHandle() = 0;

  protected:
    virtual ~FdStream() = default;
};

class FdStreamPosix final : public FdStream, public LockableObjectImpl {
  public:
    explicit FdStreamPosix(int32_t descriptor) : _descriptor(descriptor) {}
    // Closes the descriptor when it is still open.
    ~FdStreamPosix() override;

    int32_t Read(char* buffer, int32_t size) override;
    void Write(const char* data, int32_t length) override;
    void Close() override;
    bool IsOpen() override { return _descriptor >= 0; }
    int32_t GetNativeHandle() override { return _descriptor; }

  private:
    int32_t _descriptor;
};

}  // namespace Quillet::System
