/*
 * Pins down how error codes become exceptions: which type each code gives, what its message says,
 * and that throwing keeps the type. A table covers the general rules; separate tests look at
 * success, the details kept in a system error, and TLS errors. Most checks use
 * ErrorCodeToException, which returns the exception without throwing it, and ThrowErrorCode is
 * tested for the throw itself.
 */
#include "quillet/asio/ErrorTranslation.h"

#include <gtest/gtest.h>

#include <boost/asio/error.hpp>
#include <boost/asio/ssl/error.hpp>

#include <string>

namespace Quillet::System {
namespace {

using boost::system::error_code;

bool EndsWith(const std::string& text, const std::string& tail) {
    // The size test comes first because the subtraction would wrap for a text shorter than the
    // tail.
    return text.size() >= tail.size() &&
           text.compare(text.size() - tail.size(), tail.size(), tail) == 0;
}

// A zero code means success: no exception object, and no throw.
TEST(ErrorTranslationTest, ZeroGivesNoException) {
    EXPECT_EQ(ErrorCodeToException(error_code()), nullptr);
    EXPECT_NO_THROW(ThrowErrorCode(error_code()));
}

// One row per rule; the first matching rule wins.
TEST(ErrorTranslationTest, RulesByCode) {
    // The type is held by reference because type_info cannot be copied.
    struct Case {
        error_code code;
        const std::type_info& type;
        std::string message;  // whole message, or empty to skip
    };
    // Codes 125 and 22 appear under both the system and the generic category, since either must
    // give the same exception.
    const Case cases[] = {
        {error_code(125, boost::system::system_category()), typeid(CanceledException),
         "Operation was canceled"},
        {error_code(125, boost::system::generic_category()), typeid(CanceledException),
         "Operation was canceled"},
        {boost::asio::error::operation_aborted, typeid(CanceledException),
         "Operation was canceled"},
        {error_code(22, boost::system::system_category()),
         typeid(InvalidArgumentException), "Invalid argument"},
        {error_code(22, boost::system::generic_category()),
         typeid(InvalidArgumentException), "Invalid argument"},
        {SocketOptionHookError(), typeid(InternalErrorException),
         "Internal error caused (probably) by a firewall blocking access to the loopback "
         "interface: unsupported scenario."},
        {error_code(-1, boost::system::generic_category()), typeid(SystemException), ""},
        {boost::asio::error::eof, typeid(SystemException), "End of file"},
        {error_code(111, boost::system::system_category()), typeid(SystemException),
         "Connection refused: The remote service is not running, OR is overloaded, OR a "
         "firewall is rejecting connections."},
    };
    for (const Case& c : cases) {
        // Names the failing row, for example "system 125".
        SCOPED_TRACE(c.code.category().name() + std::string(" ") +
                     std::to_string(c.code.value()));
        auto e = ErrorCodeToException(c.code);
        // Stops here on null, since the lines below dereference the pointer.
        ASSERT_NE(e, nullptr);
        // Compares the exact dynamic type; a dynamic_cast would also accept a class derived from
        // the expected one.
        EXPECT_EQ(typeid(*e), c.type);
        if (!c.message.empty()) {
            EXPECT_EQ(e->GetMessage(), c.message);
        }
    }
}

TEST(ErrorTranslationTest, SystemErrorKeepsNumberAndHint) {
    auto e = ErrorCodeToException(error_code(104, boost::system::system_category()));
    auto* system = dynamic_cast<SystemException*>(e.get());
    ASSERT_NE(system, nullptr);
    EXPECT_EQ(system->GetErrorNumber(), 104);
    // Only the tail is compared, so the text before the hint may vary.
    EXPECT_TRUE(EndsWith(system->GetMessage(), GetErrorHint(104)))
        << system->GetMessage();
}

TEST(ErrorTranslationTest, ThrowKeepsDynamicType) {
    // Throwing through a base reference would slice the object to the base type, and these
    // specific types would no longer match.
    EXPECT_THROW(ThrowErrorCode(boost::asio::error::operation_aborted),
                 CanceledException);
    // The overload for system_error must follow the same rules as the one for plain codes.
    EXPECT_THROW(
        ThrowErrorCode(boost::system::system_error(boost::asio::error::invalid_argument)),
        InvalidArgumentException);
    EXPECT_THROW(ThrowErrorCode(boost::asio::error::connection_refused), SystemException);
}

TEST(ErrorTranslationTest, TlsCodesBecomeSslExceptions) {
    error_code tls(0x0A000126, boost::asio::error::get_ssl_category());
    auto e = ErrorCodeToException(tls);
    auto* ssl = dynamic_cast<Ssl::SSLException*>(e.get());
    ASSERT_NE(ssl, nullptr);
    EXPECT_EQ(ssl->GetMessage().rfind("SSL Exception: ", 0), 0u) << ssl->GetMessage();
    // The reason must come without the prefix; with the next check, this shows that the message
    // carries it just once.
    EXPECT_EQ(ssl->GetReason().rfind("SSL Exception", 0), std::string::npos);
    EXPECT_EQ(ssl->GetMessage(), "SSL Exception: " + ssl->GetReason());

    // A connection cut off without a TLS close is an SSLException as well. IsTlsTruncated picks it
    // out and must not claim a plain end of file.
    auto truncated =
        ErrorCodeToException(error_code(boost::asio::ssl::error::stream_truncated));
    EXPECT_NE(dynamic_cast<Ssl::SSLException*>(truncated.get()), nullptr);
    EXPECT_TRUE(IsTlsTruncated(boost::asio::ssl::error::stream_truncated));
    EXPECT_FALSE(IsTlsTruncated(boost::asio::error::eof));
}

}  // namespace
}  // namespace Quillet::System
