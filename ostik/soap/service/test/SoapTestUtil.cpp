/*
 * Small helpers for the SOAP service tests, independent of one another: they open a loopback
 * listener, change the running application's configuration, empty a session pool and run a shell
 * command.
 */
#include "ostik/soap/service/test/SoapTestUtil.h"

#include <sys/wait.h>

#include <cstdio>
#include <vector>

#include "quillet/main/config/Config.h"
#include "quillet/main/service/App.h"

namespace Ostik::Soap::Test {

uint16_t ListenOnLoopback(Quillet::System::TCPServerSocket* socket) {
    // Port 0 leaves the choice to the system, so the real port has to be read back after Listen.
    socket->Listen("127.0.0.1", 0);
    Quillet::Ref<Quillet::System::TCPBindingInfo> bound;
    socket->GetBindingInfo(bound);
    return static_cast<uint16_t>(bound->GetPort());
}

void SetConfig(const std::string& path, const std::string& value) {
    Quillet::Ref<Quillet::Service::Config::View> view;
    Quillet::Service::GetApp()->GetConfig()->GetRootView(view);
    if (value.empty()) {
        view->Remove(path);
    } else {
        view->Set(path, value);
    }
}

void ClearSessions(Quillet::SessionPool* pool) {
    std::vector<Quillet::Ref<Quillet::Session>> sessions;
    pool->GetSessions(sessions);
    // Walks a separate list, so unregistering does not disturb the loop.
    for (auto& session : sessions) pool->UnregisterSession(session->GetId());
}

std::string RunCommand(const std::string& command, int& status) {
    std::string output;
    status = -1;
    FILE* pipe = ::popen((command + " 2>&1").c_str(), "r");
    if (!pipe) return output;
    char buffer[4096];
    size_t n;
    while ((n = fread(buffer, 1, sizeof buffer, pipe)) > 0) output.append(buffer, n);
    const int raw = ::pclose(pipe);
    // A command ended by a signal has no exit code and keeps the -1.
    if (WIFEXITED(raw)) status = WEXITSTATUS(raw);
    return output;
}

}  // namespace Ostik::Soap::Test
