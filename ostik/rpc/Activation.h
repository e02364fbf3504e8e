#pragma once
// One incoming method call on the server side (target, method, arguments,
// session, version, where the answer goes), the response through which the
// running call delivers its result or fault, the program's adapter server
// that runs activations, and the calling thread's current activation.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "ostik/rpc/RequestContext.h"
#include "quillet/system/Object.h"
#include "quillet/system/Ref.h"

namespace Quillet {
class Session;
}

namespace Ostik {

class Any;
class ManagedMethod;
class MethodFault;
class MoRef;
class Version;

class ActivationResponse : public virtual Quillet::Object {
  public:
    // The result may be null (a void method).
    virtual void SetResult(Any* result) = 0;
    virtual void SetError(MethodFault* fault) = 0;

  protected:
    virtual ~ActivationResponse() = default;
};

class Activation : public Quillet::ObjectImpl {
  public:
    // A call that came with a request.
    Activation(MoRef* target, const ManagedMethod* method,
               const std::vector<Quillet::Ref<Any>>& arguments, Quillet::Session* session,
               RequestContext* context, ActivationResponse* response,
               const Version* version, std::shared_ptr<std::string> requestText,
               int64_t clockTolerance);
    // An internal call: no request text, clock tolerance 0.
    Activation(MoRef* target, const ManagedMethod* method,
               const std::vector<Quillet::Ref<Any>>& arguments, Quillet::Session* session,
               RequestContext* context, ActivationResponse* response,
               const Version* version);
    ~Activation() override;

    // "<session, target id, method name>".
    std::string ToString() const override;

    MoRef* GetTarget() const { return _target.GetPtr(); }
    const ManagedMethod* GetMethod() const { return _method.GetPtr(); }
    const std::vector<Quillet::Ref<Any>>& GetArguments() const { return _arguments; }
    Quillet::Session* GetSession() const { return _session.GetPtr(); }
    RequestContext* GetRequestContext() const { return _context.GetPtr(); }
    ActivationResponse* GetResponse() const { return _response.GetPtr(); }
    void SetResponse(ActivationResponse* response) { _response = response; }
    const Version* GetVersion() const { return _version; }
    const std::shared_ptr<std::string>& GetRequestText() const { return _requestText; }
    int64_t GetClockTolerance() const { return _clockTolerance; }
    // A call that answers later through its response: whoever runs it leaves
    // it unanswered when the method returns.
    void MarkReplyDeferred() { _replyDeferred = true; }
    bool IsReplyDeferred() const { return _replyDeferred; }

    // The serving side's attachments.
    Quillet::Ref<Quillet::Object> attached;
    Quillet::Ref<Quillet::Object> extra[2];
    uint8_t flags[5] = {0, 0, 0, 0, 0};

    // The calling thread's current activation (no reference taken).
    static Activation* GetCurrent();
    static void SetCurrent(Activation* activation);

  private:
    bool _replyDeferred = false;
    Quillet::Ref<MoRef> _target;
    Quillet::Ref<ManagedMethod> _method;
    std::vector<Quillet::Ref<Any>> _arguments;
    Quillet::Ref<Quillet::Session> _session;
    Quillet::Ref<RequestContext> _context;
    Quillet::Ref<ActivationResponse> _response;
    const Version* _version;
    std::shared_ptr<std::string> _requestText;
    int64_t _clockTolerance;
};

// Makes an activation the thread's current one for the scope's lifetime.
class ActivationScope {
  public:
    ActivationScope(Activation* activation, Activation* restore);
    ActivationScope(const ActivationScope&) = delete;
    ActivationScope& operator=(const ActivationScope&) = delete;
    ~ActivationScope();

  private:
    Activation* _restore;
};

// The program's owner of the managed objects; it must complete every
// activation through its response, now or later.
class AdapterServer : public virtual Quillet::Object {
  public:
    virtual void Invoke(Activation* activation) = 0;
    // A task method called in its plain form: answered with the task's result.
    virtual void InvokeAndWait(Activation* activation) = 0;
    // The outcome of a call, result or fault, on its way to the caller: out
    // starts as value and goes through the server's result filters in the
    // order they were registered. The default has none.
    virtual void FilterResult(Activation* activation, Any* value, Quillet::Ref<Any>& out);
    // Makes the object reachable by its reference. A server that keeps no
    // objects of its own throws NotSupportedException.
    virtual void RegisterObject(ManagedObject* object);

  protected:
    virtual ~AdapterServer() = default;
};

AdapterServer* GetAdapterServer();
void SetAdapterServer(AdapterServer* server);

// "session[<session>]<unique id>", for objects that belong to one session.
std::string MakeSessionScopedMoId(Quillet::Session* session);

}  // namespace Ostik
