#pragma once
// A lumdsim process and this process's inventory connected to it, for the
// tests that run the inventory and what stands on it against lumd.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "bindings/SchemaRegistration.h"
#include "brix/qel/inventory/InventoryManagerImpl.h"
#include "brix/qel/inventory/hal/QelInvtHost.h"
#include "kvx/common/KvxCommon.h"
#include "kvx/common/KvxCrypt.h"
#include "kvx/common/test/KvxTestEnv.h"
#include "ostik/typeSystem/TypeRegistry.h"
#include "tools/lumdsim/test/LumdsimProcess.h"

namespace InventoryTest {

struct LumdInventory {
    std::filesystem::path dir;
    std::filesystem::path volumes;  // lumdsim's datastores: volumes/ds1
    LumdsimTest::LumdsimProcess* lumd = nullptr;
    Brix::Inventory::InventoryManagerImpl* inventory = nullptr;  // null when it did not start
};

// Once per process: the lumdsim is stopped at exit, as the connection's
// threads outlive the test. The datastores are under dir/volumes unless
// volumes names another directory; lumdArgs are further flags of the
// lumdsim. The first call's take effect.
inline LumdInventory StartLumdInventory(const std::string& name,
                                        const std::string& volumes = std::string(),
                                        std::vector<std::string> lumdArgs = {}) {
    namespace fs = std::filesystem;
    Bindings::RegisterAllSchemaModules();
    Ostik::EnableClientVersionNegotiation();
    KvxTest::ConfigPath();
    LumdInventory out;
    out.dir = KvxTest::TempDir() + "/" + name;
    fs::create_directories(out.dir / "ssl");
    out.volumes = volumes.empty() ? out.dir / "volumes" : fs::path(volumes);
    fs::create_directories(out.volumes / "ds1");
    lumdArgs.insert(lumdArgs.begin(), {"--account", "admin:secret", "--volumes", out.volumes.string()});
    static LumdsimTest::LumdsimProcess* lumd = nullptr;
    if (!lumd) {
        lumd = new LumdsimTest::LumdsimProcess(out.dir, lumdArgs);
        std::atexit([] { delete lumd; });  // once: a second call must not free it again
    }
    out.lumd = lumd;
    fs::copy_file(lumd->cert, out.dir / "ssl" / "ozo.crt", fs::copy_options::overwrite_existing);
    fs::copy_file(lumd->key, out.dir / "ssl" / "ozo.key", fs::copy_options::overwrite_existing);
    KvxCommon_InitSsl((out.dir / "ssl").string());
    if (!KvxdCert::Initialize()) return out;
    KvxCommon_CreateSslContexts();
    if (!Brix::Inventory::InventoryManager::Init(Brix::MakeProcessAgentContext())) return out;
    bool admin = false;
    HalCnx::Authenticate("admin", "secret", lumd->Port("sdk"), admin);
    auto* inventory = dynamic_cast<Brix::Inventory::InventoryManagerImpl*>(
        Brix::Inventory::InventoryManager::GetInstance());
    if (inventory && inventory->Start()) out.inventory = inventory;
    return out;
}

// Creates the VM in lumd and waits until the inventory knows it from lumd's
// updates; its inventory id is its configuration file's path. Recording the
// VM here instead would race with those updates and could replace a record
// the inventory already filled in.
inline std::string AddLocalVm(LumdInventory& env, const std::string& name) {
    const std::string path = (env.volumes / "ds1" / name / (name + ".tqx")).string();
    env.lumd->Control("/vm/create", R"({"datastore":"ds1","name":")" + name + "\"}");
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    for (;;) {
        Quillet::Ref<Brix::Inventory::Vm> vm;
        if (env.inventory->GetLocalVmCopy(path, vm) && vm->cnxState.IsSet()) return path;
        if (std::chrono::steady_clock::now() > deadline) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    ADD_FAILURE() << "the inventory did not learn VM " << path << " from lumd";
    return path;
}

}  // namespace InventoryTest
