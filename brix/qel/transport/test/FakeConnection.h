#pragma once
// A message connection that records what is sent on it, for the handlers
// that answer or forward on the connection a message came on.

#include <atomic>
#include <mutex>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "brix/qel/transport/MsgLib.h"
#include "quillet/ssl/SSLBindingInfo.h"
#include "quillet/system/Object.h"

namespace ClusterTest {

using MsgLib::Msg;
using Quillet::Ref;

class FakeConnection : public MsgConnection, public Quillet::ObjectImpl {
  public:
    void Send(Msg* msg) override {
        if (failSends) throw std::runtime_error("link down");
        for (int left = failingSends.load(); left > 0;)
            if (failingSends.compare_exchange_weak(left, left - 1))
                throw std::runtime_error("write failed");
        std::lock_guard<std::mutex> hold(lock);
        sent.emplace_back(msg->GetType(),
                          std::string(msg->GetPayload(), msg->GetPayloadLength()));
        messages.emplace_back(msg);
    }
    void AsyncRead() override {}
    void CloseAndWait() override { closed = true; }
    void Close() override { closed = true; }
    bool IsClosed() override { return closed; }
    void SetTimeout(int32_t) override {}
    void GetPeerAddress(std::string& address, int& port) override {
        address = "127.0.0.9";
        port = 1;
    }
    void SetName(const std::string& n) override { name = n; }
    std::string GetName() override { return name; }
    // A peer certificate with the thumbprint, when one is set.
    void GetPeerBindingInfo(Ref<Quillet::System::SSLBindingInfo>& out) override {
        out = nullptr;
        if (!thumbprint.empty())
            out = new Quillet::Ssl::SSLBindingInfoImpl("/CN=peer", nullptr, thumbprint);
    }

    std::mutex lock;
    std::vector<std::pair<uint32_t, std::string>> sent;
    std::vector<Ref<Msg>> messages;  // the same, as sent
    std::atomic<bool> closed{false};
    std::atomic<bool> failSends{false};  // every send throws
    std::atomic<int> failingSends{0};    // the next that many sends throw
    std::string name;
    std::string thumbprint;
};

}  // namespace ClusterTest
