#pragma once
// Request handlers: one operation per HTTP method, chosen by the service
// after the head is read. RequestHandlerEx adds OPTIONS and PATCH, which the
// service dispatches only to handlers of that kind. RequestHandlerMixin
// answers every method its derived class does not serve: the body is read
// and dropped, the refusal logged, and the client gets 400 "Bad Request";
// the lifecycle operations stay the concrete handler's.

#include <string>

#include "quillet/http/Request.h"
#include "quillet/http/Response.h"
#include "quillet/system/Logger.h"
#include "quillet/system/Object.h"

namespace Quillet::Http {

class RequestHandler : public virtual Object {
  public:
    virtual void HandleDelete(Request* request, Response* response) = 0;
    virtual void HandlePost(Request* request, Response* response) = 0;
    virtual void HandleHead(Request* request, Response* response) = 0;
    virtual void HandleGet(Request* request, Response* response) = 0;
    virtual void HandlePut(Request* request, Response* response) = 0;

    // For an owner that puts the handler in service and takes it out again,
    // and what it may ask before it does; the HTTP service calls none of
    // them. The system's handlers need no setup and have no pending work.
    virtual void Activate() = 0;
    virtual void Deactivate() = 0;
    // Whether work started for earlier requests still runs.
    virtual bool HasPendingWork() = 0;
    // Whether the handler keeps the connection for itself once it answered.
    virtual bool HoldsConnectionAfterAnswer() { return false; }
    // Whether the handler reads every body without a thread waiting on it:
    // it is then called once the head is read, before any of the body is
    // read ahead, and can refuse a body by the head alone.
    virtual bool ReadsBodiesAsynchronously() { return false; }

  protected:
    virtual ~RequestHandler() = default;
};

class RequestHandlerEx : public virtual RequestHandler {
  public:
    virtual void HandleOptions(Request* request, Response* response) = 0;
    virtual void HandlePatch(Request* request, Response* response) = 0;

  protected:
    ~RequestHandlerEx() override = default;
};

class RequestHandlerMixin : public virtual RequestHandler {
  public:
    void HandleDelete(Request* request, Response* response) override;
    void HandlePost(Request* request, Response* response) override;
    void HandleHead(Request* request, Response* response) override;
    void HandleGet(Request* request, Response* response) override;
    void HandlePut(Request* request, Response* response) override;

  protected:
    ~RequestHandlerMixin() override = default;
    // The derived handler's logger for the refusals; "IO.Http" while null.
    Service::Logger* _logger = nullptr;
};

// Calls the handler's operation for the request's method. Returns null when
// it ran, otherwise what the handler lacks: "OPTIONS" or "PATCH" for a
// handler without those, "" for a method no handler serves.
const char* InvokeHandlerFor(RequestHandler* handler, Request* request, Response* response);

// Reads the body to its end in steps of at most 1,024 bytes unless drained
// or the client expects 100-continue, then logs and answers 400. Returns at
// once; the work may go on on the thread that completes the reads.
void UnimplementedRequestHandler(Request* request, Response* response,
                                 const std::string& methodName, Service::Logger* logger,
                                 bool drained);

}  // namespace Quillet::Http
