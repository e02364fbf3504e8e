// The checks lumdsim makes of what tests and clients send it: the control
// interface's JSON bodies and the datastore paths of VM registration.

#include <gtest/gtest.h>

#include <stdlib.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "bindings/SchemaRegistration.h"
#include "bindings/zund/zund.fault.h"
#include "bindings/zund/zund.host.h"
#include "ostik/startup/CoreStartup.h"
#include "ostik/typeSystem/Fault.h"
#include "ostik/typeSystem/Type.h"
#include "tools/lumdsim/Control.h"
#include "tools/lumdsim/Inventory.h"
#include "tools/lumdsim/Objects.h"

namespace {

namespace fs = std::filesystem;

TEST(ControlJsonTest, ParsesFlatObjectsOnly) {
    const struct {
        const char* body;
        bool parsed;
        std::map<std::string, std::string> fields;
    } cases[] = {
        {"{}", true, {}},
        {" { \"name\" : \"vm1\" , \"register\":false, \"n\": -12.5e1, \"x\": null } ",
         true,
         {{"name", "vm1"}, {"register", "false"}, {"n", "-12.5e1"}, {"x", "null"}}},
        {"{\"text\":\"a\\\"b\\\\c\\u0041\\n\"}", true, {{"text", "a\"b\\cA\n"}}},
        {"{\"a\":{\"b\":1}}", false, {}},
        {"{\"a\":[1]}", false, {}},
        {"{\"a\":\"\\u00e9\"}", false, {}},
        {"{\"a\":\"unterminated}", false, {}},
        {"{\"a\":1,}", false, {}},
        {"{\"a\":1} trailing", false, {}},
        {"{\"a\":\"raw\nnewline\"}", false, {}},
        {"{\"a\":tru}", false, {}},
        {"", false, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.body);
        std::map<std::string, std::string> fields;
        EXPECT_EQ(Lumdsim::ParseFlatJson(c.body, fields), c.parsed);
        if (c.parsed) {
            EXPECT_EQ(fields, c.fields);
        }
    }
}

class RegisterPathTest : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        char pattern[] = "/tmp/lumdsimInventoryXXXXXX";
        g_dir = ::mkdtemp(pattern);
        std::ofstream(g_dir / "test.cfg")
            << "<ConfigRoot><log><outputToConsole>false</outputToConsole><directory>"
            << g_dir.string() << "</directory><name>test</name></log></ConfigRoot>\n";
        Bindings::RegisterAllSchemaModules();
        Ostik::StartCoreLayers(Quillet::Service::ProductInfo(),
                               (g_dir / "test.cfg").string());
        std::atexit([] {
            std::error_code ignored;
            fs::remove_all(g_dir, ignored);
        });
    }

    void SetUp() override {
        volumes = g_dir /
                  ("volumes-" +
                   std::string(
                       ::testing::UnitTest::GetInstance()->current_test_info()->name()));
        fs::create_directories(volumes / "ds1" / "vm");
        fs::create_directories(g_dir / "outside");
        std::ofstream(volumes / "ds1" / "vm" / "vm.tqx") << "uuid = 1\n";
        std::ofstream(g_dir / "outside" / "x.tqx") << "uuid = 2\n";
        fs::create_directory_symlink(g_dir / "outside", volumes / "ds1" / "escape");
        fs::create_symlink(g_dir / "outside" / "x.tqx", volumes / "ds1" / "link.tqx");
        Lumdsim::Settings settings;
        settings.volumes = volumes.string();
        settings.ticketDirectory = g_dir.string();
        registry = new Ostik::RegistryAdapterServer();
        inventory = std::make_unique<Lumdsim::Inventory>(settings, registry.GetPtr());
    }

    // The fault type's wire name of the registration, or "" when it succeeds.
    std::string Register(const std::string& path) {
        try {
            inventory->RegisterVm(path, "");
            return "";
        } catch (const Ostik::MethodFault::Exception& e) {
            return e.fault->GetType()->GetWireName();
        }
    }

    static fs::path g_dir;
    fs::path volumes;
    Quillet::Ref<Ostik::RegistryAdapterServer> registry;
    std::unique_ptr<Lumdsim::Inventory> inventory;
};

fs::path RegisterPathTest::g_dir;

TEST_F(RegisterPathTest, APathStaysInsideItsDatastore) {
    const struct {
        const char* path;
        const char* fault;
    } cases[] = {
        {"[ds1] vm/vm.tqx", ""},
        {"[ds1] vm/vm.tqx", "AlreadyExists"},
        {"[ds1] vm/../vm/./vm.tqx", "AlreadyExists"},
        {"[ds1] ../ds1/vm/vm.tqx", "InvalidArgument"},
        {"[ds1] vm/../../../outside/x.tqx", "InvalidArgument"},
        {"[ds1] /etc/passwd", "InvalidArgument"},
        {"[..] ds1/vm/vm.tqx", "InvalidArgument"},
        {"[ds1/vm] vm.tqx", "InvalidArgument"},
        {"ds1 vm/vm.tqx", "InvalidArgument"},
        {"[ds1]vm/vm.tqx", "InvalidArgument"},
        {"[ds1] ", "InvalidArgument"},
        {"[ds1] vm/", "InvalidArgument"},
        {"", "InvalidArgument"},
        {"[ds2] vm/vm.tqx", "NotFound"},
        {"[ds1] vm/none.tqx", "NotFound"},
        {"[ds1] vm", "NotFound"},
        {"[ds1] link.tqx", "NotFound"},
        {"[ds1] escape/x.tqx", "InvalidArgument"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        EXPECT_EQ(Register(c.path), c.fault);
    }
}

TEST_F(RegisterPathTest, TheControlInterfaceRefusesNamesThatAreNotOneComponent) {
    for (const char* name : {"", ".", "..", "a/b", "a b", "x\n"}) {
        SCOPED_TRACE(name);
        EXPECT_THROW(inventory->CreateDatastore(name), Lumdsim::ControlError);
        EXPECT_THROW(inventory->CreateVm(name, "ds1", true), Lumdsim::ControlError);
    }
    EXPECT_THROW(inventory->CreateVm("vm2", "nowhere", true), Lumdsim::ControlError);
    EXPECT_FALSE(fs::exists(volumes / "a"));
}

// A datastore of the distributed storage is declared when it is made; the
// type of a datastore does not change.
TEST_F(RegisterPathTest, ADatastoreIsANetworkShareOrOfTheDistributedStorage) {
    inventory->CreateDatastore("dr1", "dralo");
    inventory->CreateDatastore("dr1", "dralo");  // made again: nothing changes
    Quillet::Ref<Lumdsim::DatastoreObject> dralo = inventory->FindDatastore("dr1");
    ASSERT_TRUE(dralo);
    Quillet::Ref<Zund::Datastore_::Summary> summary;
    dralo->GetSummary(summary);
    EXPECT_EQ(summary->type, "dralo");
    Quillet::Ref<Zund::Datastore_::Info> info;
    dralo->GetInfo(info);
    EXPECT_TRUE(dynamic_cast<Zund::Host::DraloDatastoreInfo*>(info.GetPtr()));
    inventory->FindDatastore("ds1")->GetSummary(summary);
    EXPECT_EQ(summary->type, "NFS");
    EXPECT_THROW(inventory->CreateDatastore("ds1", "dralo"), Lumdsim::ControlError);
    EXPECT_THROW(inventory->CreateDatastore("dr2", "tape"), Lumdsim::ControlError);
    EXPECT_FALSE(inventory->FindDatastore("dr2"));

    // A remote one names another storage cluster than the host's own.
    inventory->CreateDatastore("rd1", "dralo", true);
    Quillet::Ref<Zund::Datastore_::Info> remote;
    inventory->FindDatastore("rd1")->GetInfo(remote);
    ASSERT_TRUE(remote->aliasOf.IsSet() && info->aliasOf.IsSet());
    EXPECT_NE(remote->aliasOf.GetValue(), info->aliasOf.GetValue());
    EXPECT_THROW(inventory->CreateDatastore("rd1", "dralo"), Lumdsim::ControlError);
    EXPECT_THROW(inventory->CreateDatastore("ds2", "NFS", true), Lumdsim::ControlError);
}

TEST_F(RegisterPathTest, ALostDatastoreNamesItsReasonAndAVmItsDatastore) {
    inventory->CreateVm("vm3", "ds1", true);
    Quillet::Ref<Lumdsim::DatastoreObject> ds = inventory->FindDatastore("ds1");
    ASSERT_TRUE(ds);
    auto reason = [&] {
        Quillet::Ref<Ostik::DataArray<Zund::Datastore_::HostMount>> mounts;
        ds->GetHost(mounts);
        const auto& info = *mounts->Get(0)->mountInfo;
        return info.inaccessibleReason.IsSet() ? *info.inaccessibleReason : std::string("unset");
    };
    inventory->SetDatastoreAccessible("ds1", false, "PermanentDeviceLoss");
    EXPECT_EQ(reason(), "PermanentDeviceLoss");
    inventory->SetDatastoreAccessible("ds1", true, "PermanentDeviceLoss");
    EXPECT_EQ(reason(), "unset");  // only a lost datastore has a reason
    inventory->SetDatastoreAccessible("ds1", false);
    EXPECT_EQ(reason(), "unset");

    Quillet::Ref<Zund::Vm::StorageInfo> storage;
    inventory->FindVm("vm3")->GetStorage(storage);
    ASSERT_EQ(storage->perDatastoreUsage->GetLength(), 1u);
    EXPECT_EQ(storage->perDatastoreUsage->Get(0)->datastore->GetId(), ds->GetMoRef()->GetId());
}

TEST_F(RegisterPathTest, EveryVmTheListingShowsIsInTheRegistryAlready) {
    // The property collector follows the VM folder's listing into the
    // registry; a VM listed before it is registered is taken for gone. One
    // few threads register and unregister VMs again and again while another
    // looks up every VM the listing shows (one that is not found must have
    // left the listing by then: it was being unregistered).
    auto listed = [&](const std::string& id) {
        Quillet::Ref<Ostik::DataArray<Ostik::MoRef>> refs = inventory->VmRefs();
        for (size_t i = 0; i < refs->GetLength(); ++i)
            if (refs->Get(i)->GetId() == id) return true;
        return false;
    };
    std::atomic<bool> done{false};
    std::atomic<int> unregistered{0};
    std::thread reader([&] {
        while (!done) {
            Quillet::Ref<Ostik::DataArray<Ostik::MoRef>> refs = inventory->VmRefs();
            for (size_t i = 0; i < refs->GetLength(); ++i) {
                bool found = false;
                try {
                    found = registry->LookupObject(refs->Get(i)) != nullptr;
                } catch (const Quillet::Exception&) {
                }
                if (!found && listed(refs->Get(i)->GetId())) ++unregistered;
            }
        }
    });
    std::vector<std::thread> writers;
    for (int w = 0; w < 4; ++w) {
        const std::string name = "w" + std::to_string(w);
        fs::create_directories(volumes / "ds1" / name);
        std::ofstream(volumes / "ds1" / name / (name + ".tqx")) << "uuid = " << w << "\n";
        writers.emplace_back([&, name] {
            for (int i = 0; i < 5000 && unregistered == 0; ++i) {
                Quillet::Ref<Lumdsim::VmObject> vm =
                    inventory->RegisterVm("[ds1] " + name + "/" + name + ".tqx", "");
                inventory->UnregisterVm(vm.GetPtr());
            }
        });
    }
    for (std::thread& writer : writers) writer.join();
    done = true;
    reader.join();
    EXPECT_EQ(unregistered, 0);
}

}  // namespace
