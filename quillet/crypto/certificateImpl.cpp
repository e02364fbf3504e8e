#include "quillet/crypto/certificateImpl.h"

#include <strings.h>

#include <cstdio>
#include <cstring>
#include <memory>

#include "lib/ssl/ssl.h"
#include "lib/ssl/sslLib.h"

namespace Quillet::Crypto {

namespace {

struct X509Free {
    void operator()(X509* x) const { SslLib::X509_free(x); }
};
struct BioFree {
    void operator()(BIO* b) const { SslLib::BIO_free(b); }
};
struct PkeyFree {
    void operator()(EVP_PKEY* k) const { SslLib::EVP_PKEY_free(k); }
};
using X509Ptr = std::unique_ptr<X509, X509Free>;
using BioPtr = std::unique_ptr<BIO, BioFree>;
using PkeyPtr = std::unique_ptr<EVP_PKEY, PkeyFree>;

X509Ptr Parse(const Blob* blob) {
    if (blob == nullptr) throw CryptoException("Certificate data is not set");
    const unsigned char* p = blob->GetData();
    X509* x = SslLib::d2i_X509(nullptr, &p, static_cast<long>(blob->GetSize()));
    if (x == nullptr) throw CryptoException(GetLibraryErrorText());
    return X509Ptr(x);
}

// What a memory BIO holds.
std::string MemoryText(BIO* bio) {
    char* data = nullptr;
    long length = SslLib::BIO_ctrl(bio, BIO_CTRL_INFO, 0, &data);
    return length > 0 && data != nullptr ? std::string(data, static_cast<size_t>(length))
                                         : std::string();
}

BioPtr NewMemoryBio() {
    BIO* bio = SslLib::BIO_new(SslLib::BIO_s_mem());
    if (bio == nullptr) throw CryptoException(GetLibraryErrorText());
    return BioPtr(bio);
}

// The printed form of an ASN.1 time, "Mar  1 00:00:00 2024 GMT" (a fraction of
// the second, when the time has one, follows the seconds).
System::DateTime ConvertTime(const ASN1_TIME* time) {
    BioPtr bio = NewMemoryBio();
    if (SslLib::ASN1_TIME_print(bio.get(), time) == 0) {
        throw CryptoException(GetLibraryErrorText());
    }
    std::string text = MemoryText(bio.get());
    char monthName[4] = {};
    char zone[4] = {};
    int day = 0, hour = 0, minute = 0, year = 0;
    double seconds = 0;
    int fields = sscanf(text.c_str(), "%3s %d %d:%d:%lf %d %3s", monthName, &day, &hour,
                        &minute, &seconds, &year, zone);
    static const char* const kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                          "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    int month = 0;
    for (int i = 0; i < 12; ++i) {
        if (strcasecmp(monthName, kMonths[i]) == 0) month = i + 1;
    }
    if (fields != 7 || month == 0 || day > 31 || hour > 23 || minute > 59 ||
        seconds >= 60 || year < 0 || year > 9999 || strcasecmp(zone, "GMT") != 0) {
        throw CryptoException("Invalid DateTime.");
    }
    return System::DateTime::FromFields(year, month, day, hour, minute, 0, seconds);
}

std::string PrintName(const X509_NAME* name) {
    BioPtr bio = NewMemoryBio();
    // The RFC 2253 form, bytes above 0x7f left as UTF-8.
    constexpr unsigned long kFlags = XN_FLAG_RFC2253 & ~ASN1_STRFLGS_ESC_MSB;
    if (SslLib::X509_NAME_print_ex(bio.get(), name, 0, kFlags) <= 0) {
        throw CryptoException(GetLibraryErrorText());
    }
    return MemoryText(bio.get());
}

}  // namespace

std::string GetLibraryErrorText() {
    char text[256] = {};
    SslLib::ERR_error_string_n(SslLib::ERR_get_error(), text, sizeof text);
    return text;
}

// ---- BlobImpl -------------------------------------------------------------------

BlobImpl::BlobImpl(const Blob& other) {
    Assign(other.GetData(), other.GetSize());
}

BlobImpl::BlobImpl(const uint8_t* data, uint32_t size) {
    Assign(data, size);
}

BlobImpl::BlobImpl(X509* certificate) {
    int length = SslLib::i2d_X509_AUX(certificate, nullptr);
    if (length <= 0) throw CryptoException(GetLibraryErrorText());
    _data = new uint8_t[static_cast<size_t>(length)];
    _size = static_cast<uint32_t>(length);
    unsigned char* p = _data;
    if (SslLib::i2d_X509_AUX(certificate, &p) != length) {
        delete[] _data;
        throw CryptoException(GetLibraryErrorText());
    }
}

BlobImpl::~BlobImpl() {
    if (_data != nullptr) {
        explicit_bzero(_data, _size);
        delete[] _data;
    }
}

void BlobImpl::Assign(const uint8_t* data, uint32_t size) {
    _data = new uint8_t[size > 0 ? size : 1];
    _size = size;
    if (size > 0) memcpy(_data, data, size);
}

// ---- CertificateImpl ------------------------------------------------------------

CertificateImpl::CertificateImpl(const uint8_t* der, uint32_t length)
    : _blob(new BlobImpl(der, length)) {}

CertificateImpl::CertificateImpl(Blob* blob) : _blob(blob) {}

CertificateImpl::CertificateImpl(const Certificate& other) {
    if (Blob* blob = other.GetBlob()) _blob = new BlobImpl(*blob);
    // Iterative, so that a long chain cannot exhaust the stack.
    CertificateImpl* tail = this;
    for (const Certificate* next = other.GetNext(); next != nullptr;
         next = next->GetNext()) {
        Ref<CertificateImpl> copy = new CertificateImpl(static_cast<Blob*>(nullptr));
        if (Blob* blob = next->GetBlob()) copy->_blob = new BlobImpl(*blob);
        tail->_next = copy;
        tail = copy.GetPtr();
    }
}

std::string CertificateImpl::GetThumbprint() const {
    return GetThumbprint("sha1");
}

std::string CertificateImpl::GetThumbprint(const std::string& digestName) const {
    X509Ptr x = Parse(_blob.GetPtr());
    char buffer[SSL_THUMBPRINT_SIZE] = {};
    if (!SSL_GetCertificateThumbprint(x.get(), digestName.c_str(), buffer,
                                      sizeof buffer)) {
        return std::string();
    }
    return buffer;
}

System::DateTime CertificateImpl::GetNotBefore() const {
    X509Ptr x = Parse(_blob.GetPtr());
    return ConvertTime(SslLib::X509_get0_notBefore(x.get()));
}

System::DateTime CertificateImpl::GetNotAfter() const {
    X509Ptr x = Parse(_blob.GetPtr());
    return ConvertTime(SslLib::X509_get0_notAfter(x.get()));
}

void CertificateImpl::GetPublicKey(Ref<PublicKey>& out) const {
    X509Ptr x = Parse(_blob.GetPtr());
    PkeyPtr key(SslLib::X509_get_pubkey(x.get()));
    if (!key) throw CryptoException(GetLibraryErrorText());
    int length = SslLib::i2d_PublicKey(key.get(), nullptr);
    if (length <= 0) throw CryptoException(GetLibraryErrorText());
    std::unique_ptr<uint8_t[]> buffer(new uint8_t[static_cast<size_t>(length)]);
    unsigned char* p = buffer.get();
    if (SslLib::i2d_PublicKey(key.get(), &p) != length) {
        throw CryptoException(GetLibraryErrorText());
    }
    CreatePublicKey(buffer.get(), static_cast<uint32_t>(length), out);
}

bool CertificateImpl::Equals(const Certificate* other) const {
    if (other == nullptr) return false;
    if (other == this) return true;
    X509Ptr mine = Parse(_blob.GetPtr());
    X509Ptr theirs = Parse(other->GetDer());
    return SslLib::X509_cmp(mine.get(), theirs.get()) == 0;
}

std::string CertificateImpl::GetSubjectName() const {
    X509Ptr x = Parse(_blob.GetPtr());
    return PrintName(SslLib::X509_get_subject_name(x.get()));
}

std::string CertificateImpl::GetIssuerName() const {
    X509Ptr x = Parse(_blob.GetPtr());
    return PrintName(SslLib::X509_get_issuer_name(x.get()));
}

// ---- keys -----------------------------------------------------------------------

PrivateKeyImpl::PrivateKeyImpl(const PrivateKey& other) {
    if (Blob* blob = other.GetBlob()) _blob = new BlobImpl(*blob);
}

PublicKeyImpl::PublicKeyImpl(const uint8_t* der, uint32_t length)
    : _blob(new BlobImpl(der, length)) {}

// ---- key store ------------------------------------------------------------------

KeyStoreImpl::KeyStoreImpl(PrivateKey* key, Certificate* certificate,
                           const CertificateList& trusted)
    : _trusted(new TrustedCertificatesImpl(trusted)) {
    if (key != nullptr) _privateKey = new PrivateKeyImpl(*key);
    if (certificate != nullptr) _certificate = new CertificateImpl(*certificate);
}

void KeyStoreImpl::GetTrustedCertificates(CertificateList& out) const {
    out = _trusted->GetList();
}

// ---- creation -------------------------------------------------------------------

void CreateCertificate(const uint8_t* der, uint32_t length, Ref<Certificate>& out) {
    out = new CertificateImpl(der, length);
}

void CreatePublicKey(const uint8_t* der, uint32_t length, Ref<PublicKey>& out) {
    out = new PublicKeyImpl(der, length);
}

void LoadCertificate(const std::string& path, const std::string& passPhrase,
                     Ref<Certificate>& out) {
    Ref<CertificateReadWrite> reader;
    CreateCertificateReadWrite(0, reader);
    reader->Read(path, passPhrase, out);
}

void LoadPrivateKey(const std::string& path, const std::string& passPhrase,
                    Ref<PrivateKey>& out) {
    Ref<PrivateKeyImpl> key = new PrivateKeyImpl();
    Ref<PrivateKeyReadWritePEMFileImpl> reader = new PrivateKeyReadWritePEMFileImpl();
    reader->Read(path, passPhrase, key.GetPtr());
    out = key;
}

void CreateKeyStore(PrivateKey* key, Certificate* certificate,
                    const CertificateList& trusted, Ref<KeyStore>& out) {
    if ((key == nullptr) != (certificate == nullptr)) throw InvalidArgumentException();
    out = new KeyStoreImpl(key, certificate, trusted);
}

void CreateCertificateReadWrite(int32_t kind, Ref<CertificateReadWrite>& out) {
    switch (kind) {
        case 0:
            out = new CertificateReadWritePEMFileImpl();
            break;
        case 1:
            out = new CertificateReadWriteDERFileImpl();
            break;
        case 3:
            out = new CertificateReadWriteKeystoreImpl();
            break;
        default:
            break;
    }
}

}  // namespace Quillet::Crypto
