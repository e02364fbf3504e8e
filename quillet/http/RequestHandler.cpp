#include "quillet/http/RequestHandler.h"

#include "quillet/http/HttpModule.h"
#include "quillet/http/Status.h"

namespace Quillet::Http {

namespace Level = Service::Level;

namespace {
// Drained bytes are never looked at, so every drain may share it.
char g_drainScratch[1024];
}  // namespace

void UnimplementedRequestHandler(Request* request, Response* response,
                                 const std::string& methodName, Service::Logger* logger,
                                 bool drained) {
    if (!logger) logger = GetHttpModuleLogger();
    if (!drained && !IsContinueExpected(request)) {
        Ref<Response> held(response);
        Ref<Service::Logger> heldLogger(logger);
        request->AsyncRead(
            g_drainScratch, sizeof g_drainScratch,
            [held, methodName, heldLogger](Request* r, Exception* e, size_t n) {
                UnimplementedRequestHandler(r, held.GetPtr(), methodName,
                                            heldLogger.GetPtr(), e || n == 0);
            });
        return;
    }
    if (logger->IsEnabled(Level::Warning)) {
        Service::Log(logger, Level::Warning,
                     "%1: HTTP method %2 not supported for URI %3. Request from %4.",
                     "UnimplementedRequestHandler", methodName, request->GetURI(),
                     GetClientAddress(request));
    }
    try {
        response->SendError(Status::BadRequest);
    } catch (const Exception& e) {
        if (logger->IsEnabled(Level::Error)) {
            Service::Log(logger, Level::Error, "%1: error sending response '%2'",
                         "UnimplementedRequestHandler", e);
        }
    }
}

void RequestHandlerMixin::HandleDelete(Request* request, Response* response) {
    UnimplementedRequestHandler(request, response, "DELETE", _logger, false);
}

void RequestHandlerMixin::HandlePost(Request* request, Response* response) {
    UnimplementedRequestHandler(request, response, "POST", _logger, false);
}

void RequestHandlerMixin::HandleHead(Request* request, Response* response) {
    UnimplementedRequestHandler(request, response, "HEAD", _logger, false);
}

void RequestHandlerMixin::HandleGet(Request* request, Response* response) {
    UnimplementedRequestHandler(request, response, "GET", _logger, false);
}

void RequestHandlerMixin::HandlePut(Request* request, Response* response) {
    UnimplementedRequestHandler(request, response, "PUT", _logger, false);
}

const char* InvokeHandlerFor(RequestHandler* handler, Request* request, Response* response) {
    switch (request->GetMethod()) {
        case Method::Get:
            handler->HandleGet(request, response);
            return nullptr;
        case Method::Head:
            handler->HandleHead(request, response);
            return nullptr;
        case Method::Post:
            handler->HandlePost(request, response);
            return nullptr;
        case Method::Put:
            handler->HandlePut(request, response);
            return nullptr;
        case Method::Delete:
            handler->HandleDelete(request, response);
            return nullptr;
        case Method::Options:
            if (auto* ex = dynamic_cast<RequestHandlerEx*>(handler)) {
                ex->HandleOptions(request, response);
                return nullptr;
            }
            return "OPTIONS";
        case Method::Patch:
            if (auto* ex = dynamic_cast<RequestHandlerEx*>(handler)) {
                ex->HandlePatch(request, response);
                return nullptr;
            }
            return "PATCH";
        default:
            return "";
    }
}

}  // namespace Quillet::Http
