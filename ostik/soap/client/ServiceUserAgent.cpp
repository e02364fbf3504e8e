/*
 * Wraps an HTTP user agent so that it also carries the path of one service. Each user-agent
 * operation goes straight on to the wrapped agent, so connections, cookies and pending requests
 * stay that agent's own, and two wrappers over one agent share them. A request is sent as the
 * caller built it: the stored path is handed out by GetPath and is not put into requests here.
 */
#include "ostik/soap/client/ServiceUserAgent.h"

namespace Ostik {
namespace {

using namespace Quillet::Http;
using Quillet::Ref;

class ServiceUserAgentImpl final : public ServiceUserAgent, public Quillet::ObjectImpl {
  public:
    ServiceUserAgentImpl(UserAgent* agent, std::string path)
        : _agent(agent), _path(std::move(path)) {}

    const std::string& GetPath() const override { return _path; }
    void SendRequest(ClientRequest* request, Ref<ClientResponse>& out) override {
        _agent->SendRequest(request, out);
    }
    void AsyncSendRequest(ClientRequest* request, UserAgentCallback callback,
                          Ref<PendingRequestItem>& out) override {
        _agent->AsyncSendRequest(request, std::move(callback), out);
    }
    void WaitForResponse(PendingRequestItem* item, Ref<ClientResponse>& out) override {
        _agent->WaitForResponse(item, out);
    }
    void WaitForResponse(PendingRequestItem* item, int64_t timeoutUs,
                         Ref<ClientResponse>& out) override {
        _agent->WaitForResponse(item, timeoutUs, out);
    }
    void CloseIdleConnections() override { _agent->CloseIdleConnections(); }
    HttpConnectionPool* GetConnectionPool() override { return _agent->GetConnectionPool(); }
    ConnectionSpec* GetConnectionSpec() override { return _agent->GetConnectionSpec(); }
    CookieStore* GetCookieStore() override { return _agent->GetCookieStore(); }
    void GetLastBindingInfo(const std::type_info& kind,
                            Ref<Quillet::System::BindingInfo>& first,
                            Ref<Quillet::System::BindingInfo>& second) override {
        _agent->GetLastBindingInfo(kind, first, second);
    }
    // Plain joining: an agent text of "host:443" with the path "/sdk" gives "host:443/sdk".
    std::string ToString() const override { return _agent->ToString() + _path; }

  private:
    // A counted reference, so the agent lives at least as long as this wrapper.
    Ref<UserAgent> _agent;
    std::string _path;
};

}  // namespace

void CreateServiceUserAgent(UserAgent* agent, const std::string& path,
                            Ref<ServiceUserAgent>& out) {
    out = new ServiceUserAgentImpl(agent, path);
}

}  // namespace Ostik
