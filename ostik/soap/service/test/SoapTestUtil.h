#pragma once
// What the SOAP service tests share: a call's typed arguments, a logged-in
// user's auth data, a listener on a loopback port the system chose, a pool emptied of
// sessions, a configuration value set or removed, and a peer program run to its end.

#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>

#include "ostik/rpc/Activation.h"
#include "quillet/asio/TCPSocket.h"
#include "quillet/main/session/Session.h"

namespace Ostik::Soap::Test {

// The call's argument at the index as T; null when left out or of another type.
template <class T>
const T* Arg(Activation* activation, size_t index) {
    return dynamic_cast<const T*>(activation->GetArguments().at(index).GetPtr());
}

// What a login leaves on the session: the user's name and nothing else.
class UserAuthData final : public Quillet::SessionAuthData, public Quillet::ObjectImpl {
  public:
    explicit UserAuthData(std::string user) : _user(std::move(user)) {}
    std::string GetUserName() override { return _user; }
    void GetStats(Quillet::PerfCounter::LwStatsBuilder&) override {}
    void OnSessionClose() override {}

  private:
    std::string _user;
};

// Has the socket listen on 127.0.0.1 on a port the system chooses; the port.
uint16_t ListenOnLoopback(Quillet::System::TCPServerSocket* socket);

// Sets the configuration value at path; an empty value removes it.
void SetConfig(const std::string& path, const std::string& value);

// Unregisters every session of the pool.
void ClearSessions(Quillet::SessionPool* pool);

// Runs a shell command; its output and error output. status: the exit code,
// -1 when it could not run or did not exit.
std::string RunCommand(const std::string& command, int& status);

}  // namespace Ostik::Soap::Test
