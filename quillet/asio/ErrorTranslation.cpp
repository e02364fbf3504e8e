#include "quillet/asio/ErrorTranslation.h"

#include <cstdlib>
#include <cstring>
#include <string>

#include "lib/misc/codeset.h"
#include "lib/ssl/ssl.h"
#include "lib/ssl/sslLib.h"

namespace Quillet::System {

namespace {

constexpr int kCanceled = 125;
// The TLS library's short-read code, as the TLS category carries it.
constexpr int kTlsShortRead = 0x140000DB;

const boost::system::error_condition& InvalidArgumentCondition() {
    static const boost::system::error_condition condition(
        EINVAL, boost::system::generic_category());
    return condition;
}

std::string ToUtf8(const std::string& text) {
    char* converted = nullptr;
    size_t length = 0;
    if (!CodeSet_LocaleToUtf8(text.data(), text.size(), &converted, &length)) return text;
    std::string out(converted, length);
    std::free(converted);
    return out;
}

std::string TlsErrorText(const boost::system::error_code& code) {
    // The stream category holds the TLS layer's own codes, not library codes.
    if (std::strcmp(code.category().name(), "asio.ssl") == 0 && SSL_IsInitialized()) {
        char buffer[256];
        SslLib::ERR_error_string_n(static_cast<unsigned long>(code.value()), buffer,
                                   sizeof buffer);
        return buffer;
    }
    return code.message();
}

}  // namespace

bool IsTlsCategory(const boost::system::error_category& category) {
    const char* name = category.name();
    return std::strcmp(name, "asio.ssl") == 0 ||
           std::strcmp(name, "asio.ssl.stream") == 0;
}

bool IsTlsTruncated(const boost::system::error_code& code) {
    const char* name = code.category().name();
    if (std::strcmp(name, "asio.ssl") == 0) return code.value() == kTlsShortRead;
    // stream_truncated of the stream category.
    return std::strcmp(name, "asio.ssl.stream") == 0 && code.value() == 1;
}

boost::system::error_code SocketOptionHookError() {
    return boost::system::error_code(-1, boost::system::system_category());
}

std::shared_ptr<Exception> ErrorCodeToException(const boost::system::error_code& code) {
    const int value = code.value();
    if (value == 0) return nullptr;
    if (value == kCanceled) return std::make_shared<CanceledException>();
    if (IsTlsCategory(code.category())) {
        std::string reason = TlsErrorText(code);
        return std::make_shared<Ssl::SSLException>(
            reason, "SSL Exception: " + reason + GetErrorHint(value));
    }
    if (code == InvalidArgumentCondition())
        return std::make_shared<InvalidArgumentException>();
    if (code == SocketOptionHookError()) {
        return std::make_shared<InternalErrorException>(
            "Internal error caused (probably) by a firewall blocking access to the "
            "loopback "
            "interface: unsupported scenario.");
    }
    return std::make_shared<SystemException>(value, ToUtf8(code.message()));
}

std::shared_ptr<Exception> ErrorCodeToException(
    const boost::system::system_error& error) {
    return ErrorCodeToException(error.code());
}

void ThrowErrorCode(const boost::system::error_code& code) {
    std::shared_ptr<Exception> e = ErrorCodeToException(code);
    if (e) e->Throw();
}

void ThrowErrorCode(const boost::system::system_error& error) {
    ThrowErrorCode(error.code());
}

}  // namespace Quillet::System
