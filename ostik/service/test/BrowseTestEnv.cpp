#include "ostik/service/test/BrowseTestEnv.h"

#include "ostik/rpc/Activation.h"
#include "ostik/soap/service/test/SoapTestUtil.h"
#include "quillet/asio/TCPSocket.h"
#include "quillet/main/session/Session.h"
#include "quillet/system/Logger.h"

namespace DbgTest {

using Quillet::Ref;

namespace {

class TestAuth final : public Quillet::SessionAuthData, public Quillet::ObjectImpl {
  public:
    std::string GetUserName() override { return "admin"; }
    void GetStats(Quillet::PerfCounter::LwStatsBuilder&) override {}
    void OnSessionClose() override {}
};

Ref<Settings> MakeSettings() {
    Ref<Settings> settings(new Settings());
    settings->note = "line1\nline2 <b>bold</b> & more";
    settings->password = "s3cret'\\pw";
    settings->items = Ostik::DataArray<Item>::CreateEmpty();
    for (int32_t key : {4000, 4001}) {
        Ref<Item> item(new Item());
        item->key = key;
        item->label = "disk " + std::to_string(key);
        settings->items->Append(item.GetPtr());
    }
    settings->tags = new Ostik::Array<std::string>(
        std::vector<std::string>{"t1", "t2", "t3", "t4", "t5", "t6"});
    return settings;
}

}  // namespace

BrowseServer::BrowseServer() {
    RegisterModules();
    Quillet::System::RegisterTcpSocketCreators();
    Ostik::RegistryAdapterServer::InstallAccessPolicy();
    registry = new Ostik::RegistryAdapterServer();
    top = new Folder("folder-1");
    child = new Folder("folder-2");
    sibling = new Folder("folder-3");
    other = new Folder("folder-4");
    top->name = "Top <&> Folder";
    top->count = 7;
    top->settings = MakeSettings();
    top->child = FolderRef("folder-2");
    top->children = Ostik::DataArray<Ostik::MoRef>::CreateEmpty();
    top->children->Append(FolderRef("folder-2").GetPtr());
    top->children->Append(FolderRef("folder-3").GetPtr());
    top->profiles = Ostik::DataArray<Settings>::CreateEmpty();
    Ref<Settings> profile(new Settings());
    profile->note = "first profile";
    top->profiles->Append(profile.GetPtr());
    child->name = "Child";
    sibling->name = "Sibling";
    other->name = "Second root";
    for (Folder* folder : {top.GetPtr(), child.GetPtr(), sibling.GetPtr(), other.GetPtr()}) {
        registry->RegisterObject(folder);
    }
    Quillet::Service::CreateLogger(logger, "DebugBrowser");
    socket = new Quillet::System::TCPServerSocketAsio();
    port = Ostik::Soap::Test::ListenOnLoopback(socket.GetPtr());
    Ref<Ostik::DebugBrowseAdapter> made = Ostik::CreateDebugBrowseAdapter(
        logger.GetPtr(), registry.GetPtr(), socket.GetPtr(), Version1(), "/mob");
    adapter = dynamic_cast<Ostik::DebugBrowseAdapterImpl*>(made.GetPtr());
    Ostik::RegistryAdapterServer* objects = registry.GetPtr();
    adapter->Configure(
        {FolderRef("folder-1"), FolderRef("folder-4")},
        [this](const std::string& user, const std::string& password) {
            loginCalls++;
            if (user != "admin" || password != "s3cret") return false;
            Ostik::Activation* current = Ostik::Activation::GetCurrent();
            if (!current || !current->GetSession()) return false;
            current->GetSession()->SetAuthData(new TestAuth());
            return true;
        },
        [](Quillet::Session* session) { session->SetAuthData(nullptr); },
        [objects](const std::string& id, Ref<Ostik::ManagedObject>& out) {
            objects->LookupManagedObject(FolderRef(id).GetPtr(), out);
            return static_cast<bool>(out);
        },
        [this](Quillet::Session* session) {
            accessCalls++;
            return session->HasAuthData();
        });
    adapter->Start();
}

BrowseServer::~BrowseServer() {
    adapter->Stop();
    for (Folder* folder : {top.GetPtr(), child.GetPtr(), sibling.GetPtr(), other.GetPtr()}) {
        registry->UnregisterObject(folder);
    }
}

}  // namespace DbgTest
