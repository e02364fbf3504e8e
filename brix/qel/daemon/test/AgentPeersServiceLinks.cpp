// The service object's links, apart: the service's headers and the
// inventory's declare the same names differently.

#include <memory>
#include <string>
#include <vector>

#include "brix/qel/cluster/ClusterManager.h"
#include "brix/qel/service/QelServiceFeeds.h"
#include "brix/qel/service/QelServiceImpl.h"

std::string ServiceLinksHostId(const Quillet::Ref<Brix::AgentContext>& context) {
    std::string id;
    if (Brix::Cluster::ClusterManager* cluster = QelDefaultServiceLinks(context).cluster())
        cluster->GetHostId(id);
    return id;
}

bool ServiceLinksConnect(const Quillet::Ref<Brix::AgentContext>& context) {
    return QelDefaultServiceLinks(context).connect();
}

bool ServiceLinksCheckLogin(const Quillet::Ref<Brix::AgentContext>& context,
                            const std::string& user, const std::string& password) {
    bool admin = false;
    return QelDefaultServiceLinks(context).checkCredentials(user, password, 443, admin);
}

// A service object of the context's agent alone: in its peers, not the
// process's, with the reasons of the dumps it writes on the agent's bus
// added to reasons. The answer holds both.
Quillet::Ref<Quillet::Object> StartAgentServiceObject(
    const Quillet::Ref<Brix::AgentContext>& context,
    std::shared_ptr<std::vector<uint32_t>> reasons) {
    struct Held : Quillet::ObjectImpl {
        ~Held() override { QelUnfollowDumps(dumps.GetPtr()); }
        Quillet::Ref<QelServiceImpl> service;
        Quillet::Ref<Quillet::Object> dumps;
    };
    Quillet::Ref<Held> held(new Held);
    QelServiceLinks links;
    links.context = context;
    links.connect = [] { return true; };
    held->service = new QelServiceImpl(links);
    context->Peers().Install(held->service.GetPtr());
    held->service->Initialize();
    held->dumps = QelFollowDumps(context->Notifications(),
                                 [reasons](Quillet::Writer&, uint32_t reason) {
                                     reasons->push_back(reason);
                                 });
    return held;
}

void ServiceLinksWithoutAgent() {
    QelDefaultServiceLinks(nullptr);
}

void StartServiceObjectWithoutAgent() {
    QelServiceLinks links;
    links.connect = [] { return true; };
    QelServiceImpl::Init(links);
}
