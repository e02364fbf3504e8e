/*
 * Brings up the process-wide services and holds the pair of SSL contexts that the rest of the
 * agent shares. KvxCommon_Init starts the core layers and reports a bad configuration to its
 * caller, while KvxCommon_CreateSslContexts panics on failure. The contexts live in one locked
 * structure: creation fills it and the two getters hand out references from it.
 * KvxCommon_HandleVmRootError decides whether such an error is only logged or ends the process.
 */
#include "kvx/common/KvxCommon.h"

#include <cxxabi.h>

#include <cstdlib>
#include <memory>
#include <mutex>
#include <typeinfo>
#include <shared_mutex>

#include "kvx/common/KvxConfig.h"
#include "kvx/common/KvxCrypt.h"
#include "kvx/common/KvxMutex.h"
#include "kvx/common/KvxProfiler.h"
#include "ostik/startup/CoreStartup.h"
#include "quillet/crypto/Certificate.h"
#include "quillet/crypto/KeyStore.h"
#include "quillet/main/config/Config.h"
#include "quillet/ssl/SSLContext.h"
#include "quillet/ssl/SSLInit.h"
#include "quillet/system/Exception.h"
#include "quillet/system/ExceptionLayers.h"
#include "quillet/system/Logger.h"
#include "quillet/system/Panic.h"

using Quillet::Ref;
namespace Level = Quillet::Service::Level;

namespace {

// lock guards both references. Writers take it exclusively, the getters shared, so many threads
// can fetch a context at once.
struct Contexts {
    std::shared_mutex lock;
    Ref<Quillet::Ssl::SSLContext> server;
    Ref<Quillet::Ssl::SSLContext> client;
};

// The error's class as the source spells it.
std::string TypeName(const Quillet::VmRootError& error) {
    int status = 0;
    // The demangler allocates its result with malloc, hence std::free as the deleter. If it fails,
    // status is not 0 and the mangled name is returned instead.
    std::unique_ptr<char, void (*)(void*)> name(
        abi::__cxa_demangle(typeid(error).name(), nullptr, nullptr, &status), std::free);
    return status == 0 && name ? std::string(name.get()) : std::string(typeid(error).name());
}

Contexts& GetContexts() {
    static Contexts* contexts = new Contexts;  // used until the process ends
    return *contexts;
}

}  // namespace

// Returns false for Quillet exceptions only; others pass through to the caller. The reason is
// logged in either case, and failure may be null when the caller does not want the text.
bool KvxCommon_Init(const Quillet::Service::ProductInfo& product,
                    const std::string& configPath, Quillet::Service::Config* defaults,
                    std::string* failure) {
    Quillet::Service::Logger* root = Quillet::Service::GetDefaultLogger();
    std::string why;
    try {
        // Per-thread records are made on each thread's first use and freed
        // when it ends, so no thread hooks are needed.
        Ostik::StartCoreLayers(product, configPath, defaults);
        KvxConfig_InitLock();
        std::string logDirectory;
        Ref<Quillet::Service::Config::View> view;
        // Goes through the application object, so it has to follow StartCoreLayers.
        Quillet::Service::GetApp()->GetConfig()->GetRootView(view);
        view->GetString("log/directory", logDirectory);
        QUILLET_LOG(root, Level::Info, "Log path: %1", logDirectory);
        return true;
    } catch (const Quillet::Xml::XMLParseException& e) {
        // Caught ahead of the general handler to add the line number at which the configuration
        // stopped parsing.
        why = Quillet::FormatString("Failed reading %1. Line %2. %3", configPath,
                                    static_cast<int64_t>(e.GetLine()), e);
    } catch (const Quillet::Exception& e) {
        why = Quillet::FormatString("Failed reading %1: %2", configPath, e);
    }
    QUILLET_LOG(root, Level::Error, "%1", why);
    if (failure) *failure = why;
    return false;
}

void KvxCommon_InitSsl(const std::string& certDirectory) {
    KvxProfiler::InitLogger();
    // An empty argument leaves the certificate directory as it was.
    if (!certDirectory.empty()) KvxdCert_SetCertDirectory(certDirectory);
    Quillet::Service::Logger* root = Quillet::Service::GetDefaultLogger();
    QUILLET_LOG(root, Level::Info, "Initializing SSL");
    try {
        Quillet::InitSSL("");
    } catch (const Quillet::Exception& e) {
        // The error is logged and not passed on, so the caller gets no sign of it and
        // KvxMutex::Init still runs.
        QUILLET_LOG(root, Level::Error, "Failed to initialize SSL: %1", e);
    }
    KvxMutex::Init();
}

void KvxCommon_CreateSslContexts() {
    Quillet::Service::Logger* root = Quillet::Service::GetDefaultLogger();
    QUILLET_LOG(root, Level::Info, "Creating SSL Contexts");
    try {
        Ref<Quillet::Crypto::PrivateKey> key;
        // The flag picks the file: true for the private key, false for the certificate loaded
        // below.
        Quillet::Crypto::LoadPrivateKey(KvxdCert_GetFileName(true), "", key);
        Ref<Quillet::Crypto::Certificate> certificate;
        Quillet::Crypto::LoadCertificate(KvxdCert_GetFileName(false), "", certificate);
        Ref<Quillet::Crypto::KeyStore> store;
        Quillet::Crypto::CreateKeyStore(key.GetPtr(), certificate.GetPtr(), {}, store);
        // The agent channel tells its peers by their certificates.
        Ref<Quillet::Ssl::SSLContext> server, client;
        // Both contexts share one key store, so the agent presents the same certificate as server
        // and as client; the flag selects the server side.
        Quillet::Ssl::CreateSSLContext(store.GetPtr(), true, server);
        Quillet::Ssl::CreateSSLContext(store.GetPtr(), false, client);
        Contexts& contexts = GetContexts();
        // Taken only after the slow loading is done, so readers wait just for two assignments.
        // They are made together, and a failure earlier leaves the stored pair unchanged.
        std::unique_lock<std::shared_mutex> guard(contexts.lock);
        contexts.server = server;
        contexts.client = client;
    } catch (const Quillet::Exception& e) {
        QUILLET_LOG(root, Level::Error, "Failed to initialize the SSL context: %1", e);
        Quillet::System::Panic(std::string("Failed to initialize the SSL context."));
    }
}

// The reference is copied before the guard lets go, so the caller's context outlives a later
// replacement. Before KvxCommon_CreateSslContexts has run, the result is empty.
Ref<Quillet::Ssl::SSLContext> KvxCommon_GetServerSslContext() {
    Contexts& contexts = GetContexts();
    std::shared_lock<std::shared_mutex> guard(contexts.lock);
    return contexts.server;
}

Ref<Quillet::Ssl::SSLContext> KvxCommon_GetClientSslContext() {
    Contexts& contexts = GetContexts();
    std::shared_lock<std::shared_mutex> guard(contexts.lock);
    return contexts.client;
}

void KvxCommon_HandleVmRootError(const Quillet::VmRootError& error, pid_t thread) {
    const std::string type = TypeName(error);
    // The verdict depends on the thread passed in, which should be the one that hit the error. A
    // recoverable one returns to the caller unless debug.crashOnError is set.
    if (!error.IsUnrecoverable(thread)) {
        QUILLET_LOG(KvxLog::Common(), Level::Error, "Unhandled VmRootError: %1  %2 Backtrace:\n%3",
                    type, error.GetMessage(), error.GetBacktraceText());
        if (KvxConfig::GetBool(false, "debug.crashOnError"))
            Quillet::System::Panic("PANIC kvx/common/kvxCommon:" + std::to_string(__LINE__));
        return;
    }
    QUILLET_LOG(KvxLog::Common(), Level::Panic, "Unrecoverable VmRootError: %1 Backtrace: \n%2",
                type, error.GetBacktraceText());
    Quillet::Service::App* app = Quillet::Service::GetApp();
    // The application object may not exist yet when the error strikes, in which case the event
    // carries an empty product name.
    const std::string product = app ? app->GetProductInfo().name : std::string();
    KvxdLogEvent(13, true, "An unrecoverable problem has occurred, stopping the %s service. Error: %s",
                 product.c_str(), error.GetMessage().c_str());
    // Last on purpose: the log entry and the event have to be written before the process stops.
    Quillet::System::Panic("Unrecoverable VmRootError. Panic!");
}
