// The HTTP service answering every request with one small fixed response,
// for the load benchmark. Usage: http_bench_server PORT THREADS [h2]: with
// "h2" a connection may also open with the HTTP/2 preface (cleartext, prior
// knowledge); otherwise every connection is HTTP/1.x. Prints "ready" once it
// listens and serves until SIGTERM or SIGINT.

#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "quillet/asio/TCPSocket.h"
#include "quillet/http/Http2Session.h"
#include "quillet/http/HttpSvc.h"
#include "quillet/main/config/Config.h"
#include "quillet/main/config/ViewSettingSource.h"
#include "quillet/system/Logger.h"
#include "quillet/system/ThreadPool.h"
#include "quillet/system/ThreadPoolFair.h"

namespace {

using namespace Quillet;

const std::string kBody = "Hello, world!\n";

// Holds no state, so one instance can answer every request and overlapping requests cannot disturb
// each other through it. The body it writes is a constant of 14 bytes.
class FixedHandler final : public Http::RequestHandlerMixin, public ObjectImpl {
  public:
    void Activate() override {}
    void Deactivate() override {}
    bool HasPendingWork() override { return false; }
    void HandleGet(Http::Request*, Http::Response* response) override {
        response->SetContentType("text/plain", "");
        response->Write(kBody.data(), static_cast<int32_t>(kBody.size()));
        // Comes last, after the type and the whole body have been handed over.
        response->Complete();
    }
};

}  // namespace

int main(int argc, char** argv) {
    // A fourth argument other than exactly "h2" falls through to the usage message and status 2.
    const bool h2 = argc == 4 && std::string(argv[3]) == "h2";
    if (argc != 3 && !h2) {
        std::fprintf(stderr, "Usage: %s PORT THREADS [h2]\n", argv[0]);
        return 2;
    }
    int port = std::atoi(argv[1]);
    std::string threads = argv[2];

    // sigwait needs these signals blocked in every thread; otherwise one could be delivered to a
    // pool thread and end the process by its default action. So this must stay ahead of the pool's
    // creation.
    sigset_t stop;
    sigemptyset(&stop);
    sigaddset(&stop, SIGTERM);
    sigaddset(&stop, SIGINT);
    pthread_sigmask(SIG_BLOCK, &stop, nullptr);  // every pool thread inherits the mask
    // A client that closes early would otherwise kill the server on the next write to its socket.
    signal(SIGPIPE, SIG_IGN);

    Service::GetDefaultLogger()->SetLevel(Service::Level::Error);
    Ref<Service::Config> config;
    Service::CreateScratchConfig(config);
    Ref<Service::Config::View> root;
    config->GetRootView(root);
    root->Set("quillet/threadPool/ioThreads", threads);
    // Equal minimum and maximum leave the task thread count no range to move in during a run. The
    // values must be in the config before the pool is created from it.
    root->Set("quillet/threadPool/TaskMin", threads);
    root->Set("quillet/threadPool/TaskMax", threads);
    Ref<Service::Config::View> poolView;
    config->GetView("quillet/threadPool", poolView);
    Service::ViewSettingSource poolSettings(poolView.GetPtr());
    Ref<System::ThreadPool> pool;
    System::CreateThreadPoolFair(&poolSettings, pool);
    pool->EnlistThread();

    Ref<System::TCPServerSocketAsio> socket(new System::TCPServerSocketAsio());
    // Loopback only, so the load generator has to run on the same machine.
    socket->Listen("127.0.0.1", port);
    if (h2) Http::EnableHttp2Sessions();
    Ref<Http::HttpSvc> service =
        h2 ? Http::CreateHttpSvc(socket.GetPtr(), nullptr, Http::GetDefaultResponseHeaders(),
                                 config.GetPtr())
           : Http::CreateHttp1OnlySvc(socket.GetPtr(), nullptr,
                                      Http::GetDefaultResponseHeaders(), config.GetPtr());
    Ref<FixedHandler> handler(new FixedHandler());
    // Set before Start, so that no request arrives without a handler.
    service->SetDefaultRequestHandler(handler.GetPtr());
    service->Start();
    std::printf("ready\n");
    // Output to a pipe is fully buffered, so without the flush a script waiting for "ready" would
    // see nothing while the server runs.
    std::fflush(stdout);

    int signal = 0;
    // Blocks the main thread until one of the two signals is pending.
    sigwait(&stop, &signal);
    service->Stop();
    pool->Shutdown();
    // Ends the process at once, without static destructors, exit handlers or a flush of stdio
    // buffers.
    _exit(0);
}
