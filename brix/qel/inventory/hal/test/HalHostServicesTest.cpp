// The host-service call-throughs against a lumdsim process: a
// host-communication fault before the connection, then metadata written
// and read back and a file accessibility check answered by lumd.

#include <gtest/gtest.h>

#include <filesystem>

#include "bindings/SchemaRegistration.h"
#include "bindings/zund/zund.fault.h"
#include "bindings/zund/zund.h"
#include "brix/qel/inventory/hal/HalHostServices.h"
#include "brix/qel/inventory/hal/QelInvtHost.h"
#include "kvx/common/KvxCommon.h"
#include "kvx/common/KvxCrypt.h"
#include "kvx/common/test/KvxTestEnv.h"
#include "ostik/typeSystem/FrameworkFaults.h"
#include "ostik/typeSystem/TypeRegistry.h"
#include "tools/lumdsim/test/LumdsimProcess.h"

namespace {

namespace fs = std::filesystem;
namespace M = Zund::Vm::MetadataManager_;

TEST(HalHostServices, CallThroughReachesLumdOnceConnected) {
    Bindings::RegisterAllSchemaModules();
    Ostik::EnableClientVersionNegotiation();
    KvxTest::ConfigPath();
    HalVmMetadataManager metadata("ComTolvexNimbaraHA");
    Quillet::Ref<HalVmMetadataManager::Results> results;
    Quillet::Ref<Ostik::DataArray<M::VmMetadataInput>> input =
        Ostik::DataArray<M::VmMetadataInput>::CreateEmpty();
    EXPECT_THROW(metadata.UpdateMetadata(input.GetPtr(), results),
                 Ostik::Fault::HostCommunication::Exception);

    const fs::path dir = KvxTest::TempDir() + "/host-services";
    fs::create_directories(dir / "ssl");
    // Stopped at exit: the connection's threads outlive the test.
    static LumdsimTest::LumdsimProcess* lumdsim =
        new LumdsimTest::LumdsimProcess(dir, {"--account", "admin:secret"});
    std::atexit([] { delete lumdsim; });
    fs::copy_file(lumdsim->cert, dir / "ssl" / "ozo.crt", fs::copy_options::overwrite_existing);
    fs::copy_file(lumdsim->key, dir / "ssl" / "ozo.key", fs::copy_options::overwrite_existing);
    KvxCommon_InitSsl((dir / "ssl").string());
    ASSERT_TRUE(KvxdCert::Initialize());
    KvxCommon_CreateSslContexts();
    HalCnx::Init();
    QelInvtHost::Init();
    bool admin = false;
    ASSERT_TRUE(HalCnx::Authenticate("admin", "secret", lumdsim->Port("sdk"), admin));
    QelInvtHost::Start([](QelInvtHost::ConnectState) {});
    ASSERT_TRUE(QelInvtHost::IsConnected());

    Quillet::Ref<M::VmMetadataInput> entry = new M::VmMetadataInput;
    entry->operation = "Update";
    entry->vmMetadata = new M::VmMetadata;
    entry->vmMetadata->vmId = "[ds1] vm-1/vm-1.tqx";
    entry->vmMetadata->metadata = std::string("restart=yes");
    input->Append(entry.GetPtr());
    ASSERT_NO_THROW(metadata.UpdateMetadata(input.GetPtr(), results));
    Quillet::Ref<Ostik::MoRef> ds = Ostik::MoRef::Create(
        Ostik::AsManagedObjectType(Zund::Datastore::_GetStaticType()), "datastore-ds1");
    ASSERT_NO_THROW(metadata.RetrieveAllMetadata(ds.GetPtr(), results));
    ASSERT_TRUE(results);
    bool found = false;
    for (size_t i = 0; i < results->GetLength(); ++i) {
        M::VmMetadata* read = results->Get(i)->vmMetadata.GetPtr();
        found |= read && read->vmId == "[ds1] vm-1/vm-1.tqx" && read->metadata.IsSet() &&
                 *read->metadata == "restart=yes";
    }
    EXPECT_TRUE(found);

    // lumd keeps metadata for the agent's owner only.
    HalVmMetadataManager other("elsewhere");
    Quillet::Ref<HalVmMetadataManager::Results> none;
    EXPECT_THROW(other.RetrieveAllMetadata(ds.GetPtr(), none),
                 Zund::Fault::VmMetadataInvalidOwner::Exception);

    Quillet::Ref<Ostik::Array<std::string>> ids =
        new Ostik::Array<std::string>(std::vector<std::string>{"vm-1"});
    Quillet::Ref<Ostik::DataArray<Zund::Host::DatastoreSystem_::VmFileAccessibilityResult>>
        access;
    ASSERT_NO_THROW(HalDatastoreSystem::CheckVmFileAccessibility(ids.GetPtr(), access));
    EXPECT_TRUE(access);
}

}  // namespace
