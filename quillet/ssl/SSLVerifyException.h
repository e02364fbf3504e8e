#pragma once
// The failure of a handshake whose peer certificate was refused, with the
// verification report (declared with the other exception classes, so that
// layers that only catch it need not see certificates).

#include "quillet/crypto/Certificate.h"
#include "quillet/system/Exception.h"

namespace Quillet::Ssl {

// The refused peer's certificate; null when it could not be captured.
inline Crypto::Certificate* GetPeerCertificate(const SSLVerifyException& e) {
    return dynamic_cast<Crypto::Certificate*>(e.GetPeerCertificateObject());
}

}  // namespace Quillet::Ssl
