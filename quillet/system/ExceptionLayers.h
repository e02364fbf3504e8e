/*
 * Defines the exception types that the upper layers throw, each adding the details a handler may
 * want beside the message. The macros and the Exception base come from Exception.h, which includes
 * this header at its very end, so that header has to be read first. Clone and Throw are overridden
 * in each class, so an exception held through a base pointer can be copied and thrown again
 * without losing its type or its extra fields. Where a class puts a prefix before its text,
 * throwers pass the bare text.
 */
#pragma once
// Exception classes of the upper layers (authorization, crypto, HTTP, TLS,
// XML); their throw sites live in those layers.

#include <cstdint>
#include <string>

#include "quillet/system/Object.h"
#include "quillet/system/Ref.h"

namespace Quillet::Authorize {

// Common base of the authorization errors below; one catch of it takes them all.
QUILLET_DECLARE_EXCEPTION(AuthException, Exception, "Authorize Exception");

class AuthPrivilegeNotFoundException : public AuthException {
public:
    // The message is fixed and does not name the privilege, so a handler that wants to report it
    // must read GetPrivilegeId.
    explicit AuthPrivilegeNotFoundException(const std::string& privilegeId)
        : AuthException("Authorize Exception"), _privilegeId(privilegeId) {}
    AuthPrivilegeNotFoundException(const AuthPrivilegeNotFoundException&) = default;
    // Returns a new heap object that the caller owns. A derived class that left this out would be
    // copied as its base and lose its own fields; the same holds for the other classes here.
    AuthPrivilegeNotFoundException* Clone() const override {
        return new AuthPrivilegeNotFoundException(*this);
    }
    // A throw expression uses the static type of its operand, so each class needs its own override
    // to be thrown again as itself.
    [[noreturn]] void Throw() const override {
        throw AuthPrivilegeNotFoundException(*this);
    }
    const std::string& GetPrivilegeId() const { return _privilegeId; }

private:
    std::string _privilegeId;
};

// For failures tied to a known user, with the message chosen by the thrower.
// AuthUserNotFoundException is not derived from it, so a catch of this class does not take a
// missing user.
class AuthUserException : public AuthException {
public:
    AuthUserException(const std::string& message, const std::string& userName)
        : AuthException(message), _userName(userName) {}
    AuthUserException(const AuthUserException&) = default;
    AuthUserException* Clone() const override { return new AuthUserException(*this); }
    [[noreturn]] void Throw() const override { throw AuthUserException(*this); }
    const std::string& GetUserName() const { return _userName; }

private:
    std::string _userName;
};

class AuthUserNotFoundException : public AuthException {
public:
    // "Group NAME" or "User NAME", and ", cause: TYPE(MESSAGE)" with a cause.
    AuthUserNotFoundException(const std::string& userName, bool isGroup,
                              const Exception* cause = nullptr);
    AuthUserNotFoundException(const AuthUserNotFoundException&) = default;
    AuthUserNotFoundException* Clone() const override {
        return new AuthUserNotFoundException(*this);
    }
    [[noreturn]] void Throw() const override { throw AuthUserNotFoundException(*this); }
    // The bare name, without the "User " or "Group " of the message. It is a group's name when
    // IsGroup is true.
    const std::string& GetUserName() const { return _userName; }
    bool IsGroup() const { return _isGroup; }

private:
    std::string _userName;
    bool _isGroup;
};

}  // namespace Quillet::Authorize

namespace Quillet::Crypto {
// "Crypto Exception: " and the text.
class CryptoException : public Exception {
public:
    // Adds the prefix itself: "bad key" becomes "Crypto Exception: bad key". There is no default
    // constructor, so a text must be given.
    explicit CryptoException(const std::string& text) : Exception("Crypto Exception: " + text) {}
    CryptoException(const CryptoException&) = default;
    CryptoException* Clone() const override { return new CryptoException(*this); }
    [[noreturn]] void Throw() const override { throw CryptoException(*this); }
};
}  // namespace Quillet::Crypto

namespace Quillet::Http {

// "HTTP error response: " and the reason phrase; keeps the status code.
class HttpException : public Exception {
public:
    // The status code is not part of the message: 404 with "Not Found" reads "HTTP error response:
    // Not Found", and the number is available only from GetStatusCode.
    HttpException(int statusCode, const std::string& reason)
        : Exception("HTTP error response: " + reason), _statusCode(statusCode), _reason(reason) {}
    HttpException(const HttpException&) = default;
    HttpException* Clone() const override { return new HttpException(*this); }
    [[noreturn]] void Throw() const override { throw HttpException(*this); }
    int GetStatusCode() const { return _statusCode; }
    const std::string& GetReason() const { return _reason; }

private:
    int _statusCode;
    std::string _reason;
};

// This and the next class derive from Exception directly, as they have no status code to report; a
// catch of HttpException does not take them.
QUILLET_DECLARE_EXCEPTION(MalformedHeaderException, Exception, "Malformed header");
QUILLET_DECLARE_EXCEPTION(TruncatedResponseException, Exception,
                          "While reading last chunk, received truncated HTTP response");

}  // namespace Quillet::Http

namespace Quillet::Ssl {

// "SSL Exception: " and the TLS library's text; keeps the reason.
class SSLException : public Exception {
public:
    // The message gets the prefix while GetReason returns the text without it.
    explicit SSLException(const std::string& reason)
        : Exception("SSL Exception: " + reason), _reason(reason) {}
    // Here the message is used exactly as given, with no prefix, and the reason is kept
    // separately.
    SSLException(const std::string& reason, const std::string& message)
        : Exception(message), _reason(reason) {}
    SSLException(const SSLException&) = default;
    SSLException* Clone() const override { return new SSLException(*this); }
    [[noreturn]] void Throw() const override { throw SSLException(*this); }
    const std::string& GetReason() const { return _reason; }

private:
    std::string _reason;
};

// Adds no data, only a type, so that a handler can tell a handshake timeout from other TLS errors.
// It must be caught before SSLException, which would take it too.
class SSLHandshakeTimeoutException : public SSLException {
public:
    using SSLException::SSLException;
    SSLHandshakeTimeoutException(const SSLHandshakeTimeoutException&) = default;
    SSLHandshakeTimeoutException* Clone() const override {
        return new SSLHandshakeTimeoutException(*this);
    }
    [[noreturn]] void Throw() const override { throw SSLHandshakeTimeoutException(*this); }
};

// The peer's certificate failed verification against the expected name or
// thumbprint.
class SSLVerifyException : public SSLException {
public:
    using SSLException::SSLException;
    // With the verification report, which is also the reason. The certificate
    // (a Crypto::Certificate, see quillet/ssl/SSLVerifyException.h) may be null.
    SSLVerifyException(const std::string& peerThumbprint, const std::string& expectedThumbprint,
                       const std::string& expectedPeerName, Object* peerCertificate,
                       bool selfSigned, uint64_t problemBits, const std::string& problems)
        : SSLException("Verification parameters:\nPeerThumbprint: " + peerThumbprint +
                       "\nExpectedThumbprint: " + expectedThumbprint +
                       "\nExpectedPeerName: " + expectedPeerName + "\n" + problems),
          _peerThumbprint(peerThumbprint),
          _expectedThumbprint(expectedThumbprint),
          _expectedPeerName(expectedPeerName),
          _peerCertificate(peerCertificate),
          _selfSigned(selfSigned),
          _problemBits(problemBits),
          _problems(problems) {}
    // Copies the report fields along with the certificate reference, so Clone and Throw keep all
    // the details.
    SSLVerifyException(const SSLVerifyException&) = default;
    SSLVerifyException* Clone() const override { return new SSLVerifyException(*this); }
    [[noreturn]] void Throw() const override { throw SSLVerifyException(*this); }

    // The details from here on are filled in only by the constructor that takes the verification
    // report; with an inherited constructor the strings are empty and the certificate is null.
    const std::string& GetPeerThumbprint() const { return _peerThumbprint; }
    const std::string& GetExpectedThumbprint() const { return _expectedThumbprint; }
    const std::string& GetExpectedPeerName() const { return _expectedPeerName; }
    // A plain pointer taken from the exception's own Ref. Code that needs the certificate after
    // the exception is gone must hold a Ref itself.
    Object* GetPeerCertificateObject() const { return _peerCertificate.GetPtr(); }
    bool IsSelfSigned() const { return _selfSigned; }
    uint64_t GetProblemBits() const { return _problemBits; }
    const std::string& GetProblems() const { return _problems; }

private:
    std::string _peerThumbprint;
    std::string _expectedThumbprint;
    std::string _expectedPeerName;
    // Held as Object so that this header needs no crypto type. A handler can use CheckedCast to
    // get the real class; it passes null through and throws on a wrong type.
    Ref<Object> _peerCertificate;
    // The initial values here and below serve the inherited constructors, which do not set these
    // fields.
    bool _selfSigned = false;
    uint64_t _problemBits = 0;
    std::string _problems;
};

}  // namespace Quillet::Ssl

namespace Quillet::Xml {

// The default text is empty, so what() may return "" and handlers should go by the type.
QUILLET_DECLARE_EXCEPTION(ParsingAbortedException, Exception, "");

// The parser's text and the input line where parsing stopped.
class XMLParseException : public Exception {
public:
    // The line number is not added to the message; a report that should show it must read GetLine.
    XMLParseException(const std::string& message, uint32_t line)
        : Exception(message), _line(line) {}
    XMLParseException(const XMLParseException&) = default;
    XMLParseException* Clone() const override { return new XMLParseException(*this); }
    [[noreturn]] void Throw() const override { throw XMLParseException(*this); }
    uint32_t GetLine() const { return _line; }

private:
    uint32_t _line;
};

}  // namespace Quillet::Xml

namespace Quillet::Xml::Security {

// Base of the XML signature errors below, so a single catch covers them. It has no default text of
// its own.
QUILLET_DECLARE_EXCEPTION(XmlSecurityException, Exception, "");

// For errors about one named subject. Unlike QUILLET_DECLARE_EXCEPTION it gives no default
// constructor, and the subject is kept only inside the message, with no getter. The prefix must
// bring its own separator, and Base needs a constructor that takes a string.
#define QUILLET_DECLARE_PREFIXED_EXCEPTION(Name, Base, prefix)                  \
    class Name : public Base {                                                  \
    public:                                                                     \
        explicit Name(const std::string& subject) : Base(prefix + subject) {}   \
        Name(const Name&) = default;                                            \
        Name* Clone() const override { return new Name(*this); }                \
        [[noreturn]] void Throw() const override { throw Name(*this); }         \
    }

// A subject of "#a" gives "Duplicate URI found: #a".
QUILLET_DECLARE_PREFIXED_EXCEPTION(DuplicateURIException, XmlSecurityException,
                                   std::string("Duplicate URI found: "));
QUILLET_DECLARE_PREFIXED_EXCEPTION(MissingReferentException, XmlSecurityException,
                                   std::string("The URI could not be resolved: "));
QUILLET_DECLARE_EXCEPTION(SignatureGenerationException, XmlSecurityException, "");
// The default text names one cause, a missing key; a verification that fails for another reason
// needs a message of its own.
QUILLET_DECLARE_EXCEPTION(SignatureVerificationException, XmlSecurityException,
                          "No verification key available.");
// The subject here, and in the two classes below, is the identifier of the method or algorithm
// that was refused.
QUILLET_DECLARE_PREFIXED_EXCEPTION(
    UnsupportedCanonicalizationException, XmlSecurityException,
    std::string("The following canonicalization method is unsupported: "));
QUILLET_DECLARE_PREFIXED_EXCEPTION(UnsupportedHashAlgorithmException, XmlSecurityException,
                                   std::string("The following hash algorithm is unsupported: "));
QUILLET_DECLARE_PREFIXED_EXCEPTION(UnsupportedSignAlgorithmException, XmlSecurityException,
                                   std::string("The signature algorithm is not supported: "));

}  // namespace Quillet::Xml::Security
