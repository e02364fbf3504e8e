#pragma once
// The exception hierarchy. Every exception carries its message and the
// backtrace of the place where it was made, copies itself onto the heap
// (Clone) and throws itself again as its own dynamic type (Throw).

#include <sys/types.h>

#include <exception>
#include <string>
#include <typeinfo>
#include <utility>

#include "quillet/system/Backtrace.h"
#include "quillet/system/Ref.h"

namespace Quillet {

class Throwable : public std::exception {
public:
    explicit Throwable(const char* message);
    explicit Throwable(const std::string& message);
    explicit Throwable(std::string&& message);
    Throwable(const Throwable& other);  // shares the backtrace
    Throwable& operator=(const Throwable&) = delete;
    ~Throwable() override;

    const char* what() const noexcept override { return _message.c_str(); }
    virtual System::Backtrace* GetBacktrace() const { return _backtrace.GetPtr(); }
    virtual void LogException() const;
    virtual std::string GetBacktraceText() const;

    const std::string& GetMessage() const { return _message; }

private:
    void Capture();

    std::string _message;
    Ref<System::Backtrace> _backtrace;
};

class Exception : public Throwable {
public:
    using Throwable::Throwable;
    Exception() : Throwable("") {}
    Exception(const Exception&) = default;

    virtual Exception* Clone() const { return new Exception(*this); }
    [[noreturn]] virtual void Throw() const { throw Exception(*this); }
};

// The root of the errors that the platform's own layers raise (no code of
// this system raises one): apart from the exceptions, because a catch of
// Exception must not take them for an ordinary failure. Its text is its
// message; an error may leave a given kernel thread unable to go on.
class VmRootError : public Throwable {
public:
    using Throwable::Throwable;
    VmRootError(const VmRootError&) = default;

    virtual bool IsUnrecoverable(pid_t thread) const {
        (void)thread;
        return false;
    }
};

// The log text of an exception: "\n\nException: ...\nType: ...\nBacktrace:\n...".
std::string FormatExceptionLog(const Throwable& e);

// Sink of LogException; the logging layer points it at the default logger.
// Returns false when the logger does not admit the level error.
using ExceptionLogSink = bool (*)(const std::string& text);
void SetExceptionLogSink(ExceptionLogSink sink);

}  // namespace Quillet

// Declares the constructors, Clone and Throw of an exception class whose
// default text is `usual`.
#define QUILLET_EXCEPTION_MEMBERS(Name, Base, usual)                    \
public:                                                                  \
    Name() : Base(usual) {}                                              \
    explicit Name(const char* message) : Base(message) {}                \
    explicit Name(const std::string& message) : Base(message) {}         \
    explicit Name(std::string&& message) : Base(std::move(message)) {}   \
    Name(const Name&) = default;                                         \
    Name* Clone() const override { return new Name(*this); }             \
    [[noreturn]] void Throw() const override { throw Name(*this); }

#define QUILLET_DECLARE_EXCEPTION(Name, Base, usual) \
    class Name : public Base {                       \
        QUILLET_EXCEPTION_MEMBERS(Name, Base, usual) \
    }

namespace Quillet {

QUILLET_DECLARE_EXCEPTION(AlreadyExistsException, Exception, "Already Exists");
QUILLET_DECLARE_EXCEPTION(AlreadyInitializedException, Exception, "Already initialized");
QUILLET_DECLARE_EXCEPTION(Base64FormatException, Exception, "Invalid base64-encoded string");
QUILLET_DECLARE_EXCEPTION(CanceledException, Exception, "Operation was canceled");
QUILLET_DECLARE_EXCEPTION(DateTimeFormatException, Exception, "Error formatting DateTime");
QUILLET_DECLARE_EXCEPTION(FileFormatException, Exception, "File Format Exception");
QUILLET_DECLARE_EXCEPTION(FullException, Exception, "Full");
QUILLET_DECLARE_EXCEPTION(IOException, Exception, "IO error");
QUILLET_DECLARE_EXCEPTION(InProgressException, Exception, "Operation is already in progress");
QUILLET_DECLARE_EXCEPTION(InternalErrorException, Exception, "Internal error");
QUILLET_DECLARE_EXCEPTION(InvalidArgumentException, Exception, "Invalid argument");
QUILLET_DECLARE_EXCEPTION(InvalidStateException, Exception, "Invalid state");
QUILLET_DECLARE_EXCEPTION(NotFoundException, Exception, "Object not found");
QUILLET_DECLARE_EXCEPTION(NotSupportedException, Exception, "Not Supported");
QUILLET_DECLARE_EXCEPTION(NotSupportedVersionException, Exception, "Not supported version");
QUILLET_DECLARE_EXCEPTION(NumberFormatException, Exception, "Error formatting number");
QUILLET_DECLARE_EXCEPTION(NumberRangeException, NumberFormatException, "Number range exception");
QUILLET_DECLARE_EXCEPTION(ResourceInUseException, Exception, "Resource in use");
QUILLET_DECLARE_EXCEPTION(TimeoutException, Exception, "Operation timed out");
QUILLET_DECLARE_EXCEPTION(TypeMismatchException, Exception, "Type Mismatch");
QUILLET_DECLARE_EXCEPTION(WrongThreadException, Exception, "Wrong Thread");

// "Not initialized: %1 %2".
class NotInitializedException : public Exception {
public:
    NotInitializedException(const std::string& what, const std::string& detail);
    NotInitializedException(const NotInitializedException&) = default;
    NotInitializedException* Clone() const override {
        return new NotInitializedException(*this);
    }
    [[noreturn]] void Throw() const override { throw NotInitializedException(*this); }
    const std::string& GetWhat() const { return _what; }
    const std::string& GetDetail() const { return _detail; }

private:
    std::string _what, _detail;
};

// The system's text for an error number, or its hint text after a caller's text.
class SystemException : public Exception {
public:
    explicit SystemException(int error);
    SystemException(int error, const std::string& text);
    SystemException(const SystemException&) = default;
    SystemException* Clone() const override { return new SystemException(*this); }
    [[noreturn]] void Throw() const override { throw SystemException(*this); }
    int GetErrorNumber() const { return _error; }

private:
    int _error;
};

// File errors: the message is the reason, " : " and the path.
class FileIOException : public Exception {
public:
    FileIOException(const std::string& path, const std::string& reason);
    FileIOException(const FileIOException&) = default;
    FileIOException* Clone() const override { return new FileIOException(*this); }
    [[noreturn]] void Throw() const override { throw FileIOException(*this); }
    const std::string& GetPath() const { return _path; }
    const std::string& GetReason() const { return _reason; }

private:
    std::string _path, _reason;
};

#define QUILLET_DECLARE_FILE_EXCEPTION(Name, reasonText)                          \
    class Name : public FileIOException {                                         \
    public:                                                                       \
        static constexpr const char* Reason = reasonText;                         \
        explicit Name(const std::string& path) : FileIOException(path, Reason) {} \
        Name(const Name&) = default;                                              \
        Name* Clone() const override { return new Name(*this); }                  \
        [[noreturn]] void Throw() const override { throw Name(*this); }           \
    }

QUILLET_DECLARE_FILE_EXCEPTION(FileIOAlreadyExistsException, "File already exists ");
QUILLET_DECLARE_FILE_EXCEPTION(FileIOLockFailedException, "Failed to lock file ");
QUILLET_DECLARE_FILE_EXCEPTION(FileIONoSpaceException, "No space left ");
QUILLET_DECLARE_FILE_EXCEPTION(FileIONotFoundException, "Could not find file ");
QUILLET_DECLARE_FILE_EXCEPTION(FileIOPermissionDeniedException, "Permission denied for file ");

// Shared throwers.
[[noreturn]] void ThrowSystemException();
[[noreturn]] void ThrowSystemException(int error);
[[noreturn]] void ThrowFileIOException(const std::string& path, int error);
[[noreturn]] void ThrowGzipException(int code, const std::string& path,
                                     const std::string& text);
[[noreturn]] void ThrowTypeMismatchException(const std::type_info& expected,
                                             const std::type_info& found);
[[noreturn]] void ThrowNotSupported();

// Checked down-cast: the object must be of the required type.
template <class To, class From>
To* CheckedCast(From* p) {
    if (!p) return nullptr;
    To* to = dynamic_cast<To*>(p);
    if (!to) ThrowTypeMismatchException(typeid(To), typeid(*p));
    return to;
}

// Text appended to system error messages for a few well-known numbers.
std::string GetErrorHint(int error);

namespace System {
// The system's text for an error number, in UTF-8.
std::string GetErrorText(int error);
}  // namespace System

}  // namespace Quillet

#include "quillet/system/ExceptionLayers.h"
