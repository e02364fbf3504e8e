#pragma once
// A network namespace for ping tests: loopback up, 10.203.0.1/32 on it and
// 10.203.1.0/24 blackholed, so requests there go unanswered; where IPv6 is
// available, fd00:203::1/128 and fd00:203:1::/64 likewise. The calling
// thread is inside it while the object lives; sockets made inside keep it
// alive after the object deletes it. Needs root.

#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

namespace PingTest {

inline bool Run(const std::string& command) {
    return std::system((command + " >/dev/null 2>&1").c_str()) == 0;
}

class PingNamespace {
  public:
    explicit PingNamespace(const std::string& prefix)
        : _name(prefix + std::to_string(::getpid())) {
        Run("ip netns del " + _name);
        _made = Run("ip netns add " + _name);
        if (!_made) return;
        const bool ready = Run("ip -n " + _name + " link set lo up") &&
                           Run("ip -n " + _name + " addr add 10.203.0.1/32 dev lo") &&
                           Run("ip -n " + _name + " route add blackhole 10.203.1.0/24");
        _ipv6 = Run("ip -n " + _name + " -6 addr add fd00:203::1/128 dev lo nodad") &&
                Run("ip -n " + _name + " -6 route add blackhole fd00:203:1::/64");
        _home = ::open("/proc/self/ns/net", O_RDONLY | O_CLOEXEC);
        const int target = ::open(("/run/netns/" + _name).c_str(), O_RDONLY | O_CLOEXEC);
        _entered = ready && _home >= 0 && target >= 0 && ::setns(target, CLONE_NEWNET) == 0;
        if (target >= 0) ::close(target);
    }
    ~PingNamespace() {
        if (_entered) ::setns(_home, CLONE_NEWNET);
        if (_home >= 0) ::close(_home);
        if (_made) Run("ip netns del " + _name);
    }
    PingNamespace(const PingNamespace&) = delete;
    PingNamespace& operator=(const PingNamespace&) = delete;
    bool Entered() const { return _entered; }
    bool Ipv6() const { return _ipv6; }

  private:
    const std::string _name;
    bool _made = false, _entered = false, _ipv6 = false;
    int _home = -1;
};

}  // namespace PingTest
