// PEM certificate chains and private keys.

#include <string.h>

#include <memory>

#include "lib/ssl/sslLib.h"
#include "quillet/crypto/certificateImpl.h"

namespace Quillet::Crypto {

namespace {

struct BioFree {
    void operator()(BIO* b) const { SslLib::BIO_free(b); }
};
using BioPtr = std::unique_ptr<BIO, BioFree>;

// The library only reads the pass phrase through the user-data argument.
void* PassPhraseArgument(const std::string& passPhrase) {
    // With a null callback the library takes this argument as a NUL-terminated pass phrase and
    // does not ask on the terminal. An embedded NUL would end the phrase early.
    return const_cast<char*>(passPhrase.c_str());
}

}  // namespace

// Links the certificates in file order and stops at the first read that yields none. out is
// assigned only after at least one certificate has been read.
void CertificateReadWritePEMFileImpl::Read(const std::string& path,
                                           const std::string& passPhrase,
                                           Ref<Certificate>& out) {
    BioPtr bio(SslLib::BIO_new(SslLib::BIO_s_file()));
    // BIO_CLOSE ties the opened file to the BIO, so BioFree closes the file as well.
    if (!bio || SslLib::BIO_ctrl(bio.get(), BIO_C_SET_FILENAME, BIO_CLOSE | BIO_FP_READ,
                                 const_cast<char*>(path.c_str())) <= 0) {
        throw CryptoException(GetLibraryErrorText() + ":unable to load " + path);
    }
    Ref<CertificateImpl> first;
    CertificateImpl* last = nullptr;
    for (;;) {
        X509* x = SslLib::PEM_read_bio_X509(bio.get(), nullptr, nullptr,
                                            PassPhraseArgument(passPhrase));
        if (x == nullptr) break;
        Ref<CertificateImpl> certificate;
        try {
            // x belongs to this loop and is freed once on either path: after the blob has been
            // made from it, or in the handler when a constructor throws. The temporary Ref keeps
            // the blob alive until the certificate's constructor returns.
            certificate = new CertificateImpl(Ref<Blob>(new BlobImpl(x)).GetPtr());
        } catch (...) {
            SslLib::X509_free(x);
            throw;
        }
        SslLib::X509_free(x);
        if (last == nullptr) {
            first = certificate;
        } else {
            last->SetNext(certificate.GetPtr());
        }
        last = certificate.GetPtr();
    }
    // This has to come before the error queue is read below, since the exception takes its text
    // from there.
    if (!first) throw CryptoException(GetLibraryErrorText());
    // The failed read that ended the chain left its error behind.
    SslLib::ERR_get_error();
    out = first;
}

void CertificateReadWritePEMFileImpl::Write(const std::string&, const std::string&,
                                            Certificate*) {
    throw NotSupportedException();
}

void CertificateReadWriteDERFileImpl::Read(const std::string&, const std::string&,
                                           Ref<Certificate>&) {
    throw NotSupportedException();
}

void CertificateReadWriteDERFileImpl::Write(const std::string&, const std::string&,
                                            Certificate*) {
    throw NotSupportedException();
}

// Parses the PEM key, encodes it again as DER and stores that in key, which is changed only once
// the encoding has succeeded.
void PrivateKeyReadWritePEMFileImpl::Read(const std::string& path,
                                          const std::string& passPhrase,
                                          PrivateKeyImpl* key) {
    BioPtr bio(SslLib::BIO_new_file(path.c_str(), "r"));
    if (!bio) throw CryptoException(GetLibraryErrorText() + ": unable to load BIO");
    EVP_PKEY* parsed = SslLib::PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr,
                                                       PassPhraseArgument(passPhrase));
    if (parsed == nullptr) throw CryptoException(GetLibraryErrorText());
    // Frees the parsed key on every later exit, including the exceptions.
    std::unique_ptr<EVP_PKEY, void (*)(EVP_PKEY*)> owned(
        parsed, [](EVP_PKEY* k) { SslLib::EVP_PKEY_free(k); });
    // A null output pointer makes the library return only the length; the second call then writes
    // into a buffer of that size.
    int length = SslLib::i2d_PrivateKey(parsed, nullptr);
    // A key the library cannot encode is as good as none.
    if (length <= 0) throw CryptoException(GetLibraryErrorText());
    std::unique_ptr<uint8_t[]> buffer(new uint8_t[static_cast<size_t>(length)]);
    // i2d_PrivateKey moves p past the bytes it writes, so the start has to be taken from buffer
    // afterwards.
    unsigned char* p = buffer.get();
    if (SslLib::i2d_PrivateKey(parsed, &p) != length) {
        explicit_bzero(buffer.get(), static_cast<size_t>(length));
        throw CryptoException(GetLibraryErrorText());
    }
    key->SetBlob(
        Ref<Blob>(new BlobImpl(buffer.get(), static_cast<uint32_t>(length))).GetPtr());
    // The buffer holds the unencrypted key and delete[] does not clear memory. explicit_bzero is
    // used because a plain memset before the release could be optimised away.
    explicit_bzero(buffer.get(), static_cast<size_t>(length));
}

void PrivateKeyReadWritePEMFileImpl::Write(const std::string&, const std::string&,
                                           PrivateKey*) {
    throw NotSupportedException();
}

}  // namespace Quillet::Crypto
