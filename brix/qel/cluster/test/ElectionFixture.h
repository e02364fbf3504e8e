#pragma once
// Test helpers of the election on real sockets: a free UDP port on
// loopback, bounded waits, and an owner that records the states it is told
// and accepts every master.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "brix/qel/cluster/election/ClusterElection.h"

namespace QelElectionTest {

inline uint32_t FreeUdpPort() {
    const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
    socklen_t length = sizeof address;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
    ::close(fd);
    return ntohs(address.sin_port);
}

// True once condition holds, polling for at most five seconds.
inline bool WaitUntil(const std::function<bool()>& condition) {
    for (int i = 0; i < 500; ++i) {
        if (condition()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
}

class RecordingOwner : public Brix::Cluster::ElectionOwner {
  public:
    using ElectionState = Brix::Cluster::ElectionState;

    void ChangeElectionState(uint64_t electionId, ElectionState state,
                             const Quillet::Ref<Quillet::Object>&) override {
        std::lock_guard<std::mutex> hold(lock);
        states.push_back(state);
        lastElectionId = electionId;
    }
    bool ConnectToMaster(const std::string& address, uint32_t, uint64_t,
                         const std::string& id, Quillet::Ref<Quillet::Object>&) override {
        std::lock_guard<std::mutex> hold(lock);
        master = id + "@" + address;
        return true;
    }
    bool IsBadIp(const std::string&, uint32_t, uint32_t&) override { return false; }
    void MarkUnreachable(const std::string&, uint32_t) override {}
    void ClearBadIp(const std::string&, uint32_t) override {}
    bool IsIsolated() override { return false; }
    void ClearIsolation() override {}

    bool WaitFor(ElectionState state) {
        return WaitUntil([&] {
            std::lock_guard<std::mutex> hold(lock);
            return !states.empty() && states.back() == state;
        });
    }

    std::mutex lock;
    std::vector<ElectionState> states;
    uint64_t lastElectionId = 0;
    std::string master;
};

}  // namespace QelElectionTest
