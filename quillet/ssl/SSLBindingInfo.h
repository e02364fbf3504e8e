#pragma once
// The peer-certificate facts of a TLS connection, as its stream reports them
// through QueryBindingInfo.

#include <string>

#include "quillet/crypto/Certificate.h"
#include "quillet/system/BindingInfo.h"
#include "quillet/system/Object.h"
#include "quillet/system/Ref.h"

namespace Quillet::System {

class SSLBindingInfo : public virtual BindingInfo {
  public:
    // The subject in the library's one-line form ("/CN=...").
    virtual std::string GetSubjectName() const = 0;
    virtual Crypto::Certificate* GetCertificate() const = 0;
    // Empty when the peer presented no certificate.
    virtual std::string GetThumbprint() const = 0;
    // The chain verified and the certificate passed the version and usage checks.
    virtual bool IsTrusted() const = 0;
    // Accepted by chain and host name.
    virtual bool IsVerified() const = 0;
    virtual std::string GetVerifyErrors() const = 0;

  protected:
    ~SSLBindingInfo() = default;
};

}  // namespace Quillet::System

namespace Quillet::Ssl {

class SSLBindingInfoImpl : public System::SSLBindingInfo, public ObjectImpl {
  public:
    // Empty texts, no certificate, both flags false: a stream's own side.
    SSLBindingInfoImpl() = default;
    SSLBindingInfoImpl(const std::string& subjectName, Crypto::Certificate* certificate,
                       const std::string& thumbprint)
        : _subjectName(subjectName), _certificate(certificate), _thumbprint(thumbprint) {}

    std::string GetSubjectName() const override { return _subjectName; }
    Crypto::Certificate* GetCertificate() const override { return _certificate.GetPtr(); }
    std::string GetThumbprint() const override { return _thumbprint; }
    bool IsTrusted() const override { return _trusted; }
    bool IsVerified() const override { return _verified; }
    std::string GetVerifyErrors() const override { return _verifyErrors; }
    // "<SSL 'subject', trusted: true|false>".
    std::string ToString() const override;

    // While the handshake that made it runs.
    void Update(bool trusted, bool verified, const std::string& verifyErrors) {
        _trusted = trusted;
        _verified = verified;
        _verifyErrors = verifyErrors;
    }

  private:
    std::string _subjectName;
    Ref<Crypto::Certificate> _certificate;
    std::string _thumbprint;
    bool _trusted = false;
    bool _verified = false;
    std::string _verifyErrors;
};

}  // namespace Quillet::Ssl
