#pragma once
// How a connection reaches lumd: its "/sdk" on the host, over TLS that
// accepts only this host's certificate, and the plain direct endpoint that
// the reverse proxy lists as a local service. The network's by default; a
// test hands a connection the endpoints of a service in its own process.

#include <cstdint>
#include <memory>
#include <string>

#include "quillet/http/ConnectionSpec.h"
#include "quillet/system/Ref.h"

class LumdEndpoints {
  public:
    virtual ~LumdEndpoints() = default;
    virtual Quillet::Ref<Quillet::Http::ConnectionSpec> Sdk(const std::string& host,
                                                            int32_t port) = 0;
    virtual Quillet::Ref<Quillet::Http::ConnectionSpec> Direct(int32_t port) = 0;
};

// TCP to the host (TLS pinned to the host certificate) and to localhost.
std::shared_ptr<LumdEndpoints> NetworkLumdEndpoints();
