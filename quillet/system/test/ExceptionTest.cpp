/*
 * Checks the exception classes and the helpers that build them from error numbers, zlib codes and
 * failed casts. Exact message texts are compared, so rewording a message or hint means changing
 * the expectations here too. Other tests follow an exception after it is made: copied, cloned,
 * rethrown on another thread, caught through a base class or turned into log text.
 */
#include <gtest/gtest.h>

#include <errno.h>

#include <memory>
#include <thread>

#include "quillet/system/Exception.h"

using namespace Quillet;

TEST(ExceptionTest, CloneRethrownOnAnotherThreadKeepsTypeAndMessage) {
    std::unique_ptr<Exception> stored;
    try {
        throw SystemException(ECONNREFUSED);
    } catch (const Exception& e) {
        // The caller owns the clone. Cloning through the base reference keeps the derived type,
        // which copying into an Exception would slice off.
        stored.reset(e.Clone());
    }
    std::string caught;
    int number = 0;
    std::thread([&] {
        try {
            // Throw raises the stored object as its own type, so the SystemException handler
            // matches. Any other type ends in the catch-all, since an exception leaving the thread
            // function would terminate the program; number then stays 0 and the checks below fail.
            stored->Throw();
        } catch (const SystemException& e) {
            caught = e.what();
            number = e.GetErrorNumber();
        } catch (...) {
        }
    }).join();
    EXPECT_EQ(number, ECONNREFUSED);
    EXPECT_EQ(caught, std::string(stored->what()));
    EXPECT_NE(caught.find("firewall is rejecting connections."), std::string::npos);
}

TEST(ExceptionTest, CopySharesBacktrace) {
    InvalidStateException e;
    // The exception is never thrown here, so the backtrace must already be taken on construction.
    // The copy and the clone refer to that same one instead of capturing their own.
    ASSERT_NE(e.GetBacktrace(), nullptr);
    InvalidStateException copy(e);
    EXPECT_EQ(copy.GetBacktrace(), e.GetBacktrace());
    std::unique_ptr<Exception> clone(e.Clone());
    EXPECT_EQ(clone->GetBacktrace(), e.GetBacktrace());
    EXPECT_NE(e.GetBacktraceText().find("[backtrace begin]"), std::string::npos);
}

TEST(ExceptionTest, UsualTexts) {
    struct Case {
        std::unique_ptr<Exception> e;
        const char* text;
    };
    // Some texts depend on the arguments: the HTTP text omits the status 404, the true flag turns
    // the name into "Group ops", and SystemException appends the hint for its error number to the
    // given message.
    Case cases[] = {
        {std::make_unique<AlreadyExistsException>(), "Already Exists"},
        {std::make_unique<Base64FormatException>(), "Invalid base64-encoded string"},
        {std::make_unique<CanceledException>(), "Operation was canceled"},
        {std::make_unique<InvalidArgumentException>(), "Invalid argument"},
        {std::make_unique<NotFoundException>(), "Object not found"},
        {std::make_unique<NotSupportedException>(), "Not Supported"},
        {std::make_unique<NumberRangeException>(), "Number range exception"},
        {std::make_unique<TimeoutException>(), "Operation timed out"},
        {std::make_unique<WrongThreadException>(), "Wrong Thread"},
        {std::make_unique<NotInitializedException>("pool", "yet"), "Not initialized: pool yet"},
        {std::make_unique<Crypto::CryptoException>("bad key"), "Crypto Exception: bad key"},
        {std::make_unique<Ssl::SSLException>("handshake"), "SSL Exception: handshake"},
        {std::make_unique<Http::HttpException>(404, "Not Found"),
         "HTTP error response: Not Found"},
        {std::make_unique<Authorize::AuthUserNotFoundException>("ops", true), "Group ops"},
        {std::make_unique<Xml::Security::DuplicateURIException>("#a"),
         "Duplicate URI found: #a"},
        {std::make_unique<SystemException>(EPIPE, "write failed"),
         "write failed: The communication pipe/socket is explicitly closed by the remote "
         "service."},
    };
    for (const auto& c : cases) EXPECT_STREQ(c.e->what(), c.text);
}

TEST(ExceptionTest, FileIOExceptionByErrorNumber) {
    struct Case {
        int error;
        const char* reason;
    };
    const Case cases[] = {
        {EPERM, "Permission denied for file "}, {EACCES, "Permission denied for file "},
        {ENOENT, "Could not find file "},       {EEXIST, "File already exists "},
        {ENOSPC, "No space left "},             {ENOLCK, "Failed to lock file "},
    };
    for (const auto& c : cases) {
        try {
            ThrowFileIOException("/tmp/x", c.error);
        } catch (const FileIOException& e) {
            EXPECT_EQ(e.GetReason(), c.reason);
            EXPECT_EQ(e.GetPath(), "/tmp/x");
            // The reason ends in a space and the separator begins with one, so the full text has
            // two spaces before the colon, as in "No space left  : /tmp/x".
            EXPECT_EQ(std::string(e.what()), std::string(c.reason) + " : /tmp/x");
        }
    }
    EXPECT_THROW(ThrowFileIOException("/tmp/x", ENOENT), FileIONotFoundException);
    EXPECT_THROW(ThrowFileIOException("/tmp/x", EACCES), FileIOPermissionDeniedException);
    try {
        // An error number outside the table above is expected as a SystemException that keeps the
        // number.
        ThrowFileIOException("/tmp/x", EIO);
    } catch (const SystemException& e) {
        EXPECT_EQ(e.GetErrorNumber(), EIO);
    }
}

TEST(ExceptionTest, GzipExceptionTexts) {
    try {
        // In zlib -3 is a data error. The path shows up twice in the text: once inside the
        // composed reason and once as the suffix FileIOException adds.
        ThrowGzipException(-3, "/d/f.gz", "Failed to write file");
        FAIL();
    } catch (const FileIOException& e) {
        EXPECT_STREQ(e.what(),
                     "Failed to write file /d/f.gz Zlib error Data error : /d/f.gz");
        EXPECT_EQ(e.GetPath(), "/d/f.gz");
    }
    // zlib's -1 means the cause is in errno, so errno has to be set before the call. The result is
    // a SystemException with that number, and ENOSPC adds no hint to the message.
    errno = ENOSPC;
    try {
        ThrowGzipException(-1, "/d/f.gz", "Failed to close file");
        FAIL();
    } catch (const SystemException& e) {
        EXPECT_EQ(e.GetErrorNumber(), ENOSPC);
        EXPECT_STREQ(e.what(), "Failed to close file /d/f.gz");
    }
}

namespace {
// Wanted and Other are siblings, so an Other held as a Base cannot be cast to Wanted. Their
// namespace may add qualifiers to the printed names, so the test searches for parts of the
// message.
struct Base : ObjectImpl {};
struct Wanted : Base {};
struct Other : Base {};
}  // namespace

TEST(ExceptionTest, CheckedCastNamesBothTypes) {
    Ref<Base> b(new Other());
    try {
        CheckedCast<Wanted>(b.GetPtr());
        FAIL();
    } catch (const TypeMismatchException& e) {
        std::string m = e.what();
        EXPECT_EQ(m.rfind("Type Mismatch: expected: ", 0), 0u) << m;
        EXPECT_NE(m.find("Wanted, found: "), std::string::npos) << m;
        // The message must name the object's actual type, Other, not the Base it was reached
        // through.
        EXPECT_NE(m.find("Other"), std::string::npos) << m;
    }
}

// EXPECT_THROW also accepts types derived from the one named, so these lines pin down which
// base-class handlers catch which exceptions.
TEST(ExceptionTest, HierarchyCatches) {
    EXPECT_THROW(throw NumberRangeException(), NumberFormatException);
    EXPECT_THROW(throw FileIONoSpaceException("/x"), Exception);
    EXPECT_THROW(throw Ssl::SSLHandshakeTimeoutException("t"), Ssl::SSLException);
    EXPECT_THROW(throw NotFoundException(), std::exception);
}

TEST(ExceptionTest, ErrorHintsAndTexts) {
    // A hint brings its own leading ": ", so it can be appended straight to a message, and an
    // empty hint leaves the message as it was.
    EXPECT_EQ(GetErrorHint(0), "");
    EXPECT_EQ(GetErrorHint(111).rfind(": The remote service", 0), 0u);
    EXPECT_NE(GetErrorHint(104).find("network problem,  timeout"), std::string::npos);
    // A number without a known meaning must still yield some text.
    EXPECT_FALSE(System::GetErrorText(99999).empty());
    EXPECT_EQ(System::GetErrorText(ENOENT), "No such file or directory");
}

TEST(ExceptionTest, LogTextNamesMessageTypeAndBacktrace) {
    InvalidArgumentException e("bad value");
    std::string text = FormatExceptionLog(e);
    // Searching backwards from position 0 can match only at the start, which makes this a prefix
    // test. The type name is looked for separately because qualifiers may stand between "Type: "
    // and the class name.
    EXPECT_EQ(text.rfind("\n\nException: bad value\nType: ", 0), 0u);
    EXPECT_NE(text.find("InvalidArgumentException\nBacktrace:\n[backtrace begin]"),
              std::string::npos);
}
