#pragma once
// The shared start-up steps that early initialisation runs in order
// (KvxCommon_Init, KvxCommon_InitSsl, KvxLog_Init, KvxCommon_CreateSslContexts)
// and the getters of the process's two TLS contexts.

#include <sys/types.h>

#include <string>

#include "quillet/main/service/App.h"
#include "quillet/system/Ref.h"

namespace Quillet::Service {
class Config;
}
namespace Quillet::Ssl {
class SSLContext;
}

// Starts the core layers (Ostik::StartCoreLayers: the product identity, the
// service application over the configuration file and what it needs) and
// makes the configuration lock. False (logged "Failed reading ...") when the
// file does not load; that line goes to failure too when given, for a caller
// whose log is not open yet. The start-up defaults (may be null) fill what
// the file leaves unset.
bool KvxCommon_Init(const Quillet::Service::ProductInfo& product,
                    const std::string& configPath,
                    Quillet::Service::Config* defaults = nullptr,
                    std::string* failure = nullptr);

// The block timer's logger, the certificate directory override (when not
// empty), the TLS library (a failure is logged and tolerated) and the mutex
// threshold.
void KvxCommon_InitSsl(const std::string& certDirectory);

// The server context (host key and certificate; it asks clients for theirs)
// and the client context. A failure stops the process.
void KvxCommon_CreateSslContexts();

Quillet::Ref<Quillet::Ssl::SSLContext> KvxCommon_GetServerSslContext();
Quillet::Ref<Quillet::Ssl::SSLContext> KvxCommon_GetClientSslContext();

namespace Quillet {
class VmRootError;
}
// A root error caught on the calling thread (its kernel thread id): one that
// the thread can go on from is logged and returns, unless
// "debug.crashOnError" asks for a panic; an unrecoverable one is logged, told
// as an event and ends the process through the panic.
void KvxCommon_HandleVmRootError(const Quillet::VmRootError& error, pid_t thread);
