// The checks lumdsim makes of what tests and clients send it: the control
// interface's JSON bodies and the datastore paths of VM registration; and
// what a host on a simulated scheduler beats, draws and tells time by.

#include <gtest/gtest.h>

#include <dlfcn.h>
#include <stdlib.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "bindings/SchemaRegistration.h"
#include "bindings/zund/zund.fault.h"
#include "bindings/zund/zund.host.h"
#include "bindings/zund/zund.vm.h"
#include "brix/qel/common/SimulatedScheduler.h"
#include "ostik/startup/CoreStartup.h"
#include "ostik/typeSystem/Fault.h"
#include "ostik/typeSystem/Type.h"
#include "tools/lumdsim/Control.h"
#include "tools/lumdsim/InProcessHost.h"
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

// A host that shows its datastores at a mount point reports their urls
// there and takes VM paths under it, while their files stay in its volumes
// directory; a path under the directory itself is none of its.
TEST_F(RegisterPathTest, AHostShowsItsDatastoresAtItsMountPoint) {
    Lumdsim::Settings settings;
    settings.volumes = volumes.string();
    settings.mountPoint = "/tarvo/volumes";
    settings.ticketDirectory = g_dir.string();
    inventory = std::make_unique<Lumdsim::Inventory>(settings, registry.GetPtr());
    Quillet::Ref<Lumdsim::DatastoreObject> ds = inventory->FindDatastore("ds1");
    ASSERT_TRUE(ds);
    Quillet::Ref<Zund::Datastore_::Summary> summary;
    ds->GetSummary(summary);
    EXPECT_EQ(summary->url, "/tarvo/volumes/ds1");
    Quillet::Ref<Zund::Datastore_::Info> info;
    ds->GetInfo(info);
    EXPECT_EQ(info->url, "/tarvo/volumes/ds1");
    const struct {
        std::string path;
        const char* fault;
    } cases[] = {
        {(volumes / "ds1" / "vm" / "vm.tqx").string(), "InvalidArgument"},
        {"/tarvo/volumes/ds1/vm/none.tqx", "NotFound"},
        {"/tarvo/volumes/ds1/vm/vm.tqx", ""},
        {"[ds1] vm/vm.tqx", "AlreadyExists"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        EXPECT_EQ(Register(c.path), c.fault);
    }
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

// A host that loses its power gives its running VM's file lock up at once,
// so that another host over the same share, refused while it ran, powers
// it on; the VM stays registered on the first host, off.
TEST_F(RegisterPathTest, AHostThatLosesItsPowerGivesItsVmsLocksUpAndKeepsThem) {
    Lumdsim::Settings settings;
    settings.volumes = volumes.string();
    settings.ticketDirectory = g_dir.string();
    Quillet::Ref<Ostik::RegistryAdapterServer> otherRegistry(new Ostik::RegistryAdapterServer());
    Lumdsim::Inventory other(settings, otherRegistry.GetPtr());
    inventory->PowerVm(inventory->CreateVm("vm1", "ds1", true), true);
    other.RegisterVm("[ds1] vm1/vm1.tqx", "vm1");
    EXPECT_THROW(other.PowerVm("vm1", true), Lumdsim::ControlError);

    inventory->PowerLoss();
    const Quillet::Ref<Lumdsim::VmObject> kept = inventory->FindVm("vm1");
    ASSERT_NE(kept, nullptr);
    EXPECT_EQ(kept->power, Zund::VirtualMachine_::PowerState::poweredOff);
    EXPECT_NO_THROW(other.PowerVm("vm1", true));
}

// The runtime's clean power-off flag: set by how the VM last stopped, kept
// in its file for the next host or process that registers it.
TEST_F(RegisterPathTest, AVmStoppedThroughTheHostsApiIsCleanlyOffAndOtherwiseNot) {
    using Stop = std::function<void(Lumdsim::Inventory&, Lumdsim::VmObject&)>;
    const struct {
        const char* how;
        Stop stop;
        int32_t clean;
    } cases[] = {
        {"the control interface's power-off",
         [](Lumdsim::Inventory& inv, Lumdsim::VmObject& vm) { inv.PowerVm(vm.name, false); }, 1},
        {"PowerOffVM_Task",
         [](Lumdsim::Inventory& inv, Lumdsim::VmObject& vm) {
             Quillet::Ref<Ostik::MoRef> task;
             vm.PowerOffVM_Task(task);
             for (int i = 0; i < 1000; ++i) {
                 {
                     std::lock_guard<std::mutex> hold(inv.mutex);
                     if (vm.power != Zund::VirtualMachine_::PowerState::poweredOn) return;
                 }
                 std::this_thread::sleep_for(std::chrono::milliseconds(10));
             }
         },
         1},
        {"a guest shutdown",
         [](Lumdsim::Inventory& inv, Lumdsim::VmObject& vm) {
             inv.SetHeartbeat(vm.name, "green", "");
             vm.ShutdownGuest();
         },
         1},
        {"TerminateVM", [](Lumdsim::Inventory&, Lumdsim::VmObject& vm) { vm.TerminateVM(); }, 0},
        {"the host's power loss",
         [](Lumdsim::Inventory& inv, Lumdsim::VmObject&) { inv.PowerLoss(); }, 0},
    };
    inventory->SetTaskDuration(0);
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.how);
        const std::string name = "clean" + std::to_string(++n);
        inventory->CreateVm(name, "ds1", true);
        const Quillet::Ref<Lumdsim::VmObject> vm = inventory->FindVm(name);
        ASSERT_NE(vm, nullptr);
        auto clean = [](Lumdsim::VmObject& of) {
            Quillet::Ref<Zund::Vm::RuntimeInfo> runtime;
            of.GetRuntime(runtime);
            return static_cast<int32_t>(runtime->cleanPowerOff);
        };
        EXPECT_EQ(clean(*vm), -1) << "a VM never run has no flag";
        inventory->PowerVm(name, true);
        EXPECT_EQ(clean(*vm), -1) << "a running VM reports no flag";
        c.stop(*inventory, *vm);
        ASSERT_EQ(vm->power, Zund::VirtualMachine_::PowerState::poweredOff);
        EXPECT_EQ(clean(*vm), c.clean);
        vm->Reload();
        EXPECT_EQ(clean(*vm), c.clean) << "a reload reads the file back";

        // Another host registering the file, as a failover does, reads the
        // same; and so does a lumdsim killed while the VM ran, started again.
        Lumdsim::Settings settings;
        settings.volumes = volumes.string();
        settings.ticketDirectory = g_dir.string();
        Quillet::Ref<Ostik::RegistryAdapterServer> otherRegistry(
            new Ostik::RegistryAdapterServer());
        {
            Lumdsim::Inventory other(settings, otherRegistry.GetPtr());
            const Quillet::Ref<Lumdsim::VmObject> there =
                other.RegisterVm("[ds1] " + name + "/" + name + ".tqx", name);
            EXPECT_EQ(clean(*there), c.clean);
            other.PowerVm(name, true);
            EXPECT_EQ(clean(*there), -1) << "a running VM reports no flag";
        }
        Quillet::Ref<Ostik::RegistryAdapterServer> againRegistry(
            new Ostik::RegistryAdapterServer());
        Lumdsim::Inventory again(settings, againRegistry.GetPtr());
        EXPECT_EQ(clean(*again.RegisterVm("[ds1] " + name + "/" + name + ".tqx", name)), 0)
            << "the killed host's VM did not stop cleanly";
        EXPECT_NE(inventory->DescribeJson().find("\"name\":\"" + name + "\",\"path\":\"[ds1] " +
                                                 name + "/" + name +
                                                 ".tqx\",\"powerState\":\"poweredOff\","
                                                 "\"runsHere\":false,\"cleanPowerOff\":" +
                                                 (c.clean ? "true" : "false")),
                  std::string::npos);
    }
}

// Another host reading the VM's file while it is power-cycled here (as a
// registration reads it) sees every line of it, and the flag as TRUE or
// FALSE: the flag is written in place, from its own line on.
TEST_F(RegisterPathTest, AReaderOfAVmsFileBesideItsPowerCyclesMissesNoLine) {
    inventory->SetTaskDuration(0);
    inventory->CreateVm("cycled", "ds1", true);
    const Quillet::Ref<Lumdsim::VmObject> vm = inventory->FindVm("cycled");
    ASSERT_NE(vm, nullptr);
    const std::string path = vm->FilePath();
    inventory->PowerVm("cycled", true);
    inventory->PowerVm("cycled", false);
    std::atomic<bool> done{false};
    int reads = 0, missed = 0, torn = 0;
    std::thread reader([&] {
        while (!done) {
            std::ifstream config(path);
            bool uuid = false, name = false;
            for (std::string line; std::getline(config, line);) {
                uuid = uuid || line.rfind("uuid = ", 0) == 0;
                name = name || line.rfind("displayName = ", 0) == 0;
                if (line.rfind("cleanPowerOff = ", 0) == 0 && line != "cleanPowerOff = TRUE" &&
                    line != "cleanPowerOff = FALSE")
                    ++torn;
            }
            ++reads;
            if (!uuid || !name) ++missed;
        }
    });
    // Stopped cleanly and not, in turn.
    for (int cycle = 0; cycle < 3000; ++cycle) {
        inventory->PowerVm("cycled", true);
        if (cycle % 2)
            vm->TerminateVM();
        else
            inventory->PowerVm("cycled", false);
    }
    done = true;
    reader.join();
    EXPECT_GT(reads, 0);
    EXPECT_EQ(missed, 0) << "of " << reads << " reads";
    EXPECT_EQ(torn, 0) << "of " << reads << " reads";
    std::ifstream config(path);
    const std::string content((std::istreambuf_iterator<char>(config)),
                              std::istreambuf_iterator<char>());
    EXPECT_EQ(content.substr(content.find("cleanPowerOff")), "cleanPowerOff = FALSE\n")
        << "the flag's one line, last: " << content;
}

// The active hosts of a volume and their liveness counters, by MAC, as
// the agent gets them: through the kernel library's iterator.
std::map<std::string, uint64_t> ActiveHosts(const fs::path& volume) {
    void* library = ::dlopen(QEL_TEST_ZUKUSER_LIBRARY, RTLD_NOW);
    if (!library) {
        ADD_FAILURE() << ::dlerror();
        return {};
    }
    using Begin = int32_t (*)(const char*, void**);
    using Next = int32_t (*)(void*, void**);
    using End = void (*)(void**);
    auto begin =
        reinterpret_cast<Begin>(::dlsym(library, "ZukuserTARVO_ActiveHostIterBegin"));
    auto next =
        reinterpret_cast<Next>(::dlsym(library, "ZukuserTARVO_ActiveHostIterNext"));
    auto end = reinterpret_cast<End>(::dlsym(library, "ZukuserTARVO_ActiveHostIterEnd"));
    std::map<std::string, uint64_t> found;
    void* iterator = nullptr;
    EXPECT_EQ(begin(volume.c_str(), &iterator), 0);
    void* record = nullptr;
    while (next(iterator, &record) == 0) {
        const auto* bytes = static_cast<const uint8_t*>(record);
        Lumdsim::HostUuid uuid;
        std::memcpy(uuid.data(), bytes + 28, uuid.size());
        uint64_t counter;
        std::memcpy(&counter, bytes + 20, sizeof counter);
        EXPECT_FALSE(found.count(Lumdsim::HostUuidMac(uuid))) << "a host in two slots";
        found[Lumdsim::HostUuidMac(uuid)] = counter;
    }
    end(&iterator);
    ::dlclose(library);
    return found;
}

// Hosts sharing a cluster file-system volume each move their own slot of
// its heartbeat region on while they reach it: one that loses the volume
// (or stops) leaves its counter where it was, and one that starts again
// takes its slot back and goes on from there.
TEST_F(RegisterPathTest, HostsOfAClusterFileSystemVolumeBeatInSlotsOfTheirOwn) {
    const fs::path shared = volumes.parent_path() / "tarvo-volumes";
    fs::create_directories(shared / "vol1");
    fs::create_directories(shared / "nfs1");
    auto host = [&](const char* uuid) {
        Lumdsim::Settings settings;
        settings.volumes = shared.string();
        settings.ticketDirectory = g_dir.string();
        settings.tarvoDatastores = {"vol1"};
        settings.hostUuid = uuid;
        settings.heartbeatIntervalMs = 0;  // beats only when told
        return std::make_unique<Lumdsim::Inventory>(settings, registry.GetPtr());
    };
    const std::string a = "02:51:00:00:00:01", b = "02:51:00:00:00:02";
    auto first = host(
        "0100000000000000000002510000000"
        "1");
    auto second = host(
        "0200000000000000000002510000000"
        "2");

    Quillet::Ref<Zund::Datastore_::Info> info;
    first->FindDatastore("vol1")->GetInfo(info);
    auto* tarvo = dynamic_cast<Zund::Host::TarvoDatastoreInfo*>(info.GetPtr());
    ASSERT_TRUE(tarvo && tarvo->tarvo && tarvo->tarvo->extent);
    ASSERT_EQ(tarvo->tarvo->extent->GetLength(), 1u);
    EXPECT_FALSE(tarvo->tarvo->extent->Get(0)->diskName.empty());
    Quillet::Ref<Zund::Datastore_::Summary> summary;
    first->FindDatastore("vol1")->GetSummary(summary);
    EXPECT_EQ(summary->type, "TARVO");
    first->FindDatastore("nfs1")->GetSummary(summary);
    EXPECT_EQ(summary->type, "NFS");

    EXPECT_TRUE(ActiveHosts(shared / "vol1").empty());  // no region before the first beat
    first->BeatHeartbeats();
    second->BeatHeartbeats();
    EXPECT_EQ(ActiveHosts(shared / "vol1"),
              (std::map<std::string, uint64_t>{{a, 1}, {b, 1}}));
    first->BeatHeartbeats();
    EXPECT_EQ(ActiveHosts(shared / "vol1"),
              (std::map<std::string, uint64_t>{{a, 2}, {b, 1}}));

    first->SetDatastoreAccessible("vol1", false);
    first->BeatHeartbeats();
    second->BeatHeartbeats();
    EXPECT_EQ(ActiveHosts(shared / "vol1"),
              (std::map<std::string, uint64_t>{{a, 2}, {b, 2}}));
    first->SetDatastoreAccessible("vol1", true);
    first->BeatHeartbeats();
    EXPECT_EQ(ActiveHosts(shared / "vol1")[a], 3u);

    first.reset();
    second->BeatHeartbeats();
    EXPECT_EQ(ActiveHosts(shared / "vol1"),
              (std::map<std::string, uint64_t>{{a, 3}, {b, 3}}));
    auto again = host(
        "0100000000000000000002510000000"
        "1");
    again->BeatHeartbeats();
    EXPECT_EQ(ActiveHosts(shared / "vol1"),
              (std::map<std::string, uint64_t>{{a, 4}, {b, 3}}));
    EXPECT_EQ(fs::file_size(shared / "vol1" / Lumdsim::kHeartbeatRegionFile),
              2 * Lumdsim::kHeartbeatSlotSize);
    EXPECT_FALSE(fs::exists(shared / "nfs1" / Lumdsim::kHeartbeatRegionFile));

    Lumdsim::Settings bad;
    bad.volumes = shared.string();
    bad.ticketDirectory = g_dir.string();
    bad.hostUuid = "02:51:00:00:00:01";
    EXPECT_THROW(Lumdsim::Inventory(bad, registry.GetPtr()), Quillet::Exception);
}

// Given a scheduler, the host beats as its timers, at once and then every
// interval on its clock, and not after it goes.
TEST_F(RegisterPathTest, AHostOnASchedulerBeatsOnItsClock) {
    const fs::path shared = volumes.parent_path() / "tarvo-scheduled";
    fs::create_directories(shared / "vol1");
    Brix::SimulatedScheduler sim(97);
    Lumdsim::Settings settings;
    settings.volumes = shared.string();
    settings.ticketDirectory = g_dir.string();
    settings.tarvoDatastores = {"vol1"};
    settings.hostUuid = "01000000000000000000025100000001";
    settings.heartbeatIntervalMs = 1000;
    auto host = std::make_unique<Lumdsim::Inventory>(settings, registry.GetPtr(),
                                                     &sim.Agent("host-a"));
    const std::string a = "02:51:00:00:00:01";
    EXPECT_TRUE(ActiveHosts(shared / "vol1").empty());
    const std::vector<std::pair<int64_t, uint64_t>> beats = {
        {0, 1}, {999'999, 1}, {1'000'000, 2}, {3'500'000, 4}};
    for (const auto& [atUs, counter] : beats) {
        sim.RunUntil(atUs);
        EXPECT_EQ(ActiveHosts(shared / "vol1")[a], counter) << atUs;
    }
    host.reset();
    sim.RunUntil(10'000'000);
    EXPECT_EQ(ActiveHosts(shared / "vol1")[a], 4u);
    fs::remove_all(shared);
}

// A host inside a simulation takes its random bytes from the seed it is
// given, so that two hosts given one seed make the same host UUID and
// tickets and hosts given others (or none, from /dev/urandom) do not; its
// UTC time is the one it is given, its scheduler's.
TEST_F(RegisterPathTest, AnInProcessHostDrawsFromItsSeedAndTellsTimeByItsScheduler) {
    constexpr int64_t kAtUs = 5'000'000;
    // Not the scheduler's default epoch: the host's time is the one given.
    constexpr int64_t kEpochUs = 1'600'000'000'000'000;
    // The host UUID, and the file name and contents of two tickets.
    auto draws = [&](std::optional<uint64_t> seed) {
        Brix::SimulatedScheduler sim(97, 0, kEpochUs);
        sim.RunUntil(kAtUs);
        std::vector<std::string> drawn;
        {
            Lumdsim::Settings settings;
            settings.volumes = volumes.string();
            settings.heartbeatIntervalMs = 0;
            Lumdsim::InProcessHost host(settings, nullptr, &sim.Agent("host-a"), seed,
                                        [&sim] { return sim.UtcUs(); });
            Lumdsim::Inventory& inventory = host.GetInventory();
            const Lumdsim::HostUuid& uuid = inventory.GetHostUuid();
            uint32_t stamp;
            std::memcpy(&stamp, uuid.data(), sizeof stamp);
            EXPECT_EQ(stamp, (kEpochUs + kAtUs) / 1'000'000);
            EXPECT_EQ(inventory.UtcNow().ToMicros(), kEpochUs + kAtUs);
            drawn.push_back(Lumdsim::HostUuidText(uuid));
            for (int i = 0; i < 2; ++i) {
                const fs::path ticket = inventory.AcquireLocalTicket("root");
                std::ifstream in(ticket);
                drawn.push_back(ticket.filename().string());
                drawn.emplace_back(std::istreambuf_iterator<char>(in),
                                   std::istreambuf_iterator<char>());
            }
        }
        sim.RunFor(0);
        return drawn;
    };
    struct Case {
        std::optional<uint64_t> first, second;
        bool same;
    };
    const std::vector<Case> cases = {
        {7, 7, true}, {7, 8, false}, {std::nullopt, std::nullopt, false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.first ? std::to_string(*c.first) : "unseeded");
        const std::vector<std::string> first = draws(c.first), second = draws(c.second);
        ASSERT_EQ(first.size(), 5u);
        ASSERT_EQ(second.size(), 5u);
        for (size_t i = 0; i < first.size(); ++i)
            EXPECT_EQ(first[i] == second[i], c.same) << i << ": " << first[i];
    }
}

}  // namespace
