// The host-service call-throughs against a lumdsim process: a
// host-communication fault before the connection, then metadata written
// and read back and a file accessibility check answered by lumd.

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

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

// One long test on purpose: each stage builds on the state the stages before it left, such as the
// login, the records on ds1 and ds2, and the input list. Moving a block changes what the later
// expectations see.
TEST(HalHostServices, CallThroughReachesLumdOnceConnected) {
    Bindings::RegisterAllSchemaModules();
    Ostik::EnableClientVersionNegotiation();
    KvxTest::ConfigPath();
    HalVmMetadataManager metadata(HalCnx::Get(), "ComTolvexNimbaraHA");
    Quillet::Ref<HalVmMetadataManager::Results> results;
    Quillet::Ref<Ostik::DataArray<M::VmMetadataInput>> input =
        Ostik::DataArray<M::VmMetadataInput>::CreateEmpty();
    // No connection has been set up or logged in yet, so the call must end in a communication
    // fault. The list is still empty, so no entry in it can be the cause.
    EXPECT_THROW(metadata.UpdateMetadata(input.GetPtr(), results),
                 Ostik::Fault::HostCommunication::Exception);

    const fs::path dir = KvxTest::TempDir() + "/host-services";
    fs::create_directories(dir / "ssl");
    // Stopped at exit: the connection's threads outlive the test.
    static LumdsimTest::LumdsimProcess* lumdsim =
        new LumdsimTest::LumdsimProcess(dir, {"--account", "admin:secret"});
    // atexit takes a plain function pointer, so the lambda may not capture; it can name lumdsim
    // only because that variable is static.
    std::atexit([] { delete lumdsim; });
    // The agent side uses the certificate and key the process was started with. Overwriting
    // matters when the directory is left from an earlier run, as copy_file otherwise throws on an
    // existing target.
    fs::copy_file(lumdsim->cert, dir / "ssl" / "ozo.crt", fs::copy_options::overwrite_existing);
    fs::copy_file(lumdsim->key, dir / "ssl" / "ozo.key", fs::copy_options::overwrite_existing);
    // The copied pair is in place before the SSL set-up is pointed at its directory, and the
    // contexts, the connection and the host object follow before the login.
    KvxCommon_InitSsl((dir / "ssl").string());
    ASSERT_TRUE(KvxdCert::Initialize());
    KvxCommon_CreateSslContexts();
    HalCnx::Init();
    QelInvtHost::Init();
    bool admin = false;
    // The name and password are the two halves of the --account argument given to the process
    // above.
    ASSERT_TRUE(HalCnx::Authenticate("admin", "secret", lumdsim->Port("sdk"), admin));
    // The state callback does nothing, because the next line asks for the connection directly and
    // so expects it to be up by the time Start returns.
    QelInvtHost::Start([](QelInvtHost::ConnectState) {});
    ASSERT_TRUE(QelInvtHost::IsConnected());

    Quillet::Ref<M::VmMetadataInput> entry = new M::VmMetadataInput;
    entry->operation = "Update";
    entry->vmMetadata = new M::VmMetadata;
    entry->vmMetadata->vmId = "[ds1] vm-1/vm-1.tqx";
    entry->vmMetadata->metadata = std::string("restart=yes");
    // The list that was empty for the first call now carries one entry. It is sent again further
    // down, first unchanged and then with another key.
    input->Append(entry.GetPtr());
    ASSERT_NO_THROW(metadata.UpdateMetadata(input.GetPtr(), results));
    Quillet::Ref<Ostik::MoRef> ds = Ostik::MoRef::Create(
        Ostik::AsManagedObjectType(Zund::Datastore::_GetStaticType()), "datastore-ds1");
    ASSERT_NO_THROW(metadata.RetrieveAllMetadata(ds.GetPtr(), results));
    ASSERT_TRUE(results);
    // The record is searched for by key, so the test does not depend on its position or on it
    // being the only one. The null and IsSet checks come before the dereference of the optional
    // metadata.
    bool found = false;
    for (size_t i = 0; i < results->GetLength(); ++i) {
        M::VmMetadata* read = results->Get(i)->vmMetadata.GetPtr();
        found |= read && read->vmId == "[ds1] vm-1/vm-1.tqx" && read->metadata.IsSet() &&
                 *read->metadata == "restart=yes";
    }
    EXPECT_TRUE(found);

    // lumd keeps metadata for the agent's owner only.
    HalVmMetadataManager other(HalCnx::Get(), "elsewhere");
    // A separate result keeps the refused call away from the one the other calls share.
    Quillet::Ref<HalVmMetadataManager::Results> none;
    EXPECT_THROW(other.RetrieveAllMetadata(ds.GetPtr(), none),
                 Zund::Fault::VmMetadataInvalidOwner::Exception);

    Quillet::Ref<Ostik::Array<std::string>> ids =
        new Ostik::Array<std::string>(std::vector<std::string>{"vm-1"});
    Quillet::Ref<Ostik::DataArray<Zund::Host::DatastoreSystem_::VmFileAccessibilityResult>>
        access;
    ASSERT_NO_THROW(HalDatastoreSystem::CheckVmFileAccessibility(*HalCnx::Get(),
                                                                 ids.GetPtr(), access));
    EXPECT_TRUE(access);

    // lumd keeps the records on the datastore of the VM, and answers per
    // key what it cannot do.
    lumdsim->Control("/datastore/create", R"({"name":"ds2","type":"dralo"})");
    // Keys with empty brackets carry an absolute path, so the cases need the full path of the
    // volumes directory.
    const std::string volumes = (dir / "volumes").string();
    struct Case {
        const char* name;
        const char* operation;
        std::string key;
        const char* fault;  // empty: done
    };
    // Only the first case stores a record: its path lies under ds2, so it belongs there although
    // the brackets name no datastore. The fourth starts in ds1 but climbs out with "..", and is
    // refused rather than filed under ds2.
    const std::vector<Case> cases = {
        {"on the other datastore", "Update", "[]" + volumes + "/ds2/vm-2/vm-2.tqx", ""},
        {"removal of no record", "Remove", "[ds2] vm-3/vm-3.tqx", "zund.fault.NotFound"},
        {"on no datastore", "Update", "[]/elsewhere/vm/vm.tqx", "zund.fault.NotFound"},
        {"leaving its datastore", "Update", "[ds1] ../ds2/vm-4.tqx", "zund.fault.NotFound"},
        {"unknown operation", "Rename", "[ds2] vm-2/vm-2.tqx", "pravl.fault.InvalidArgument"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Quillet::Ref<Ostik::DataArray<M::VmMetadataInput>> one =
            Ostik::DataArray<M::VmMetadataInput>::CreateEmpty();
        Quillet::Ref<M::VmMetadataInput> in = new M::VmMetadataInput;
        in->operation = c.operation;
        in->vmMetadata = new M::VmMetadata;
        in->vmMetadata->vmId = c.key;
        in->vmMetadata->metadata = std::string("x");
        one->Append(in.GetPtr());
        Quillet::Ref<HalVmMetadataManager::Results> answer;
        // A refused entry does not make the call throw; the fault comes back in the error of that
        // entry's result, so a list of one must give exactly one result.
        ASSERT_NO_THROW(metadata.UpdateMetadata(one.GetPtr(), answer));
        ASSERT_TRUE(answer && answer->GetLength() == 1);
        const Ostik::MethodFault* fault = answer->Get(0)->error.GetPtr();
        // No fault, or one without a type, becomes the empty string, which equals the "" of the
        // case that succeeds; otherwise the fault's type name is compared.
        EXPECT_EQ(fault && fault->GetType() ? fault->GetType()->GetName() : std::string(),
                  c.fault);
    }
    Quillet::Ref<Ostik::MoRef> ds2 = Ostik::MoRef::Create(
        Ostik::AsManagedObjectType(Zund::Datastore::_GetStaticType()), "datastore-ds2");
    ASSERT_NO_THROW(metadata.RetrieveAllMetadata(ds2.GetPtr(), results));
    // Exactly one record shows that the four refused cases left nothing on ds2. Its key comes back
    // as it was sent, in the absolute form, not rewritten to "[ds2] vm-2/vm-2.tqx".
    ASSERT_TRUE(results && results->GetLength() == 1);
    EXPECT_EQ(results->Get(0)->vmMetadata->vmId, "[]" + volumes + "/ds2/vm-2/vm-2.tqx");

    // An unknown datastore, and one the host cannot reach.
    Quillet::Ref<Ostik::MoRef> unknown = Ostik::MoRef::Create(
        Ostik::AsManagedObjectType(Zund::Datastore::_GetStaticType()), "datastore-none");
    // Retrieval names a single datastore, so a bad one fails the whole call with an exception,
    // unlike an update, which answers per entry.
    EXPECT_THROW(metadata.RetrieveAllMetadata(unknown.GetPtr(), results),
                 Zund::Fault::InvalidDatastore::Exception);
    lumdsim->Control("/datastore/access", R"({"name":"ds2","accessible":false})");
    EXPECT_THROW(metadata.RetrieveAllMetadata(ds2.GetPtr(), results),
                 Zund::Fault::InaccessibleDatastore::Exception);
    ASSERT_NO_THROW(metadata.UpdateMetadata(input.GetPtr(), results));  // ds1 still answers
    // The entry is changed in place, so the same list now aims at the datastore that was just made
    // inaccessible.
    input->Get(0)->vmMetadata->vmId = "[ds2] vm-2/vm-2.tqx";
    ASSERT_NO_THROW(metadata.UpdateMetadata(input.GetPtr(), results));
    ASSERT_TRUE(results && results->GetLength() == 1 && results->Get(0)->error);
    EXPECT_EQ(results->Get(0)->error->GetType()->GetName(),
              "zund.fault.VmMetadataInaccessibleFault");
    // Makes ds2 reachable again, since the process runs on until exit.
    lumdsim->Control("/datastore/access", R"({"name":"ds2","accessible":true})");
}

}  // namespace
