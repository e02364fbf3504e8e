#pragma once
// The positional message formatter. A format holds the placeholders %1 to %9
// (one digit each, so %10 is argument 1 and a '0'), "%%" for a percent sign;
// any other '%' sequence passes through unchanged and a lone '%' at the end
// prints nothing. A placeholder beyond the arguments given prints nothing.
//
// Each argument is a FormatArg record built on the caller's stack; the spec
// forms take a printf conversion for one value, such as "%02d" or "%08lX".

#include <concepts>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

namespace Quillet {

class Object;
class SystemException;
class Writer;
template <class T>
class Ref;

// An argument that renders itself.
class Printable {
public:
    virtual void Print(Writer& writer, const char* spec) const = 0;

protected:
    ~Printable() = default;
};

class FormatArg {
public:
    enum Tag : uint8_t {
        kBool,
        kChar,
        kInt8Spec,
        kInt32,
        kInt32Spec,
        kUInt32,
        kUInt32Spec,
        kInt64,
        kInt64Spec,
        kUInt64,
        kUInt64Spec,
        kCString,
        kString,
        kBytes,
        kObject,
        kPointer,
        kPointerSpec,
        kFloat,
        kFloatSpec,
        kDouble,
        kDoubleSpec,
        kPrintable,
        kException,
        kExceptionBacktrace,
        kCallback,
        kErrorCode,
        kSystemError,
    };

    // Writes whatever it likes for the value.
    using Callback = void (*)(Writer& writer, const void* value, const char* spec);

    FormatArg(bool v) : _tag(kBool) { _value.b = v; }
    FormatArg(char v) : _tag(kChar) { _value.c = v; }
    FormatArg(signed char v) : FormatArg(static_cast<int>(v)) {}
    FormatArg(unsigned char v) : FormatArg(static_cast<unsigned>(v)) {}
    FormatArg(signed char v, const char* spec) : _tag(kInt8Spec), _spec(spec) { _value.i32 = v; }
    FormatArg(unsigned char v, const char* spec) : _tag(kInt8Spec), _spec(spec) {
        _value.i32 = v;
    }
    FormatArg(short v) : FormatArg(static_cast<int>(v)) {}
    FormatArg(unsigned short v) : FormatArg(static_cast<unsigned>(v)) {}
    FormatArg(short v, const char* spec) : FormatArg(static_cast<int>(v), spec) {}
    FormatArg(unsigned short v, const char* spec) : FormatArg(static_cast<unsigned>(v), spec) {}
    FormatArg(int v) : _tag(kInt32) { _value.i32 = v; }
    FormatArg(int v, const char* spec) : _tag(kInt32Spec), _spec(spec) { _value.i32 = v; }
    FormatArg(unsigned v) : _tag(kUInt32) { _value.u32 = v; }
    FormatArg(unsigned v, const char* spec) : _tag(kUInt32Spec), _spec(spec) { _value.u32 = v; }
    FormatArg(long v) : _tag(kInt64) { _value.i64 = v; }
    FormatArg(long long v) : _tag(kInt64) { _value.i64 = v; }
    FormatArg(long v, const char* spec) : _tag(kInt64Spec), _spec(spec) { _value.i64 = v; }
    FormatArg(long long v, const char* spec) : _tag(kInt64Spec), _spec(spec) { _value.i64 = v; }
    FormatArg(unsigned long v) : _tag(kUInt64) { _value.u64 = v; }
    FormatArg(unsigned long long v) : _tag(kUInt64) { _value.u64 = v; }
    FormatArg(unsigned long v, const char* spec) : _tag(kUInt64Spec), _spec(spec) {
        _value.u64 = v;
    }
    FormatArg(unsigned long long v, const char* spec) : _tag(kUInt64Spec), _spec(spec) {
        _value.u64 = v;
    }
    // "(null)" for a null pointer.
    FormatArg(const char* s) : _tag(kCString) { _value.p = s; }
    // Every byte, NULs included.
    FormatArg(const std::string& s) : _tag(kString) { _value.p = &s; }
    FormatArg(const char* data, uint32_t length) : _tag(kBytes) {
        _value.bytes = {data, length};
    }
    FormatArg(std::string_view s) : FormatArg(s.data(), static_cast<uint32_t>(s.size())) {}
    // ToString of the object; "(null)" for a null pointer.
    FormatArg(const Object* o) : _tag(kObject) { _value.p = o; }
    template <class T>
    FormatArg(const Ref<T>& r) : FormatArg(static_cast<const Object*>(r.GetPtr())) {}
    // 16 lower-case hexadecimal digits.
    FormatArg(const void* p) : _tag(kPointer) { _value.p = p; }
    FormatArg(const void* p, const char* spec) : _tag(kPointerSpec), _spec(spec) { _value.p = p; }
    FormatArg(float v) : _tag(kFloat) { _value.f = v; }
    FormatArg(float v, const char* spec) : _tag(kFloatSpec), _spec(spec) { _value.f = v; }
    FormatArg(double v) : _tag(kDouble) { _value.d = v; }
    FormatArg(double v, const char* spec) : _tag(kDoubleSpec), _spec(spec) { _value.d = v; }
    FormatArg(const Printable& p, const char* spec = nullptr) : _tag(kPrintable), _spec(spec) {
        _value.p = &p;
    }
    // Type name, "(", what, ")"; "(null)" for a null pointer.
    FormatArg(const std::exception& e) : FormatArg(&e) {}
    FormatArg(const std::exception* e) : _tag(kException) { _value.p = e; }
    // Error number, "(", what, ")".
    FormatArg(const SystemException& e) : _tag(kSystemError) { _value.p = &e; }
    FormatArg(const SystemException* e) : _tag(kSystemError) { _value.p = e; }
    FormatArg(const void* value, Callback callback, const char* spec = nullptr)
        : _tag(kCallback), _spec(spec) {
        _value.call = {value, callback};
    }
    // An error code (number and category): number, "(", message, ")".
    template <class E>
        requires requires(const E& e) {
            { e.value() } -> std::convertible_to<int>;
            { e.message() } -> std::convertible_to<std::string>;
            e.category();
        }
    FormatArg(const E& code) : _tag(kErrorCode) {
        _value.error = {&code, &ErrorCodeText<E>};
    }

    // The exception as above, then a newline and its backtrace, without the
    // frames every exception shares and at most the configured number.
    static FormatArg WithBacktrace(const std::exception* e) {
        FormatArg arg(e);
        arg._tag = kExceptionBacktrace;
        return arg;
    }

    Tag GetTag() const { return _tag; }
    // The length the string entry points reserve for the argument.
    size_t GetReservedLength() const;
    void Print(Writer& writer) const;
    void ToString(std::string& out) const;
    std::string ToString() const;

private:
    using ErrorText = std::string (*)(const void* code, int* number);
    template <class E>
    static std::string ErrorCodeText(const void* code, int* number) {
        const E& e = *static_cast<const E*>(code);
        *number = static_cast<int>(e.value());
        return e.message();
    }

    Tag _tag;
    union {
        bool b;
        char c;
        int32_t i32;
        uint32_t u32;
        int64_t i64;
        uint64_t u64;
        float f;
        double d;
        const void* p;
        struct {
            const char* data;
            uint32_t length;
        } bytes;
        struct {
            const void* value;
            Callback callback;
        } call;
        struct {
            const void* code;
            ErrorText text;
        } error;
    } _value;
    const char* _spec = nullptr;
};

// The cores: count records at args.
void PrintV(Writer& writer, std::string_view format, const FormatArg* args, size_t count);
void AppendFormatV(std::string& out, std::string_view format, const FormatArg* args,
                   size_t count);

template <class... Args>
void Print(Writer& writer, std::string_view format, const Args&... args) {
    static_assert(sizeof...(Args) <= 9, "a format takes at most nine arguments");
    if constexpr (sizeof...(Args) == 0) {
        PrintV(writer, format, nullptr, 0);
    } else {
        const FormatArg packed[] = {FormatArg(args)...};
        PrintV(writer, format, packed, sizeof...(Args));
    }
}

template <class... Args>
void AppendFormat(std::string& out, std::string_view format, const Args&... args) {
    static_assert(sizeof...(Args) <= 9, "a format takes at most nine arguments");
    if constexpr (sizeof...(Args) == 0) {
        AppendFormatV(out, format, nullptr, 0);
    } else {
        const FormatArg packed[] = {FormatArg(args)...};
        AppendFormatV(out, format, packed, sizeof...(Args));
    }
}

template <class... Args>
std::string FormatString(std::string_view format, const Args&... args) {
    std::string out;
    AppendFormat(out, format, args...);
    return out;
}

// Debug settings, read at start-up: the most backtrace frames an exception
// argument with backtrace prints (0: none; default 64), and the innermost
// frames that every exception's backtrace shares, which it leaves out.
void SetExceptionBacktraceLogSize(int32_t frames);
int32_t GetExceptionBacktraceLogSize();
void SetSharedExceptionFrames(const std::vector<uint64_t>& frames);

}  // namespace Quillet
