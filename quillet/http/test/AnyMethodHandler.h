#pragma once
// Request handlers for tests: the lifecycle operations every test handler
// leaves empty, one that answers every method through one function, and the
// names of the methods.

#include <cstdint>

#include "quillet/http/Request.h"
#include "quillet/http/RequestHandler.h"
#include "quillet/system/Object.h"

namespace Quillet::Http::Test {

// The method's name as a request line spells it.
inline const char* MethodName(Method m) {
    static const char* const names[] = {"OPTIONS", "GET",   "HEAD",    "POST",  "PUT",
                                        "DELETE",  "TRACE", "CONNECT", "PATCH", "?"};
    return names[static_cast<uint32_t>(m)];
}

class NoLifecycle : public virtual RequestHandler {
  public:
    void Activate() override {}
    void Deactivate() override {}
    bool HasPendingWork() override { return false; }
};

class AnyMethodHandler : public RequestHandlerEx, public NoLifecycle, public ObjectImpl {
  public:
    void HandleDelete(Request* q, Response* r) override { Serve(q, r); }
    void HandlePost(Request* q, Response* r) override { Serve(q, r); }
    void HandleHead(Request* q, Response* r) override { Serve(q, r); }
    void HandleGet(Request* q, Response* r) override { Serve(q, r); }
    void HandlePut(Request* q, Response* r) override { Serve(q, r); }
    void HandleOptions(Request* q, Response* r) override { Serve(q, r); }
    void HandlePatch(Request* q, Response* r) override { Serve(q, r); }

  protected:
    virtual void Serve(Request* request, Response* response) = 0;
};

}  // namespace Quillet::Http::Test
