#include "ostik/startup/CoreStartup.h"

#include "ostik/typeSystem/MoRef.h"
#include "quillet/asio/LocalSocket.h"
#include "quillet/asio/TCPSocket.h"
#include "quillet/asio/TimeoutTicker.h"
#include "quillet/http/Http2Session.h"
#include "quillet/main/config/Config.h"
#include "quillet/main/config/ViewSettingSource.h"
#include "quillet/main/session/SessionLayer.h"

namespace Ostik {

namespace {

// The App's post-initialisation hook: its configuration and pool exist, its
// plug-ins have not started. First the stream time-outs on the pool's I/O
// threads, then the reference table.
void StartPoolLayers() {
    Quillet::Service::App* app = Quillet::Service::GetApp();
    Quillet::System::TimeoutTicker::GetInstance()->SetScheduler(
        Quillet::System::TimeoutTicker::IoThreadScheduler(app->GetThreadPool()),
        Quillet::System::TimeoutTicker::TickPeriodUs);
    Quillet::Ref<Quillet::Service::Config::View> root;
    app->GetConfig()->GetRootView(root);
    Quillet::Service::ViewSettingSource settings(root.GetPtr());
    Quillet::Ref<DelayedScheduler> sweeps =
        CreateThreadPoolScheduler(app->GetThreadPool());
    MoRefStripedHashMap::Get().Start(ReadUseFakeServerGuidSetting(&settings),
                                     sweeps.GetPtr());
}

}  // namespace

void StartCoreLayers(const Quillet::Service::ProductInfo& product,
                     const std::string& configPath, Quillet::Service::Config* defaults) {
    Quillet::System::RegisterTcpSocketCreators();
    Quillet::System::RegisterLocalSocketCreators();
    Quillet::Http::EnableHttp2Sessions();
    Quillet::RegisterSessionLayer();
    Quillet::Service::SetAppPostInitHook(&StartPoolLayers);
    Quillet::Service::SetProductInfo(product);
    Quillet::Service::InitApp(defaults, configPath);
}

}  // namespace Ostik
