// The inventory's answers to placement and the policies: compatibility
// lists, storage access, distributed-storage kinds, protection filters and
// flattened shares.
#include <gtest/gtest.h>

#include <stdexcept>

#include "bindings/zund/zund.dralo.host.h"
#include "bindings/zund/zund.h"
#include "bindings/zund/zund.host.h"
#include "bindings/zund/zund.vm.h"
#include "brix/qel/inventory/InventoryManagerImpl.h"
#include "brix/qel/inventory/test/UpdateSets.h"
#include "kvx/common/test/KvxTestEnv.h"
#include "ostik/typeSystem/Values.h"
#include "quillet/system/Logger.h"

namespace {

using namespace Brix::Inventory;
using VmMetadataUtils::CompatMatrixChange;
using VmMetadataUtils::QuickDictionary;
using Quillet::Ref;
using Hosts = std::vector<std::string>;

// With the cluster manager's host id and the ZEZ capability given.
class TestInventory : public InventoryManagerImpl {
  public:
    TestInventory() : InventoryManagerImpl(Brix::MakeProcessAgentContext()) {}
    // Both overrides read the members at the time of the call, so a test can switch the capability
    // or the host id on an inventory that already holds records, as the tests that set `zez` in
    // mid-run do.
    std::string GetClusterHostId() override { return ownId; }
    bool IsZezSupported() override { return zez; }
    std::string ownId = "host-own";
    bool zez = true;

  protected:
    // Being protected, the destructor keeps a test from putting this inventory on the stack or
    // deleting it by hand. It is created with new and held through a Ref.
    ~TestInventory() override = default;
};

// Gives each test a new inventory and short ways to fill it. The swap setting lives outside the
// inventory and would outlast it, so it is reset both before and after a test; the storage access
// table below changes it case by case.
class Queries : public ::testing::Test {
  protected:
    void SetUp() override {
        KvxTest::ConfigPath();
        KvxTest::SetConfig("qel/enableSwapOnlyCheck", "");
        inv = new TestInventory;
    }
    void TearDown() override { KvxTest::SetConfig("qel/enableSwapOnlyCheck", ""); }

    // Runs f with the inventory lock held and passes its result on by value, so nothing returned
    // depends on the lock still being held. The tests use it for inventory methods that work under
    // the caller's lock and for writing fields of records the inventory already shares. Queries
    // that the tests call outside it are called without the lock.
    template <class F>
    auto Locked(F f) {
        KvxMutex::Locker hold(inv->GetInventoryLock());
        return f();
    }
    // The state is set before the host goes in, so the inventory takes it over complete. Adding an
    // id a second time is how a test changes a host's state: the matrix tests first add h1 as dead
    // and later add it again as live.
    void AddHost(const std::string& id, uint32_t state) {
        Ref<Host> host(new Host(id));
        host->state = state;
        Locked([&] { inv->AddHosts({host}); });
    }
    // Takes the record the inventory already has under this id, if there is one, so a repeated
    // call places the same VM again instead of replacing it. The returned Ref points to the shared
    // record: a test that changes it later does so under the lock. The moId is derived from the
    // id, so "/p" gets "moid-/p".
    Ref<Vm> AddVm(const std::string& id, const std::string& host) {
        Ref<Vm> vm = Locked([&] { return inv->GetVmRef(id); });
        if (!vm) vm = new Vm(id);
        Locked([&] { inv->AddVmToHost(vm, host, "moid-" + id); });
        return vm;
    }
    // A datastore mounted and reachable by the given hosts.
    Ref<Datastore> AddDs(const std::string& path, const std::string& moId, const Hosts& hosts) {
        // One record is shared by the hosts listed, and a host enters both sets before the record
        // is handed over for it. With an empty list the loop does not run: the record exists in
        // the returned Ref, but the inventory is not told of it.
        Ref<Datastore> ds(new Datastore(path));
        ds->lumdMoId = moId;
        for (const std::string& host : hosts) {
            ds->hosts.insert(host);
            ds->accessibleHosts.insert(host);
            std::vector<Ref<Datastore>> list{ds};
            Locked([&] { inv->AddDatastoresToHost(list, host); });
        }
        return ds;
    }
    // Builds the map a VM carries of the datastores it uses, keyed by moId. True means that only
    // swap lies there, false that the VM has more than swap on it, such as a disk.
    static Vm::DatastoreMap InUse(std::initializer_list<std::pair<const char*, bool>> entries) {
        Vm::DatastoreMap map;
        for (const auto& [moId, swapOnly] : entries)
            map[std::make_shared<Brix::StringKey>(moId)] = swapOnly;
        return map;
    }

    Ref<TestInventory> inv;
};

// ---- compatibility matrix ----

Ref<QuickDictionary> Dictionary(const std::map<int64_t, std::string>& hosts,
                                const std::map<std::string, int32_t>& vms) {
    // The two maps run in opposite directions: a host is looked up by its number, which is a bit
    // position in the masks, and a VM by its id, which leads to the number its mask is filed
    // under.
    Ref<QuickDictionary> dictionary(new QuickDictionary);
    for (const auto& [number, id] : hosts) dictionary->hosts[number] = id;
    for (const auto& [id, number] : vms) dictionary->vms[id] = number;
    return dictionary;
}

Hosts Names(const InventoryManager::CompatHosts& answer, const std::string& vm) {
    auto found = answer.find(vm);
    return found == answer.end() ? Hosts{"<none>"} : found->second->elements;
}

// Sets up sixteen hosts, enough for masks of two bytes, so bit n stands for host number n. They
// start dead, which takes the storage check out of play until a test makes one of them live.
class Compat : public Queries {
  protected:
    void SetUp() override {
        // The base has to run first: it creates the inventory that the hosts are added to.
        Queries::SetUp();
        // Hosts that are not live pass the storage check whatever the VM.
        for (int i = 0; i < 16; ++i) {
            hostNames[i] = "h" + std::to_string(i);
            AddHost(hostNames[i], Brix::SlaveInfo::Dead);
        }
        // Only the dictionary's name for number 3 changes here; the inventory itself still has the
        // host as h3. The new name equals ownId, which is how the inventory can tell that bit 3
        // means this agent.
        hostNames[3] = "host-own";  // this agent
    }
    // Hands over the change together with a dictionary that names the sixteen hosts and the given
    // VMs. A complete update replaces the masks known so far; with complete false, the change is
    // applied to them.
    void Update(const CompatMatrixChange& change, const std::map<std::string, int32_t>& vms,
                bool complete = true) {
        inv->UpdateCompatMatrix(change, Dictionary(hostNames, vms).GetPtr(), complete);
    }
    std::map<int64_t, std::string> hostNames;
};

// Byte 0 holds hosts 0 to 7 and byte 1 hosts 8 to 15. For {0x05, 0x80}, 0x05 has bits 0 and 2 set,
// giving h0 and h2, and 0x80 has bit 7 set in the second byte, giving 8 + 7 = h15. For {0x08}, bit
// 3 is this agent and is answered under its local name. A mask of zeros and one without bytes both
// give an entry with an empty list.
TEST_F(Compat, MasksNameTheirHostsLeastSignificantBitFirst) {
    struct Case {
        std::vector<unsigned char> mask;
        Hosts hosts;
    } cases[] = {
        {{0x05, 0x80}, {"h0", "h2", "h15"}},
        {{0x08}, {"__localhost__"}},  // this agent's own number
        {{0x00, 0x00}, {}},
        {{}, {}},
    };
    for (const Case& c : cases) {
        CompatMatrixChange change;
        // The 7 links the two halves: the mask is filed under it, and the dictionary below gives
        // the VM the same number.
        change.restartCompat = {{7, c.mask}};
        Update(change, {{"/tarvo/volumes/a/a.tqx", 7}});
        InventoryManager::CompatHosts answer;
        inv->GetRestartCompatHosts({"/tarvo/volumes/a/a.tqx"}, answer);
        EXPECT_EQ(Names(answer, "/tarvo/volumes/a/a.tqx"), c.hosts);
    }
}

TEST_F(Compat, UnknownVmsGetNoEntryAndNothingIsInTheDictionaryBeforeTheFirstUpdate) {
    EXPECT_FALSE(inv->IsVmInCompatDictionary("/tarvo/volumes/a/a.tqx"));
    InventoryManager::CompatHosts answer;
    inv->GetRestartCompatHosts({"/tarvo/volumes/a/a.tqx"}, answer);
    EXPECT_TRUE(answer.empty());

    CompatMatrixChange change;
    change.restartCompat = {{1, {0x01}}};
    // Three ways of being listed: a has a number and a mask, b has a number without a mask, and c
    // has the negative number -1, which counts as not being in the dictionary. The query below
    // adds d, which is not listed at all, and only a gets an entry.
    Update(change, {{"/tarvo/volumes/a/a.tqx", 1}, {"/tarvo/volumes/b/b.tqx", 2}, {"/tarvo/volumes/c/c.tqx", -1}});
    EXPECT_TRUE(inv->IsVmInCompatDictionary("/tarvo/volumes/a/a.tqx"));
    EXPECT_TRUE(inv->IsVmInCompatDictionary("/tarvo/volumes/b/b.tqx"));  // numbered, without masks
    EXPECT_FALSE(inv->IsVmInCompatDictionary("/tarvo/volumes/c/c.tqx"));
    inv->GetRestartCompatHosts({"/tarvo/volumes/a/a.tqx", "/tarvo/volumes/b/b.tqx", "/tarvo/volumes/c/c.tqx", "/tarvo/volumes/d/d.tqx"},
                               answer);
    EXPECT_EQ(answer.size(), 1u);
    // A complete update without migration masks leaves none.
    inv->GetTravinCompatHosts({"/tarvo/volumes/a/a.tqx"}, answer);
    // The map still held the entry for a from the restart query, so its being empty also shows
    // that a query discards what the caller's map held before.
    EXPECT_TRUE(answer.empty());
}

// Traced through the masks, deleting host 2 clears bit 2: 0x07 becomes 0x03 (h0, h1), 0x05 becomes
// 0x01 (h0), and the migration mask 0x06 becomes 0x02 (h1). The change carries no masks of its
// own, so what is left comes from the full update.
TEST_F(Compat, APartialUpdateClearsDeletedHostsInEveryMaskAndDropsDeletedVms) {
    CompatMatrixChange full;
    full.restartCompat = {{1, {0x07}}, {2, {0x05}}};
    full.travinCompat = {{1, {0x06}}};
    Update(full, {{"/tarvo/volumes/a/a.tqx", 1}, {"/tarvo/volumes/b/b.tqx", 2}});

    CompatMatrixChange partial;
    // Host 40 would sit in the sixth byte, while these masks are one byte long. Such a number has
    // to be passed over without touching memory behind the mask.
    partial.deletedHosts = std::vector<VmMetadataUtils::DictionaryName>{{2, "h2"}, {40, "far"}};
    // An empty list of deleted VMs deletes none: both VMs keep their entries after this update.
    partial.deletedVms = std::vector<VmMetadataUtils::DictionaryName>{};
    Update(partial, {{"/tarvo/volumes/a/a.tqx", 1}, {"/tarvo/volumes/b/b.tqx", 2}}, false);
    InventoryManager::CompatHosts answer;
    inv->GetRestartCompatHosts({"/tarvo/volumes/a/a.tqx", "/tarvo/volumes/b/b.tqx"}, answer);
    EXPECT_EQ(Names(answer, "/tarvo/volumes/a/a.tqx"), (Hosts{"h0", "h1"}));
    EXPECT_EQ(Names(answer, "/tarvo/volumes/b/b.tqx"), (Hosts{"h0"}));
    inv->GetTravinCompatHosts({"/tarvo/volumes/a/a.tqx"}, answer);
    EXPECT_EQ(Names(answer, "/tarvo/volumes/a/a.tqx"), (Hosts{"h1"}));

    // Emptied first, so that the second update deletes no host. That a still lists h0 and h1
    // afterwards shows that the earlier removal of h2 lasted.
    partial = {};
    partial.deletedVms = std::vector<VmMetadataUtils::DictionaryName>{{2, "/tarvo/volumes/b/b.tqx"}};
    // The dictionary still gives b its number, so it is the deletion list alone that takes b's
    // entry away.
    Update(partial, {{"/tarvo/volumes/a/a.tqx", 1}, {"/tarvo/volumes/b/b.tqx", 2}}, false);
    inv->GetRestartCompatHosts({"/tarvo/volumes/a/a.tqx", "/tarvo/volumes/b/b.tqx"}, answer);
    EXPECT_EQ(answer.count("/tarvo/volumes/b/b.tqx"), 0u);
    EXPECT_EQ(Names(answer, "/tarvo/volumes/a/a.tqx"), (Hosts{"h0", "h1"}));
}

// Making h1 live brings the storage check into play for it, while h0 stays dead and passes. The
// VMs a and c lie on a datastore that h1 reaches; b lies on one that no host has.
TEST_F(Compat, VmsOfOneMaskShareAnArrayUnlessTheStorageFilterTakesHostsOut) {
    AddHost("h1", Brix::SlaveInfo::Live);
    AddDs("/tarvo/volumes/a", "ds-a", {"h1"});
    AddDs("/tarvo/volumes/b", "ds-b", {});
    AddVm("/tarvo/volumes/a/a.tqx", "h1");
    AddVm("/tarvo/volumes/b/b.tqx", "h1");
    AddVm("/tarvo/volumes/a/c.tqx", "h0");
    CompatMatrixChange change;
    // Three VM numbers with equal masks, so sharing goes by what a mask contains and not by its
    // number. Each expands to h0 and h1. Taking h1 out for b has to happen on a list of b's own,
    // or a and c would lose h1 too.
    change.restartCompat = {{1, {0x03}}, {2, {0x03}}, {3, {0x03}}};
    Update(change, {{"/tarvo/volumes/a/a.tqx", 1},
                    {"/tarvo/volumes/b/b.tqx", 2},
                    {"/tarvo/volumes/a/c.tqx", 3}});
    InventoryManager::CompatHosts answer;
    inv->GetRestartCompatHosts(
        {"/tarvo/volumes/a/a.tqx", "/tarvo/volumes/b/b.tqx", "/tarvo/volumes/a/c.tqx"}, answer);
    // Compares the two pointers, not the contents, so two equal but separate arrays would fail
    // here.
    EXPECT_EQ(answer["/tarvo/volumes/a/a.tqx"], answer["/tarvo/volumes/a/c.tqx"]);  // one array
    EXPECT_EQ(Names(answer, "/tarvo/volumes/a/a.tqx"), (Hosts{"h0", "h1"}));
    EXPECT_EQ(Names(answer, "/tarvo/volumes/b/b.tqx"), (Hosts{"h0"}));  // h1 cannot reach /ds/b
}

// Placement asks for thousands of VMs on dozens of hosts at once: the PMem
// switch is read (and its read logged) once per request, not per VM and host.
TEST_F(Compat, OneRequestReadsThePmemSwitchOnceAndStillSkipsPmemDatastores) {
    // Both hosts are live, so their storage is really looked at. h1 reaches both datastores and h2
    // lacks the PMem one.
    AddHost("h1", Brix::SlaveInfo::Live);
    AddHost("h2", Brix::SlaveInfo::Live);
    AddDs("/tarvo/volumes/a", "ds-a", {"h1", "h2"});
    Ref<Datastore> pmem = AddDs("/tarvo/volumes/pmem", "ds-pmem", {"h1"});
    Locked([&] { return pmem->dsType = 5; });  // persistent memory
    std::map<std::string, int32_t> numbers;
    std::set<std::string> ids;
    for (int i = 0; i < 4; ++i) {
        const std::string id = "/tarvo/volumes/a/v" + std::to_string(i) + ".tqx";
        Ref<Vm> vm = AddVm(id, "h1");
        Locked([&] {
            // Both datastores are marked as holding more than swap, so the swap exception cannot
            // let h2 through. What does is the VM's own PMem failover flag, set next.
            vm->datastoresInUse = std::make_shared<Vm::DatastoreMap>(
                InUse({{"ds-a", false}, {"ds-pmem", false}}));
            vm->pmemFailoverEnabled = true;
            return 0;
        });
        numbers[id] = i + 1;
        ids.insert(id);
    }
    CompatMatrixChange change;
    // 0x06 has bits 1 and 2 set, that is h1 and h2, for each of the four VM numbers.
    for (int i = 1; i <= 4; ++i) change.restartCompat.push_back({i, {0x06}});  // h1, h2
    Update(change, numbers);
    auto& loggers = Quillet::Service::LoggerRegistry::GetInstance();
    // The levels are saved before the change and put back right after the query, so that verbose
    // logging does not leak into later tests. The capture starts once the setup is done, so what
    // it counts is the query's own lines.
    const auto levels = loggers.GetLoggerLevels("OSTIK-FSS");
    loggers.SetLoggerLevel("OSTIK-FSS", "verbose", false);
    KvxTest::LogCapture log;
    InventoryManager::CompatHosts answer;
    inv->GetRestartCompatHosts(ids, answer);
    for (const auto& [name, level] : levels) loggers.SetLoggerLevel(name, level, false);
    for (const std::string& id : ids)
        EXPECT_EQ(Names(answer, id), (Hosts{"h1", "h2"})) << id;  // h2 lacks only the PMem
    // Four VMs on two hosts make eight storage checks. The log line stands for one read of the
    // switch, so a read per check would show up as a count above 1.
    EXPECT_EQ(log.Count("Feature 'PMemHA_V1' state: enabled"), 1u);
}

// Both primaries lie on a datastore h1 can reach and have h1 in their mask (0x02 is bit 1), so on
// their own storage alone they would keep it. An FT primary also needs its partner's storage, and
// where the partner cannot be named the host is refused as well.
TEST_F(Compat, AnFtPrimarysMigrationListIsCheckedAgainstItsSecondary) {
    AddHost("h1", Brix::SlaveInfo::Live);
    AddDs("/tarvo/volumes/a", "ds-a", {"h1"});
    AddDs("/tarvo/volumes/b", "ds-b", {});
    Ref<Vm> primary = AddVm("/tarvo/volumes/a/p.tqx", "h1");
    Ref<Vm> secondary = AddVm("/tarvo/volumes/b/s.tqx", "h0");
    Ref<Vm> lonely = AddVm("/tarvo/volumes/a/l.tqx", "h1");
    Locked([&] {
        primary->vmType = ftPrimary;
        primary->ftPairCfg = std::string("/tarvo/volumes/b/s.tqx");
        lonely->vmType = ftPrimary;
        return 0;
    });
    CompatMatrixChange change;
    change.travinCompat = {{1, {0x02}}, {2, {0x02}}};
    Update(change, {{"/tarvo/volumes/a/p.tqx", 1}, {"/tarvo/volumes/a/l.tqx", 2}});
    InventoryManager::CompatHosts answer;
    inv->GetTravinCompatHosts({"/tarvo/volumes/a/p.tqx", "/tarvo/volumes/a/l.tqx"}, answer);
    EXPECT_EQ(Names(answer, "/tarvo/volumes/a/p.tqx"), Hosts{});  // the secondary's storage is unreachable
    EXPECT_EQ(Names(answer, "/tarvo/volumes/a/l.tqx"), Hosts{});  // no pair configuration
    inv->GetRestartCompatHosts({"/tarvo/volumes/a/p.tqx"}, answer);
    EXPECT_TRUE(answer.empty());  // no restart masks were given
}

// ---- storage access ----

TEST_F(Queries, StorageAccessFollowsTheDatastoresTheVmNeeds) {
    AddHost("live", Brix::SlaveInfo::Live);
    AddHost("dead", Brix::SlaveInfo::Dead);
    AddDs("/tarvo/volumes/home", "ds-home", {"live"});
    AddDs("/tarvo/volumes/away", "ds-away", {});
    AddDs("/tarvo/volumes/data", "ds-data", {"live"});
    // The rows show which check comes first. An unknown host is refused, and a host that is not
    // live passes before the VM is looked at. With the swap check on, the home datastore counts
    // along with those in use for more than swap. With it off, a VM that has a map is judged by
    // the map alone, swap included. The FT partner is looked at only if asked for and if the VM
    // has a map.
    struct Case {
        const char* name;
        const char* host;
        const char* vm;
        const char* swapOnlyCheck;  // "" for the default
        Vm::DatastoreMap inUse;
        bool ft;
        const char* peer;
        bool checkFtPeer;
        bool expected;
    } cases[] = {
        {"unknown host", "nowhere", "/tarvo/volumes/home/a.tqx", "", {}, false, "", false, false},
        {"host not live", "dead", "/tarvo/volumes/none/a.tqx", "", {}, false, "", false, true},
        {"unknown VM", "live", "/tarvo/volumes/home/none.tqx", "", {}, false, "", false, false},
        {"home only", "live", "/tarvo/volumes/home/a.tqx", "", {}, false, "", false, true},
        {"home unreachable", "live", "/tarvo/volumes/away/a.tqx", "", {}, false, "", false, false},
        {"home outside the inventory", "live", "/tarvo/volumes/none/a.tqx", "", {}, false, "", false, false},
        {"only swap unreachable", "live", "/tarvo/volumes/home/a.tqx", "",
         InUse({{"ds-data", false}, {"ds-away", true}}), false, "", false, true},
        {"disk unreachable", "live", "/tarvo/volumes/home/a.tqx", "", InUse({{"ds-away", false}}), false, "",
         false, false},
        {"disk on an unknown moId", "live", "/tarvo/volumes/home/a.tqx", "", InUse({{"ds-x", false}}), false,
         "", false, false},
        {"no swap check: home not looked at", "live", "/tarvo/volumes/away/a.tqx", "false",
         InUse({{"ds-data", false}}), false, "", false, true},
        {"no swap check: swap counts", "live", "/tarvo/volumes/home/a.tqx", "false",
         InUse({{"ds-data", false}, {"ds-away", true}}), false, "", false, false},
        {"no map: peer not checked", "live", "/tarvo/volumes/home/a.tqx", "", {}, true, "/tarvo/volumes/none/s.tqx",
         true, true},
        {"peer outside the inventory", "live", "/tarvo/volumes/home/a.tqx", "", InUse({{"ds-data", false}}),
         true, "/tarvo/volumes/none/s.tqx", true, false},
        {"peer not asked for", "live", "/tarvo/volumes/home/a.tqx", "", InUse({{"ds-data", false}}), true,
         "/tarvo/volumes/none/s.tqx", false, true},
    };
    for (const Case& c : cases) {
        KvxTest::SetConfig("qel/enableSwapOnlyCheck", c.swapOnlyCheck);
        Ref<Vm> vm(new Vm(c.vm));
        // An empty inUse leaves the pointer unset, so those rows test a VM without any map and not
        // one whose map is empty.
        if (!c.inUse.empty()) vm->datastoresInUse = std::make_shared<Vm::DatastoreMap>(c.inUse);
        if (c.ft) {
            // Marks the VM as fault tolerant by this flag, without setting a vmType, so the
            // partner check has to honour the flag too.
            vm->isCptFt = true;
            vm->ftPairCfg = std::string(c.peer);
        }
        // The one VM left out is the row for an unknown VM: its record is made but not added.
        if (std::string(c.vm) != "/tarvo/volumes/home/none.tqx") Locked([&] { inv->AddVmToHost(vm, "", ""); });
        EXPECT_EQ(Locked([&] { return inv->CanHostAccessVmStorage(c.host, c.vm, c.checkFtPeer); }),
                  c.expected)
            << c.name;
        // Most rows reuse the same id. Removing the VM keeps its map and partner out of the next
        // row. After the unknown VM's row there is nothing to remove, and the call has to cope
        // with that.
        Locked([&] { return inv->RemoveVmFromHost(c.vm, "", true); });
    }
}

// Of the three hosts, a reaches the home datastore, b is live but does not, and c is dead and so
// passes without a look at its storage. The text names the same hosts as the set, with a separator
// between names and none at the ends.
TEST_F(Queries, CollectingHostsKeepsThoseWithAccessInAListText) {
    AddHost("a", Brix::SlaveInfo::Live);
    AddHost("b", Brix::SlaveInfo::Live);
    AddHost("c", Brix::SlaveInfo::Dead);
    AddDs("/tarvo/volumes/home", "ds-home", {"a"});
    AddVm("/tarvo/volumes/home/v.tqx", "a");
    std::set<std::string> passed;
    std::string text;
    Locked([&] {
        inv->CollectHostsWithStorageAccess({"a", "b", "c"}, "/tarvo/volumes/home/v.tqx", true, passed, text);
        return 0;
    });
    EXPECT_EQ(passed, (std::set<std::string>{"a", "c"}));
    EXPECT_EQ(text, "a, c");
    // Both results are emptied first, so that finding them empty afterwards speaks for the second
    // call alone.
    passed.clear();
    text.clear();
    Locked([&] {
        inv->CollectHostsWithStorageAccess({"b"}, "/tarvo/volumes/home/v.tqx", true, passed, text);
        return 0;
    });
    EXPECT_TRUE(passed.empty());
    EXPECT_EQ(text, "");
}

TEST_F(Queries, ResettingComponentHealthOnlyEverClearsIt) {
    AddHost("live", Brix::SlaveInfo::Live);
    AddHost("dead", Brix::SlaveInfo::Dead);
    Ref<Vm> onLive = AddVm("/tarvo/volumes/a/live.tqx", "live");
    Ref<Vm> onDead = AddVm("/tarvo/volumes/a/dead.tqx", "dead");
    // This record is not added to the inventory, so it has no host at all.
    Ref<Vm> nowhere(new Vm("/tarvo/volumes/a/none.tqx"));
    Ref<Vm> unhealthy = AddVm("/tarvo/volumes/a/sick.tqx", "live");
    Locked([&] {
        unhealthy->componentHealthy = false;
        // A record starts out healthy. The call takes that away when the VM's host is not live or
        // when it has none, and leaves it when the host is live. The last VM is on a live host but
        // was set unhealthy beforehand, and the call must not restore it. The null Ref must be
        // accepted without effect.
        for (const Ref<Vm>& vm : {onLive, onDead, nowhere, unhealthy, Ref<Vm>()})
            inv->ResetComponentHealth(vm);
        return 0;
    });
    EXPECT_TRUE(onLive->componentHealthy);
    EXPECT_FALSE(onDead->componentHealthy);
    EXPECT_FALSE(nowhere->componentHealthy);
    EXPECT_FALSE(unhealthy->componentHealthy);
}

// ---- distributed-storage kind ----

Ref<Zund::Host::ConfigInfo> HostConfig(signed char enabled, bool clusterInfo,
                                       const char* uuid) {
    // Builds just as much of the nested configuration as the arguments ask for. Without
    // clusterInfo that part stays null and the uuid is ignored; with it, a null uuid leaves the
    // field unset. The tests need these gaps to reach each missing piece on its own.
    Ref<Zund::Host::ConfigInfo> config(new Zund::Host::ConfigInfo());
    config->draloHostConfig = new Zund::Dralo::Host::ConfigInfo();
    config->draloHostConfig->enabled = enabled;
    if (clusterInfo) {
        config->draloHostConfig->clusterInfo = new Zund::Dralo::Host::ConfigInfo_::ClusterInfo();
        if (uuid) config->draloHostConfig->clusterInfo->uuid = std::string(uuid);
    }
    return config;
}

// In the expected column, 2 is the host's own cluster, 3 another one, 1 a datastore of a different
// type, and 0 stands for no ZEZ or for a kind that cannot be determined. A disabled host gives 3
// even when the ids match, since it is part of no cluster, while a missing id or configuration
// gives 0. Hyphens are dropped before comparing: "52-ab-cd" and "52ab-cd" both become "52abcd" and
// so give 2.
TEST_F(Queries, DistributedStorageDatastoresAreLocalWhenTheirClusterIsTheHosts) {
    enum Config { None, Throws, NoDralo, Given };
    struct Case {
        const char* name;
        bool zez;
        uint32_t dsType;
        const char* aliasOf;  // null: not set
        Config config;
        signed char enabled;
        bool clusterInfo;
        const char* uuid;
        uint32_t expected;
    } cases[] = {
        {"no ZEZ", false, 4, "52ab", Given, 1, true, "52ab", 0},
        {"not distributed storage", true, 1, nullptr, None, 0, false, nullptr, 1},
        {"no aliasOf", true, 4, nullptr, Given, 1, true, "52ab", 0},
        {"config read fails", true, 4, "52ab", Throws, 0, false, nullptr, 0},
        {"no config", true, 4, "52ab", None, 0, false, nullptr, 0},
        {"no distributed-storage config", true, 4, "52ab", NoDralo, 0, false, nullptr, 0},
        {"disabled", true, 4, "52ab", Given, 0, true, "52ab", 3},
        {"no cluster info", true, 4, "52ab", Given, 1, false, nullptr, 0},
        {"no uuid", true, 4, "52ab", Given, 1, true, nullptr, 0},
        {"same but for hyphens", true, 4, "52-ab-cd", Given, 1, true, "52ab-cd", 2},
        {"another cluster", true, 4, "52abce", Given, 1, true, "52abcd", 3},
    };
    for (const Case& c : cases) {
        inv->zez = c.zez;
        InventoryManagerImpl::HostReads reads;
        // The read refers to the case of the current round, so it is set anew before the query of
        // each round. For None it leaves out untouched, which is how a host without a
        // configuration looks. The exception has to be caught inside the query and turned into 0.
        reads.hostConfig = [&](Ref<Zund::Host::ConfigInfo>& out) {
            if (c.config == Throws) throw std::runtime_error("no answer");
            if (c.config == NoDralo) out = new Zund::Host::ConfigInfo();
            if (c.config == Given) out = HostConfig(c.enabled, c.clusterInfo, c.uuid);
        };
        inv->SetHostReads(reads);
        Ref<Zund::Datastore_::Info> info(new Zund::Datastore_::Info());
        info->name = "ds";
        if (c.aliasOf) info->aliasOf = std::string(c.aliasOf);
        EXPECT_EQ(inv->DetermineDraloDsType(info.GetPtr(), c.dsType), c.expected) << c.name;
    }
}

// Two ways of asking are kept apart. The first queries go by the kind stored in the record and
// answer false without ZEZ, whatever is stored. GetDraloDsTypeOfDatastore instead works the kind
// out anew from the host reads.
TEST_F(Queries, TheDistributedStorageQueriesReadTheStoredKind) {
    Ref<Datastore> local = AddDs("/tarvo/volumes/l", "ds-l", {"__localhost__"});
    Ref<Datastore> remote = AddDs("/tarvo/volumes/r", "ds-r", {"__localhost__"});
    Locked([&] {
        local->draloDsType = 2;
        remote->draloDsType = 3;
        return 0;
    });
    EXPECT_TRUE(inv->IsLocalDraloDatastore("ds-l"));
    EXPECT_FALSE(inv->IsRemoteDraloDatastore("ds-l"));
    EXPECT_TRUE(inv->IsRemoteDraloDatastore("ds-r"));
    EXPECT_FALSE(inv->IsLocalDraloDatastore("ds-x"));
    inv->zez = false;
    EXPECT_FALSE(inv->IsLocalDraloDatastore("ds-l"));
    EXPECT_FALSE(inv->IsRemoteDraloDatastore("ds-r"));

    inv->zez = true;
    InventoryManagerImpl::HostReads reads;
    // Returning false means that the datastore could not be described. ds-r is stored with kind 3
    // and still gets 0 below, which shows that its stored kind is not used as a fallback.
    reads.datastoreInfo = [](const std::string& moId, Ref<Zund::Datastore_::Info>& out) {
        if (moId != "ds-l") return false;
        out = new Zund::Datastore_::Info();
        out->aliasOf = std::string("52ab");
        return true;
    };
    reads.hostConfig = [](Ref<Zund::Host::ConfigInfo>& out) {
        out = HostConfig(1, true, "52-ab");
    };
    inv->SetHostReads(reads);
    // The alias "52ab" and the host's "52-ab" are equal once the hyphen is gone, so this is the
    // host's own cluster.
    EXPECT_EQ(inv->GetDraloDsTypeOfDatastore("ds-l", 4), 2u);
    EXPECT_EQ(inv->GetDraloDsTypeOfDatastore("ds-r", 4), 0u);  // lumd cannot describe it
    EXPECT_EQ(inv->GetDraloDsTypeOfDatastore("ds-x", 4), 0u);  // not in the inventory
}

// The datastore monitor of the running agent classifies what enters through
// this inventory: the record stored holds the kind.
TEST_F(Queries, ADatastoreEnteringThroughTheMonitorIsStoredWithItsDistributedStorageKind) {
    // The host's cluster id is "52ab" throughout. "52-ab" reduces to it and gives 2, "52-cd" gives
    // 3, and the share gives 1 without any alias. Without ZEZ, the datastore from the first row is
    // stored as 0.
    struct Case {
        const char* name;
        bool zez;
        const char* type;     // the summary's
        const char* aliasOf;  // null: not set
        uint32_t stored;
    } cases[] = {
        {"this host's cluster", true, "dralo", "52-ab", 2},
        {"another cluster", true, "dralo", "52-cd", 3},
        {"a network share", true, "NFS", nullptr, 1},
        {"no ZEZ", false, "dralo", "52-ab", 0},
    };
    // What the monitor finds reaches the inventory through the update queue, so the queue must be
    // running before the first update and has to be waited for before a record is read.
    inv->StartUpdateQueue();
    InventoryManagerImpl::HostReads reads;
    reads.hostConfig = [](Ref<Zund::Host::ConfigInfo>& out) { out = HostConfig(1, true, "52ab"); };
    inv->SetHostReads(reads);
    int n = 0;
    for (const Case& c : cases) {
        inv->zez = c.zez;
        // A new moId and url in each round make a separate record, so a result cannot come from
        // the round before.
        const std::string moId = "datastore-" + std::to_string(++n);
        const std::string url = "/tarvo/volumes/ds" + std::to_string(n);
        // Starts from the inventory's own sources and replaces just the answers about the
        // datastore. The ones left in place connect the monitor to this inventory, and they are
        // what the test is about.
        Brix::HalDsMonitor::Sources sources = inv->DsMonitorSources();
        // What lumd would answer about the datastore.
        sources.getInfo = [&](Ostik::MoRef*, Ref<Zund::Datastore_::Info>& out) {
            out = std::string(c.type) == "NFS" ? new Zund::Host::NasDatastoreInfo()
                                               : new Zund::Datastore_::Info();
            out->name = c.name;
            out->url = url;
            if (c.aliasOf) out->aliasOf = std::string(c.aliasOf);
            return true;
        };
        sources.getSummary = [&](Ostik::MoRef*, Ref<Zund::Datastore_::Summary>& out) {
            out = new Zund::Datastore_::Summary();
            out->url = url;
            out->type = c.type;
            out->accessible = true;
            return true;
        };
        sources.getHostMount = [](Ostik::MoRef*, Ref<Zund::Host::MountInfo>& out) {
            out = new Zund::Host::MountInfo();
            return true;
        };
        sources.simulatorMode = [] { return false; };
        Brix::HalDsMonitor monitor(sources);
        Ref<Ostik::MoRef> ref = UpdateSets::Ref(Zund::Datastore::_GetStaticType(), moId);
        // Sends a single datastore as newly entered, with no changed properties. The monitor gets
        // its details by asking the sources above.
        monitor.OnUpdate(
            UpdateSets::Set({UpdateSets::Update(ref.GetPtr(), UpdateSets::Kind::enter, {})})
                .GetPtr());
        // A fatal check: if the queue has not finished, the lookup that follows would say nothing
        // about the kind.
        ASSERT_TRUE(inv->WaitForUpdates(5000)) << c.name;
        Ref<Datastore> stored;
        ASSERT_TRUE(inv->GetDatastoreByMoId(moId, stored)) << c.name;
        EXPECT_EQ(stored->draloDsType, c.stored) << c.name;
    }
}

// ---- placement and protection ----

TEST_F(Queries, OnlyProtectedVmsOrThoseOfAProtectedFtPairPassTheFilter) {
    // Adds the VM first and then sets its fields on the shared record under the lock. A null pair
    // leaves the partner unset, which is not the same as naming a VM that does not exist.
    auto vm = [&](const char* id, bool desire, FtVmType type, const char* pair) {
        Ref<Vm> record = AddVm(id, "__localhost__");
        Locked([&] {
            record->desireProtected = desire;
            record->vmType = type;
            if (pair) record->ftPairCfg = std::string(pair);
            return 0;
        });
    };
    // A VM passes if it, or the partner it names, is to be protected: /ft-s is not itself but
    // passes through /ft-p. /ft-self names itself and gains nothing by it. The last two have no
    // partner to vouch for them, one for want of a name and one because "/gone" is not in the
    // inventory.
    vm("/p", true, nonFt, nullptr);
    vm("/u", false, nonFt, nullptr);
    vm("/ft-s", false, ftSecondary, "/ft-p");
    vm("/ft-p", true, ftPrimary, "/ft-s");
    vm("/ft-self", false, ftPrimary, "/ft-self");
    vm("/ft-none", false, ftSecondary, nullptr);
    vm("/ft-lost", false, ftSecondary, "/gone");
    std::map<std::string, int32_t> out;
    inv->FilterProtectedVms({{"/p", 1}, {"/u", 2}, {"/ft-s", 3}, {"/ft-p", 4}, {"/ft-self", 5},
                             {"/ft-none", 6}, {"/ft-lost", 7}, {"/absent", 8}},
                            out);
    // The number that came with an id is handed on unchanged, so /ft-s keeps its 3.
    EXPECT_EQ(out, (std::map<std::string, int32_t>{{"/p", 1}, {"/ft-s", 3}, {"/ft-p", 4}}));
}

// Partitioned masters share the VMs out by datastore lock: a master whose
// try to lock a datastore met another agent's lock places none of its VMs
// (the other side's master restarts them) until a later try of its own
// locks it, finds it unlocked or fails for another cause.
TEST_F(Queries, AVmOfADatastoreLockedByAnotherAgentIsDroppedUntilItsLockStateChanges) {
    inv->StartUpdateQueue();
    // The lock states below are acted on as master, so the change of role has to be through the
    // queue before the first report.
    inv->QueueClusterChange(Brix::ClusterInfo::Master);
    ASSERT_TRUE(inv->WaitForUpdates(5000));
    AddDs("/tarvo/volumes/ds1", "ds-1", {"__localhost__"});
    AddDs("/tarvo/volumes/ds2", "ds-2", {"__localhost__"});
    for (const char* id : {"/tarvo/volumes/ds1/a/a.tqx", "/tarvo/volumes/ds2/b/b.tqx"}) {
        Ref<Vm> vm = AddVm(id, "__localhost__");
        // The filter also drops unprotected VMs. With both protected, a VM missing from the result
        // can only be missing because of the lock.
        Locked([&] { return vm->desireProtected = true; });
    }
    const std::map<std::string, int32_t> both{{"/tarvo/volumes/ds1/a/a.tqx", 1}, {"/tarvo/volumes/ds2/b/b.tqx", 2}};
    const std::map<std::string, int32_t> secondOnly{{"/tarvo/volumes/ds2/b/b.tqx", 2}};
    struct Step {
        int32_t ds1LockState;  // as the cluster manager reports it
        std::map<std::string, int32_t> placed;
    };
    // State 2 comes before each of the others, so that each of 1, 3 and 4 has a drop of its own to
    // undo. The second datastore is not reported at all, and its VM stays in the result
    // throughout.
    const Step steps[] = {
        {2, secondOnly},  // held by another agent
        {1, both},        // locked by this agent
        {2, secondOnly},
        {3, both},        // released: no one is known to hold it
        {2, secondOnly},
        {4, both},        // an error says nothing of who holds it
    };
    for (const Step& step : steps) {
        SCOPED_TRACE(step.ds1LockState);
        inv->ReportDatastoreLockStates({{"/tarvo/volumes/ds1", step.ds1LockState}});
        // Reports go through the queue as well; filtering before it has drained could still show
        // the previous step's state.
        ASSERT_TRUE(inv->WaitForUpdates(5000));
        std::map<std::string, int32_t> out;
        inv->FilterProtectedVms(both, out);
        EXPECT_EQ(out, step.placed);
    }
    // A master no more forgets what it learnt as master.
    inv->ReportDatastoreLockStates({{"/tarvo/volumes/ds1", 2}});
    // The report of state 2 is queued ahead of both role changes and would leave the flag set.
    // Finding it cleared after the return to master shows that leaving the role wiped it.
    inv->QueueClusterChange(Brix::ClusterInfo::Slave);
    inv->QueueClusterChange(Brix::ClusterInfo::Master);
    ASSERT_TRUE(inv->WaitForUpdates(5000));
    EXPECT_FALSE(Locked([&] { return inv->GetDatastore("/tarvo/volumes/ds1")->lockedRemotely; }));
}

TEST_F(Queries, FtPairsComeWithTheirPartnersAndAVmOnNoHostLosesItsHealth) {
    AddHost("live", Brix::SlaveInfo::Live);
    Ref<Vm> primary(new Vm("/ft-p"));
    Ref<Vm> secondary(new Vm("/ft-s"));
    // The pair's fields are filled in before either VM enters the inventory, so neither is seen
    // there with half a configuration.
    Locked([&] {
        primary->vmType = ftPrimary;
        primary->ftPairCfg = std::string("/ft-s");
        secondary->vmType = ftSecondary;
        secondary->ftPairCfg = std::string("/ft-p");
        inv->AddVmToHost(primary, "live", "moid-p");
        inv->AddVmToHost(secondary, "", "");
        return 0;
    });
    InventoryManager::FtVmPairs pairs;
    inv->GetFtVmPairs(pairs);
    ASSERT_EQ(pairs.size(), 2u);
    // Entries are keyed by the VM's own id and hold its partner second. Comparing pointers shows
    // that it is the inventory's own record and not a copy.
    EXPECT_EQ(pairs["/ft-p"].second.GetPtr(), secondary.GetPtr());
    EXPECT_EQ(pairs["/ft-s"].second.GetPtr(), primary.GetPtr());
    // The test does not reset the health itself. The calls above do it along the way, by the rule
    // that a VM without a live host is not healthy.
    EXPECT_TRUE(primary->componentHealthy);
    EXPECT_FALSE(secondary->componentHealthy);
}

TEST_F(Queries, AgentVmsAndFaultDomainsAreAnsweredFromTheRecords) {
    Ref<Vm> agent = AddVm("/agent", "__localhost__");
    Ref<Vm> plain = AddVm("/plain", "__localhost__");
    Locked([&] {
        agent->agentVmType = 1;
        agent->vmFaultDomainId = std::string("fd-1");
        // This domain is missing from the table set below, so the VM has a domain id but no hosts
        // can be found for it.
        plain->vmFaultDomainId = std::string("fd-unknown");
        return 0;
    });
    EXPECT_TRUE(inv->IsMosselAgentVm("/agent"));
    EXPECT_FALSE(inv->IsMosselAgentVm("/plain"));
    EXPECT_FALSE(inv->IsMosselAgentVm(""));
    inv->SetFaultDomainHosts({{"fd-1", {"h1", "h2"}}});
    // The set starts with a marker to show what happens to the caller's contents. An unknown
    // domain and an absent VM leave it alone, while a known domain replaces it, so "given" is gone
    // at the end.
    std::set<std::string> hosts{"given"};
    inv->GetFaultDomainHosts("/plain", hosts);
    EXPECT_EQ(hosts, std::set<std::string>{"given"});
    inv->GetFaultDomainHosts("/absent", hosts);
    EXPECT_EQ(hosts, std::set<std::string>{"given"});
    inv->GetFaultDomainHosts("/agent", hosts);
    EXPECT_EQ(hosts, (std::set<std::string>{"h1", "h2"}));
}

// ---- the smaller reads ----

TEST_F(Queries, TheReadsFilterByRegistrationFtRoleAndDatastoreKind) {
    Ref<Vm> local = AddVm("/tarvo/volumes/dralo:l/local.tqx", "__localhost__");
    Ref<Vm> ft(new Vm("/tarvo/volumes/dralo:r/ft.tqx"));
    AddHost("h1", Brix::SlaveInfo::Live);
    // The FT record is filled in before it is added, whereas the local one is in the inventory
    // already and is changed in place. Both happen under the same lock.
    Locked([&] {
        local->localLumdMoId = "vm-1";
        local->localPowerState = poweredOff;
        local->pmemFailoverEnabled = true;
        local->agentVmType = 1;
        ft->vmType = ftSecondary;
        ft->stmVMFailoverPreferredHostId = std::string("h1");
        inv->AddVmToHost(ft, "h1", "vm-9");
        return 0;
    });
    Ref<Datastore> l = AddDs("/tarvo/volumes/dralo:l", "ds-l", {"__localhost__"});
    Ref<Datastore> r = AddDs("/tarvo/volumes/dralo:r", "ds-r", {"__localhost__"});
    Ref<Datastore> o = AddDs("/tarvo/volumes/ombrel:o", "ds-o", {"h1"});
    Locked([&] {
        // Both have type 4 but differ in kind, 2 for the own cluster and 3 for another. The checks
        // further down depend on this difference.
        l->dsType = r->dsType = 4;
        l->draloDsType = 2;
        r->draloDsType = 3;
        o->dsType = 2;
        return 0;
    });

    Ref<Vm> copy;
    EXPECT_TRUE(inv->GetLocalVmCopy(local->id, copy));
    EXPECT_FALSE(inv->GetLocalVmCopy(ft->id, copy));
    EXPECT_TRUE(inv->GetFtVmCopy(ft->id, copy));
    EXPECT_FALSE(inv->GetFtVmCopy(local->id, copy));
    std::map<std::string, Ref<Vm>> copies;
    // An id without a record is left out, so three ids give two copies.
    inv->GetVmCopies({local->id, "/absent", ft->id}, copies);
    EXPECT_EQ(copies.size(), 2u);
    Quillet::Optional<VmPowerState> power;
    EXPECT_TRUE(inv->GetLocalPowerState(local->id, power));
    EXPECT_EQ(power.GetValue(), poweredOff);
    EXPECT_FALSE(inv->GetLocalPowerState(ft->id, power));
    // The failed call also overwrote the result: it held poweredOff from the call before.
    EXPECT_EQ(power.GetValue(), unknown);
    EXPECT_TRUE(inv->HasPreferredFailoverHost(ft->id));
    EXPECT_FALSE(inv->HasPreferredFailoverHost(local->id));
    EXPECT_TRUE(inv->IsPmemFailoverEnabled(local->id));
    EXPECT_FALSE(inv->IsPmemFailoverEnabled("/absent"));
    std::set<std::string> out;
    inv->FilterFtVms({local->id, ft->id, "/absent"}, out);
    EXPECT_EQ(out, std::set<std::string>{ft->id});
    std::set<std::string> hosts;
    inv->GetMosselVmHosts(hosts);
    EXPECT_EQ(hosts, std::set<std::string>{"__localhost__"});
    std::vector<Ref<Datastore>> mine;
    inv->GetLocalDatastores(mine);
    // Those two are l and r; o is mounted on h1 alone and does not count as local.
    EXPECT_EQ(mine.size(), 2u);

    EXPECT_TRUE(inv->IsDraloDatastorePath(local->id));
    EXPECT_FALSE(inv->IsDraloDatastorePath("/tarvo/volumes/ombrel:o/x.tqx"));
    EXPECT_TRUE(inv->IsOmbrelDatastorePath("/tarvo/volumes/ombrel:o/x.tqx"));
    // A path whose datastore is not in the inventory belongs to neither kind.
    EXPECT_FALSE(inv->IsOmbrelDatastorePath("/tarvo/volumes/none/x.tqx"));
    EXPECT_FALSE(inv->IsDraloDatastorePath("/tarvo/volumes/none/x.tqx"));

    const std::set<std::string> paths{local->id, ft->id, "/tarvo/volumes/ombrel:o/x.tqx"};
    std::set<std::string> dralo;
    // The file paths go in and the paths of their datastores come out. With ZEZ the stored kind
    // must be 2, which leaves out r although its type is 4.
    inv->FilterDraloDatastores(paths, dralo);  // by the kind with ZEZ
    EXPECT_EQ(dralo, std::set<std::string>{"/tarvo/volumes/dralo:l"});
    std::set<std::string> localDs, remoteDs, ftVms;
    // Here the file paths themselves are sorted. The sets may overlap: the FT VM is listed both
    // for its remote datastore and as an FT VM, while the path on the third datastore lands in
    // none.
    inv->ClassifyDraloObjects(paths, localDs, remoteDs, ftVms);
    EXPECT_EQ(localDs, std::set<std::string>{local->id});
    EXPECT_EQ(remoteDs, std::set<std::string>{ft->id});
    EXPECT_EQ(ftVms, std::set<std::string>{ft->id});
    inv->zez = false;
    dralo.clear();
    inv->FilterDraloDatastores(paths, dralo);  // by the type without it
    EXPECT_EQ(dralo, (std::set<std::string>{"/tarvo/volumes/dralo:l", "/tarvo/volumes/dralo:r"}));
    // Only this set is checked after the second call, so only this one is emptied.
    localDs.clear();
    inv->ClassifyDraloObjects(paths, localDs, remoteDs, ftVms);
    EXPECT_TRUE(localDs.empty());

    EXPECT_FALSE(inv->IsAnyHostPartitioned());
    // The live h1 was there for the check before, so it is the partitioned state and not the mere
    // presence of a host that turns the answer.
    AddHost("h2", Brix::SlaveInfo::Partitioned);
    EXPECT_TRUE(inv->IsAnyHostPartitioned());
}

// ---- flattened shares ----

Ref<Zund::Vm::ConfigInfo> VmConfig(int32_t cpus, int32_t memoryMb, int32_t cpuShares,
                                   int32_t memShares) {
    Ref<Zund::Vm::ConfigInfo> config(new Zund::Vm::ConfigInfo());
    config->hardware = new Zund::Vm::VirtualHardware();
    config->hardware->numCPU = cpus;
    config->hardware->memoryMB = memoryMb;
    // Goes over the addresses of the two fields, so the assignment below reaches the configuration
    // itself. Pairs holding the Refs by value would fill in copies and leave the configuration
    // without allocations.
    for (auto [allocation, shares] : {std::pair{&config->cpuAllocation, cpuShares},
                                      std::pair{&config->memoryAllocation, memShares}}) {
        *allocation = new Zund::ResourceAllocationInfo();
        (*allocation)->shares = new Zund::SharesInfo();
        (*allocation)->shares->shares = shares;
    }
    return config;
}

// Serves VM configurations from a map in the fixture in place of the host. The read looks into the
// map at the time of the call, so a test can add or replace a configuration after SetUp.
class Shares : public Queries {
  protected:
    void SetUp() override {
        Queries::SetUp();
        InventoryManagerImpl::HostReads reads;
        reads.vmConfig = [this](const std::string& id, Ref<Zund::Vm::ConfigInfo>& out) {
            // An id without an entry leaves out as it was, and an entry holding null has the same
            // effect for a caller that starts from null: no configuration.
            if (configs.count(id)) out = configs[id];
        };
        inv->SetHostReads(reads);
        inv->SetFlattenSharesEnabled(true);
    }
    // Adds a VM of this agent that counts for the rates: it is local and powered on. A null
    // configuration is allowed and stands for a VM whose configuration cannot be had.
    void PoweredOn(const std::string& id, Ref<Zund::Vm::ConfigInfo> config) {
        Ref<Vm> vm = AddVm(id, "__localhost__");
        Locked([&] { return vm->globalPowerState = poweredOn; });
        configs[id] = config;
    }
    std::map<std::string, Ref<Zund::Vm::ConfigInfo>> configs;
};

TEST_F(Shares, RatesAreTheAverageOfThePoweredOnLocalVms) {
    // Starting from -1 shows that the rates are really written, also when there is nothing to
    // average and a division by zero has to be avoided.
    double cpu = -1, mem = -1;
    inv->ComputeShareRates(cpu, mem);
    EXPECT_EQ(cpu, 0);  // no powered-on VM
    EXPECT_EQ(mem, 0);
    // The CPU rate is shares per CPU: 3000 / 2 = 1500 for this VM and 1000 / 2 = 500 for the next,
    // on average 1000. The memory rate is shares per MB: 10240 / 1024 and 30720 / 3072 are both
    // 10.
    PoweredOn("/a", VmConfig(2, 1024, 3000, 10240));
    PoweredOn("/b", VmConfig(2, 3072, 1000, 30720));
    // Must not count in the divisor either: as a third VM with no shares it would pull the CPU
    // rate down to about 667.
    PoweredOn("/broken", nullptr);
    AddVm("/off", "__localhost__");  // not powered on
    // Has a configuration with a rate of 1, which would show in the average if the power state
    // were not looked at.
    configs["/off"] = VmConfig(100, 100, 100, 100);
    inv->ComputeShareRates(cpu, mem);
    EXPECT_DOUBLE_EQ(cpu, 1000);
    EXPECT_DOUBLE_EQ(mem, 10);
    // With the feature off both rates become 0, which the flattening of a VM takes as leaving its
    // shares alone.
    inv->SetFlattenSharesEnabled(false);
    inv->ComputeShareRates(cpu, mem);
    EXPECT_EQ(cpu, 0);
    EXPECT_EQ(mem, 0);
}

// CPU shares are 4 x 1000.9 = 4003.6, cut to 4003 where rounding would give 4004; memory shares
// are 100 x 2.5 = 250. The comparison with the current shares is made after cutting, so a VM
// already at 4003 and 250 is left unchanged. A value that is equal is not put into the change,
// even when the other one is. A rate of 0 means no change, not zero shares.
TEST_F(Shares, AVmGetsItsSizeTimesTheRateTruncated) {
    struct Case {
        const char* name;
        Ref<Zund::Vm::ConfigInfo> config;
        double cpuRate, memRate;
        bool changed;
        int32_t cpuShares, memShares;  // in the configuration change, -1 when not put there
    } cases[] = {
        {"truncated", VmConfig(4, 100, 1, 1), 1000.9, 2.5, true, 4003, 250},
        {"already equal", VmConfig(4, 100, 4003, 250), 1000.9, 2.5, false, -1, -1},
        {"only memory differs", VmConfig(4, 100, 4003, 1), 1000.9, 2.5, true, -1, 250},
        {"no rates", VmConfig(4, 100, 1, 1), 0, 0, false, -1, -1},
        {"no configuration", nullptr, 1000, 10, false, -1, -1},
    };
    for (const Case& c : cases) {
        configs["/v"] = c.config;
        Ref<Zund::Vm::ConfigSpec> spec(new Zund::Vm::ConfigSpec());
        EXPECT_EQ(inv->FlattenVmShares("/v", c.cpuRate, c.memRate, spec.GetPtr()), c.changed)
            << c.name;
        // Reads an allocation that was not put into the change as -1, a value no row yields
        // otherwise.
        auto shares = [](const Ref<Zund::ResourceAllocationInfo>& allocation) {
            return allocation ? allocation->shares->shares : -1;
        };
        EXPECT_EQ(shares(spec->cpuAllocation), c.cpuShares) << c.name;
        EXPECT_EQ(shares(spec->memoryAllocation), c.memShares) << c.name;
    }
    // Replaces the fixture's read by one that fails. The exception must not leave FlattenVmShares;
    // the VM counts as unchanged, as it does without a configuration.
    InventoryManagerImpl::HostReads reads;
    reads.vmConfig = [](const std::string&, Ref<Zund::Vm::ConfigInfo>&) {
        throw std::runtime_error("lumd went away");
    };
    inv->SetHostReads(reads);
    Ref<Zund::Vm::ConfigSpec> spec(new Zund::Vm::ConfigSpec());
    EXPECT_FALSE(inv->FlattenVmShares("/v", 1000, 10, spec.GetPtr()));
}

}  // namespace
