#pragma once
// The object browser over a small tree of test folders on a loopback port,
// with a login callback for "admin"/"s3cret" and an access check that lets
// logged-in sessions in.

#include <atomic>
#include <string>

#include "ostik/propertyCollector/collector/RegistryAdapterServer.h"
#include "ostik/service/DebugBrowseAdapterImpl.h"
#include "ostik/service/test/BrowseTestModule.h"
#include "quillet/system/Ref.h"

namespace Quillet::System {
class TCPServerSocketAsio;
}

namespace DbgTest {

struct BrowseServer {
    BrowseServer();
    ~BrowseServer();

    Quillet::Ref<Ostik::RegistryAdapterServer> registry;
    Quillet::Ref<Folder> top, child, sibling, other;
    Quillet::Ref<Quillet::Service::Logger> logger;
    Quillet::Ref<Quillet::System::TCPServerSocketAsio> socket;
    Quillet::Ref<Ostik::DebugBrowseAdapterImpl> adapter;
    uint16_t port = 0;
    std::atomic<int> accessCalls{0};
    std::atomic<int> loginCalls{0};
};

}  // namespace DbgTest
