// Loading and binding of the TLS and crypto libraries, their one-time set-up and
// the process-wide TLS settings.

// Loading logs which random method is in use; the library still exports that
// query but marks it deprecated.
#define OPENSSL_SUPPRESS_DEPRECATED

#include <dlfcn.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <string>

#include "lib/dict/preference.h"
#include "lib/file/hostinfo.h"
#include "lib/file/id.h"
#include "lib/misc/Log.h"
#include "lib/ssl/ssl.h"
#include "lib/ssl/sslLib.h"
#include "lib/user/UserLock.h"
#include "quillet/system/Panic.h"

namespace SslLib {

#define QEL_SSL_DEFINE_CRYPTO(name) \
    constinit Entry<decltype(&::name)> name{#name, Library::Crypto};
#define QEL_SSL_DEFINE_TLS(name) \
    constinit Entry<decltype(&::name)> name{#name, Library::Tls};
QEL_SSL_CRYPTO_ENTRIES(QEL_SSL_DEFINE_CRYPTO)
QEL_SSL_TLS_ENTRIES(QEL_SSL_DEFINE_TLS)
#undef QEL_SSL_DEFINE_CRYPTO
#undef QEL_SSL_DEFINE_TLS

void Unbound(const char* name) {
    Panic("SSL wrapper: invoked uninitialized function %s!\n", name);
}

}  // namespace SslLib

namespace {

constexpr const char* kDefaultLibDir = "/usr/lib/tolvex";
constexpr int kWarningLevel = LOG_LEVEL_WARNING;  // SSLPrintErrors: log as warnings
constexpr const char* kCryptoLibrary = "libcrypto.so.3";
constexpr const char* kTlsLibrary = "libssl.so.3";

// The oldest library accepted, and the one this binding was built against
// (reported when an older one is already in the process).
constexpr unsigned long kMinVersion = 0x30000000UL;
constexpr unsigned long kOwnVersion = OPENSSL_VERSION_NUMBER;

constinit SslLib::Entry<decltype(&::RAND_get_rand_method)> RandGetRandMethod{
    "RAND_get_rand_method", SslLib::Library::Crypto};
constinit SslLib::Entry<decltype(&::RAND_OpenSSL)> RandOpenSSL{"RAND_OpenSSL",
                                                               SslLib::Library::Crypto};

// clang-format off
#define QEL_SSL_ENTRY_ADDRESS(name) &SslLib::name,
SslLib::EntryBase* const kEntries[] = {
    QEL_SSL_CRYPTO_ENTRIES(QEL_SSL_ENTRY_ADDRESS)
    &RandGetRandMethod,
    &RandOpenSSL,
    QEL_SSL_TLS_ENTRIES(QEL_SSL_ENTRY_ADDRESS)
};
// clang-format on
#undef QEL_SSL_ENTRY_ADDRESS

std::atomic<bool> g_initialized{false};
MXUserRecLock* g_stateLock = nullptr;

MXUserRecLock* StateLock() {
    return MXUser_CreateSingletonRecLock(&g_stateLock, "sslStateLock", 0xF0007085);
}

std::atomic<bool> g_fipsRequested{false};
void* g_cryptoHandle = nullptr;
void* g_tlsHandle = nullptr;
// Built at load time and kept; nothing hands it out.
std::atomic<SSL_CTX*> g_defaultContext{nullptr};

std::atomic<char*> g_cipherList{nullptr};
std::atomic<char*> g_protocolList{nullptr};
std::atomic<char*> g_curvesList{nullptr};
std::atomic<uint64_t> g_protocolDisableBits{0};

using VersionFunction = unsigned long (*)();

unsigned long LibraryVersion(void* cryptoHandle, bool* found) {
    auto version =
        reinterpret_cast<VersionFunction>(dlsym(cryptoHandle, "OpenSSL_version_num"));
    *found = version != nullptr;
    return version ? version() : 0;
}

// A candidate pair on disk: both must open and the crypto library must be new
// enough; otherwise whatever was opened is closed again.
bool OpenPair(const std::string& cryptoPath, const std::string& tlsPath) {
    void* crypto = dlopen(cryptoPath.c_str(), RTLD_LAZY | RTLD_GLOBAL);
    if (crypto == nullptr) return false;
    void* tls = dlopen(tlsPath.c_str(), RTLD_LAZY | RTLD_GLOBAL);
    bool found = false;
    if (tls != nullptr && LibraryVersion(crypto, &found) >= kMinVersion) {
        g_cryptoHandle = crypto;
        g_tlsHandle = tls;
        return true;
    }
    if (tls != nullptr) dlclose(tls);
    dlclose(crypto);
    return false;
}

// Libraries that something else in the process loaded already are used as they
// are; one older than required cannot be replaced, so it is fatal.
bool UseLoadedLibraries() {
    void* crypto = dlopen(kCryptoLibrary, RTLD_LAZY | RTLD_GLOBAL | RTLD_NOLOAD);
    void* tls = dlopen(kTlsLibrary, RTLD_LAZY | RTLD_GLOBAL | RTLD_NOLOAD);
    bool found = false;
    unsigned long version = crypto && tls ? LibraryVersion(crypto, &found) : 0;
    if (found) {
        if (version < kMinVersion) {
            Panic("OpenSSL library is older than our library (%lX < %lX)\n", version,
                  kOwnVersion);
        }
        g_cryptoHandle = crypto;
        g_tlsHandle = tls;
        return true;
    }
    if (tls != nullptr) dlclose(tls);
    if (crypto != nullptr) dlclose(crypto);
    return false;
}

std::string TakeString(char* text) {
    std::string result = text != nullptr ? text : "";
    free(text);
    return result;
}

// The libraries beside a module: the directory part of its path.
bool SSLOpenLibrariesDerived(const std::string& modulePath) {
    size_t slash = modulePath.rfind('/');
    if (slash == std::string::npos) {
        Warning("%s: Valid path not specified (%s).\n", "SSLOpenLibrariesDerived",
                modulePath.c_str());
        return false;
    }
    std::string dir = modulePath.substr(0, slash);
    return OpenPair(dir + "/" + kCryptoLibrary, dir + "/" + kTlsLibrary);
}

bool SSLOpenLibraries(const std::string& libdir) {
    if (UseLoadedLibraries()) return true;

    // Nothing beside the program may be trusted when it runs with raised privileges.
    if (!Id_IsSetUGid()) {
        std::string own = TakeString(
            Hostinfo_GetLibraryPath(reinterpret_cast<void*>(&SSLLoadSharedLibraries)));
        if (!own.empty() && own[0] == '/' && SSLOpenLibrariesDerived(own)) return true;
        std::string exe = TakeString(Hostinfo_GetModulePath(1));
        if (!exe.empty() && SSLOpenLibrariesDerived(exe)) return true;
    }

    auto under = [&libdir](int pattern, const char* name) {
        switch (pattern) {
            case 0:
                return libdir + "/lib/" + name + "-x86-64/" + name;
            case 1:
                return libdir + "/lib/" + name + "/" + name;
            case 2:
                return libdir + "/lib/" + name;
            default:
                return libdir + "/" + name;
        }
    };
    for (int pattern = 0; pattern < 4; ++pattern) {
        if (OpenPair(under(pattern, kCryptoLibrary), under(pattern, kTlsLibrary)))
            return true;
    }

    // The system's own copy, found through the dynamic loader's search (which
    // ignores the environment in a privileged process).
    return OpenPair(kCryptoLibrary, kTlsLibrary);
}

void BindEntries() {
    for (SslLib::EntryBase* entry : kEntries) {
        void* handle = entry->FromLibrary() == SslLib::Library::Crypto ? g_cryptoHandle
                                                                       : g_tlsHandle;
        dlerror();
        void* address = dlsym(handle, entry->Name());
        if (address == nullptr) {
            const char* error = dlerror();
            Panic("DLSYM: Failed to resolve %s: %s\n", entry->Name(), error ? error : "");
        }
        entry->Bind(address);
    }
}

// One setting, read once from the preferences and kept; of racing readers the
// first to publish wins.
const char* CachedSetting(std::atomic<char*>& slot, const char* name,
                          const char* defaultValue, const char* logFormat) {
    char* value = slot.load(std::memory_order_acquire);
    if (value != nullptr) return value;
    char* mine = Preference_GetString(defaultValue, name);
    if (mine == nullptr) mine = strdup(defaultValue);
    if (mine == nullptr) Panic("lib/ssl: out of memory reading %s\n", name);
    char* expected = nullptr;
    if (!slot.compare_exchange_strong(expected, mine, std::memory_order_acq_rel)) {
        free(mine);
        return expected;
    }
    Log(logFormat, mine);
    return mine;
}

void AddSystemCaLocations(SSL_CTX* ctx) {
    X509_STORE* store = SslLib::SSL_CTX_get_cert_store(ctx);
    X509_LOOKUP* dirs =
        SslLib::X509_STORE_add_lookup(store, SslLib::X509_LOOKUP_hash_dir());
    QEL_VERIFY(dirs != nullptr);
    X509_LOOKUP* files = SslLib::X509_STORE_add_lookup(store, SslLib::X509_LOOKUP_file());
    QEL_VERIFY(files != nullptr);
    // A missing location only leaves an error in the queue, cleared at the end of
    // loading.
    SslLib::X509_LOOKUP_ctrl(dirs, X509_L_ADD_DIR, "/etc/ssl/certs", X509_FILETYPE_PEM,
                             nullptr);
    SslLib::X509_LOOKUP_ctrl(files, X509_L_FILE_LOAD,
                             "/etc/ssl/certs/ca-certificates.crt", X509_FILETYPE_PEM,
                             nullptr);
    SslLib::X509_LOOKUP_ctrl(dirs, X509_L_ADD_DIR, "/etc/pki/tls", X509_FILETYPE_PEM,
                             nullptr);
    SslLib::X509_LOOKUP_ctrl(files, X509_L_FILE_LOAD, "/etc/pki/tls/certs/ca-bundle.crt",
                             X509_FILETYPE_PEM, nullptr);
    SslLib::X509_LOOKUP_ctrl(files, X509_L_FILE_LOAD, "/etc/pki/tls/cert.pem",
                             X509_FILETYPE_PEM, nullptr);
}

void BuildDefaultContext() {
    SSL_CTX* ctx = SslLib::SSL_CTX_new(SslLib::TLS_method());
    if (ctx == nullptr) {
        SSLPrintErrors(kWarningLevel);
        Panic("Error Starting Up Default SSL context\n");
    }
    SslLib::SSL_CTX_set_options(ctx, SSL_GetProtocolOptions());
    SslLib::SSL_CTX_ctrl(ctx, SSL_CTRL_MODE, SSL_MODE_AUTO_RETRY, nullptr);
    SslLib::SSL_CTX_ctrl(ctx, SSL_CTRL_SET_SESS_CACHE_MODE, SSL_SESS_CACHE_OFF, nullptr);
    SslLib::SSL_CTX_set_quiet_shutdown(ctx, 1);
    // A list the library refuses would leave its own default in force unnoticed.
    const char* ciphers = SSL_GetCipherList();
    if (SslLib::SSL_CTX_set_cipher_list(ctx, ciphers) != 1) {
        SSLPrintErrors(kWarningLevel);
        Panic("SSL Error: the cipher list \"%s\" is not accepted by the library.\n",
              ciphers);
    }
    SslLib::SSL_CTX_ctrl(ctx, SSL_CTRL_SET_GROUPS_LIST, 0,
                         const_cast<char*>(SSL_GetCurvesList()));
    // Automatic selection of the key-exchange curve is always on in this library.
    AddSystemCaLocations(ctx);
    g_defaultContext.store(ctx);
}

}  // namespace

void SSLLoadSharedLibraries(const char* libdir) {
    if (g_initialized.load(std::memory_order_acquire)) return;

    Preference_Init();
    MXUser_AcquireRecLock(StateLock());
    if (g_initialized.load(std::memory_order_acquire)) {
        MXUser_ReleaseRecLock(StateLock());
        return;
    }

    const std::string dir = libdir != nullptr ? libdir : kDefaultLibDir;
    if (!SSLOpenLibraries(dir)) {
        Panic("%s: Failed to load OpenSSL libraries. libdir is %s\n",
              "SSLLoadSharedLibraries", dir.c_str());
    }
    BindEntries();

    // The library's configuration file is not read: the system's own settings apply.
    // Its state lives as long as the process: a clean-up at exit would run
    // while pool threads still use it, and the per-thread state of those that
    // end after it would never be freed.
    if (SslLib::OPENSSL_init_ssl(OPENSSL_INIT_NO_LOAD_CONFIG | OPENSSL_INIT_NO_ATEXIT,
                                 nullptr) != 1 ||
        SslLib::OPENSSL_init_ssl(OPENSSL_INIT_LOAD_SSL_STRINGS |
                                     OPENSSL_INIT_LOAD_CRYPTO_STRINGS |
                                     OPENSSL_INIT_NO_LOAD_CONFIG,
                                 nullptr) != 1) {
        SSLPrintErrors(kWarningLevel);
        Panic("SSL Error: Failed to initialize the library.\n");
    }

    // The library offers no FIPS switch of the kind this system asks for.
    if (g_fipsRequested.load()) Panic("SSL Error: FIPS APIs are not available.\n");

    if (SslLib::OPENSSL_init_crypto(OPENSSL_INIT_ADD_ALL_CIPHERS |
                                        OPENSSL_INIT_ADD_ALL_DIGESTS |
                                        OPENSSL_INIT_NO_LOAD_CONFIG,
                                    nullptr) != 1) {
        SSLPrintErrors(kWarningLevel);
        Panic("SSL Error: Failed to initialize the library.\n");
    }
    SslLib::RAND_status();
    if (RandGetRandMethod() == RandOpenSSL()) {
        Log("lib/ssl: OpenSSL using RAND_OpenSSL for RAND\n");
    } else {
        Log("lib/ssl: OpenSSL using FIPS_drbg for RAND\n");
    }

    BuildDefaultContext();
    SslLib::ERR_clear_error();

    g_initialized.store(true, std::memory_order_release);
    MXUser_ReleaseRecLock(StateLock());
}

int SSL_InitDefault() {
    SSLLoadSharedLibraries(nullptr);
    return 0;
}

bool SSL_IsInitialized() {
    return g_initialized.load(std::memory_order_acquire);
}

void SSL_EnableFIPSMode() {
    MXUser_AcquireRecLock(StateLock());
    if (g_fipsRequested.load()) {
        MXUser_ReleaseRecLock(StateLock());
        return;
    }
    if (g_initialized.load(std::memory_order_acquire)) {
        MXUser_ReleaseRecLock(StateLock());
        Panic("SSL Error: FIPS_mode_set is missing.\n");
    }
    g_fipsRequested.store(true);
    MXUser_ReleaseRecLock(StateLock());
}

bool SSL_IsFIPSMode() {
    // The FIPS entry points are never bound.
    return false;
}

const char* SSL_GetCipherList() {
    return CachedSetting(g_cipherList, "tls.ciphers",
                         "ECDHE+AESGCM:RSA+AESGCM:ECDHE+AES:RSA+AES",
                         "lib/ssl: cipher list %s\n");
}

const char* SSL_GetProtocolList() {
    return CachedSetting(g_protocolList, "tls.protocols", "tls1.2",
                         "lib/ssl: protocol list %s\n");
}

const char* SSL_GetCurvesList() {
    return CachedSetting(g_curvesList, "tls.curves", "prime256v1:secp384r1:secp521r1",
                         "lib/ssl: curves list %s\n");
}

uint64_t SSLProtocolDisableBits(const char* protocolList) {
    uint64_t bits = SSL_OP_NO_SSLv3 | SSL_OP_NO_TLSv1 | SSL_OP_NO_TLSv1_1 |
                    SSL_OP_NO_TLSv1_2 | SSL_OP_NO_TLSv1_3;
    static const struct {
        const char* name;
        uint64_t bit;
    } kProtocols[] = {
        {"ssl3", SSL_OP_NO_SSLv3},
        {"tls1.0", SSL_OP_NO_TLSv1},
        {"tls1.1", SSL_OP_NO_TLSv1_1},
        {"tls1.2", SSL_OP_NO_TLSv1_2},
    };
    const char* p = protocolList != nullptr ? protocolList : "";
    while (*p != '\0') {
        size_t skip = strspn(p, ", ");
        p += skip;
        size_t len = strcspn(p, ", ");
        if (len == 0) continue;
        for (const auto& protocol : kProtocols) {
            if (strlen(protocol.name) == len && strncasecmp(p, protocol.name, len) == 0) {
                bits &= ~protocol.bit;
            }
        }
        p += len;
    }
    return bits;
}

uint64_t SSL_GetProtocolOptions() {
    constexpr uint64_t kFixedOptions = SSL_OP_CIPHER_SERVER_PREFERENCE |
                                       SSL_OP_NO_COMPRESSION | SSL_OP_NO_TICKET |
                                       SSL_OP_DONT_INSERT_EMPTY_FRAGMENTS;
    // TLS 1.3 can never be enabled, so a computed word is never 0.
    uint64_t bits = g_protocolDisableBits.load(std::memory_order_acquire);
    if (bits == 0) {
        const char* list = SSL_GetProtocolList();
        bits = SSLProtocolDisableBits(list);
        Log("lib/ssl: protocol list %s (openssl flags %#lx)\n", list,
            static_cast<unsigned long>(bits));
        g_protocolDisableBits.store(bits, std::memory_order_release);
    }
    return bits | kFixedOptions;
}

void SSLPrintErrors(int level) {
    if (!SslLib::ERR_get_error.IsBound()) return;
    unsigned long code;
    while ((code = SslLib::ERR_get_error()) != 0) {
        char text[256];
        SslLib::ERR_error_string_n(code, text, sizeof text);
        if (level == kWarningLevel) {
            Warning("SSL Error: %s\n", text);
        } else {
            Log("SSL Error: %s\n", text);
        }
    }
}
