// The host namespace where its bindings could go wrong, one row each:
// keyword property names, nested type names, inherited members, values
// without own properties, lenient comparison, differences of nested and
// inherited values, links, deep copies and shared references, secret
// values, a member of a disabled version, and the TPM manager's dispatcher
// with its faults caught through their bases.

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <type_traits>
#include <vector>

#include "bindings/test/Conformance.h"
#include "bindings/test/SchemaFixture.h"
#include "bindings/zund/zund.fault.h"
#include "bindings/zund/zund.h"
#include "bindings/zund/zund.host.h"
#include "ostik/soap/TextDump.h"
#include "ostik/typeSystem/Equality.h"
#include "ostik/typeSystem/FrameworkFaults.h"
#include "ostik/typeSystem/MoRef.h"
#include "quillet/system/Exception.h"

namespace {

using namespace Ostik;
using namespace Bindings::Testing;
using Quillet::Ref;
using Bytes = std::vector<unsigned char>;
namespace Host = Zund::Host;

// Checks the zund.host bindings through one table: each row pairs a label with a lambda, and the
// loop at the end runs the rows in order. Rows about values build data objects, clone or change
// them and compare them with IsEqual and DiffPaths, while rows about types question the registered
// type objects. Calls go one of two ways: through a Loopback, whose recorder supplies the reply
// and notes what arrived, or through CallTpm, which invokes a registered method record directly on
// a ServedTpm. The lambdas capture nothing, so each row makes the objects it needs.
class HostEdgeCasesTest : public SchemaFixture {};

// A served TPM manager that answers with what a test set and keeps what it
// was given.
class ServedTpm : public Host::InternalTpm20Manager, public Quillet::ObjectImpl {
  public:
    // The object has no reference of its own; the tests hand the object pointer itself to the
    // method record.
    MoRef* GetMoRef() const override { return nullptr; }
    void NotifyDestroyed() override {}
    // Counts the call and leaves the out reference as it came, like the other members that answer
    // through a reference. A row that needs a result from one of them has to have it filled in
    // here first.
    void ReadEndorsementKey(
        Ref<Host::InternalTpm20Manager::EndorsementKeyInfo>&) override {
        ++calls;
    }
    void CreateIdentity(const Bytes& publicTemplate, const Bytes& outsideInfo,
                        Ref<Host::InternalTpm20Manager::IdentityRequest>&) override {
        ++calls;
        // Replaces the whole list, so it holds the two arguments of the latest recording call and
        // no history: received[0] is the template, received[1] the outside info.
        received = {publicTemplate, outsideInfo};
    }
    // Returns a copy of answer, which is empty until a test sets it. The row on the empty
    // credential relies on that default.
    Bytes ActivateCredential(const Bytes& credential, const Bytes& secret) override {
        ++calls;
        received = {credential, secret};
        return answer;
    }
    // Doesn't look at the spec, so a null one does no harm here and a row can see that the
    // dispatcher lets null through.
    void Quote(Host::InternalTpm20Manager::QuoteSpec*,
               Ref<Host::InternalTpm20Manager::QuoteResult>&) override {
        ++calls;
    }
    void RetrieveEventLog(Ref<Host::InternalTpm20Manager::TpmEventLog>&) override {
        ++calls;
    }

    Bytes answer;
    // Copies of the arguments, not views of them: a change to an element leaves the caller's bytes
    // alone.
    std::vector<Bytes> received;
    // Raised first thing in each of the five TPM members, so a zero shows that a refused call
    // never got as far as the implementation.
    int calls = 0;
};

// Calls a TPM manager member on `object` as the server does once it has
// read a request.
void CallTpm(Quillet::Object* object, const char* member, std::vector<Ref<Any>> arguments,
             Ref<Any>& result) {
    // FindMember takes the schema name, such as "activateCredential", and not the C++ name
    // ActivateCredential.
    const ManagedMethod* method =
        ManagedTypeOf<Host::InternalTpm20Manager>()->FindMember(member);
    // A failed ASSERT returns from this helper alone and not from the row that called it; it is
    // here to keep a null method from being used below.
    ASSERT_NE(method, nullptr) << member;
    // The method record checks the object and the arguments before it calls the member. The row on
    // refused calls depends on that order.
    method->Invoke(object, arguments, result);
}

// Takes the bytes by value and moves them into the box, so a braced list such as Binary({7, 8}) is
// enough to make a boxed binary of two bytes.
Ref<Any> Binary(Bytes bytes) {
    return Ref<Any>(Box(std::move(bytes)));
}

// Whether a fault thrown by the served TPM manager reaches the caller's
// catch of Base.
template <class Base, class Thrown>
bool TpmCaughtAs(Thrown* fault) {
    // Thrown is deduced from the pointer, so a caller names only Base and can send the same fault
    // through again with another catch. RetrieveEventLog serves as the probe because it needs
    // nothing but an out reference.
    return CaughtAsBase<Base, Host::InternalTpm20Manager>(
        fault, [](Host::InternalTpm20Manager& client) {
            Ref<Host::InternalTpm20Manager::TpmEventLog> log;
            client.RetrieveEventLog(log);
        });
}

// A failed ASSERT leaves only the lambda it stands in, so the rows after it still run and report.
TEST_F(HostEdgeCasesTest, Table) {
    const struct {
        const char* label;
        std::function<void()> check;
    } cases[] = {
        {"a property named namespace keeps its name in the registry and on reflection",
         [] {
             Ref<Host::ScsiLun::DurableName> name(new Host::ScsiLun::DurableName());
             // namespace is a C++ keyword, so the member carries a trailing underscore while the
             // registry keeps the plain name. Looking a property up by its C++ spelling gives
             // null.
             name->namespace_ = "NAA";
             const DataObjectType* type =
                 AsDataObjectType(GetType<Host::ScsiLun::DurableName>());
             ASSERT_NE(type->FindProperty("namespace"), nullptr);
             EXPECT_EQ(type->FindProperty("namespace_"), nullptr);
             Ref<Any> value = type->FindProperty("namespace")->GetValue(name.GetPtr());
             // GetValue returns a boxed value; the cast succeeds only if the property was read as
             // a string, and the text then shows that it came from namespace_.
             auto* text = dynamic_cast<Primitive<std::string>*>(value.GetPtr());
             ASSERT_NE(text, nullptr);
             EXPECT_EQ(text->value, "NAA");
         }},
        {"nested names are aliases of the classes outside their outer class, with "
         "their own wire names",
         [] {
             static_assert(
                 std::is_same_v<Host::Summary::QuickStats, Host::Summary_::QuickStats>);
             // The schema name follows the nesting, but the wire name can't be worked out from it:
             // QuickStats becomes HostListSummaryQuickStats, while its sibling HardwareSummary
             // becomes HostHardwareSummary without the outer name.
             EXPECT_EQ(GetType<Host::Summary::QuickStats>()->GetName(),
                       "zund.host.Summary.QuickStats");
             EXPECT_EQ(GetType<Host::Summary>()->GetWireName(), "HostListSummary");
             EXPECT_EQ(GetType<Host::Summary::QuickStats>()->GetWireName(),
                       "HostListSummaryQuickStats");
             EXPECT_EQ(GetType<Host::Summary::HardwareSummary>()->GetWireName(),
                       "HostHardwareSummary");
             EXPECT_EQ(
                 GetType<Host::RuntimeInfo::NetworkResourceRuntimeInfo>()->GetWireName(),
                 "HostNetworkResourceRuntime");
         }},
        {"inherited members come base first; a store's info is read through the "
         "type that declares it",
         [] {
             const DataObjectType* info =
                 AsDataObjectType(GetType<Host::ActiveDirectoryInfo>());
             std::vector<std::string> names;
             for (const DataProperty* p : info->GetPropertyList())
                 names.push_back(p->GetName());
             // Compared as vectors, so the order counts as much as the names: a base property that
             // slipped behind one of the type's own would fail, as would an added or missing one.
             EXPECT_EQ(names,
                       (std::vector<std::string>{
                           "enabled", "joinedDomain", "trustedDomain",
                           "domainMembershipStatus", "smartCardAuthenticationEnabled"}));
             Loopback path(ManagedTypeOf<Host::ActiveDirectoryAuthentication>());
             Ref<Host::ActiveDirectoryInfo> answer(new Host::ActiveDirectoryInfo());
             answer->joinedDomain = std::string("corp.example");
             // The reply has to be in place before the client is called, since the recorder hands
             // it back during the call.
             path.recorder->reply = answer;
             auto* client =
                 dynamic_cast<Host::ActiveDirectoryAuthentication*>(path.client.GetPtr());
             ASSERT_NE(client, nullptr);
             Ref<Host::AuthenticationStoreInfo> read;
             client->GetInfo(read);
             ASSERT_NE(path.recorder->reached, nullptr);
             // The call was made on an ActiveDirectoryAuthentication client, yet the method
             // reached belongs to AuthenticationStore: an inherited getter keeps its declaring
             // type as its owner.
             EXPECT_EQ(path.recorder->reached->GetOwnerType(),
                       ManagedTypeOf<Host::AuthenticationStore>());
             // Compares pointers. The out reference is of the class AuthenticationStoreInfo, and
             // the ActiveDirectoryInfo must come through it as the same object, neither copied nor
             // cut down.
             EXPECT_EQ(read.GetPtr(), answer.GetPtr());
         }},
        {"values without own properties are always equal and differ in nothing",
         [] {
             Ref<Host::ConfigChange> a(new Host::ConfigChange());
             Ref<Host::ConfigChange> b(new Host::ConfigChange());
             // a and b are separate objects, so the result can't come from a pointer compared with
             // itself.
             EXPECT_TRUE(a->IsEqual(b.GetPtr(), false));
             EXPECT_TRUE(DiffPaths(a.GetPtr(), b.GetPtr()).empty());
         }},
        {"a nested difference is recorded under the longer path",
         [] {
             Ref<Host::Summary> a(new Host::Summary());
             a->quickStats = new Host::Summary::QuickStats();
             a->quickStats->uptime = 10;
             // Cloned before the change, which leaves uptime, 10 against 11, as the one difference
             // between the two.
             Ref<Any> b = a->Clone();
             // Writes through the copy's own quickStats. If the clone shared the nested object,
             // both sides would read 11 and the difference would be gone.
             static_cast<Host::Summary*>(b.GetPtr())->quickStats->uptime = 11;
             EXPECT_FALSE(a->IsEqual(b.GetPtr(), false));
             // Only the leaf is listed: there is no separate entry for .quickStats.
             EXPECT_EQ(DiffPaths(a.GetPtr(), b.GetPtr()),
                       (std::vector<std::string>{".quickStats.uptime"}));
         }},
        {"a lenient comparison passes an optional property only the left side sets",
         [] {
             Ref<Host::Summary> set(new Host::Summary());
             set->managementServerIp = std::string("127.0.0.1");
             Ref<Host::Summary> unset(new Host::Summary());
             // Leniency works in one direction. With the set value on the left the pair passes;
             // with the operands swapped it fails even when lenient. A caller therefore has to
             // mind which side it puts on the left.
             EXPECT_TRUE(set->IsEqual(unset.GetPtr(), true));
             EXPECT_FALSE(set->IsEqual(unset.GetPtr(), false));
             EXPECT_FALSE(unset->IsEqual(set.GetPtr(), true));
             EXPECT_FALSE(unset->IsEqual(set.GetPtr(), false));
         }},
        {"an inherited property differs first and under its own name",
         [] {
             Ref<Host::NasVolume> a(new Host::NasVolume());
             a->capacity = 100;
             a->remoteHost = "nas-1";
             Ref<Any> b = a->Clone();
             auto* other = static_cast<Host::NasVolume*>(b.GetPtr());
             other->capacity = 200;
             other->remoteHost = "nas-2";
             // Leniency forgives nothing here, because both sides have values and the values
             // differ: 100 against 200, and nas-1 against nas-2.
             EXPECT_FALSE(a->IsEqual(other, true));
             // Follows the property order, base first. The path of the inherited property is plain
             // .capacity, with no mention of the class that declares it.
             EXPECT_EQ(DiffPaths(a.GetPtr(), other),
                       (std::vector<std::string>{".capacity", ".remoteHost"}));
         }},
        {"a type without own properties is still a type of its own",
         [] {
             Ref<Host::TpmBootSecurityOptionEventDetails> base(
                 new Host::TpmBootSecurityOptionEventDetails());
             Ref<Host::TpmNvTagEventDetails> derived(new Host::TpmNvTagEventDetails());
             Ref<Host::TpmEventLogEntry> left(new Host::TpmEventLogEntry());
             left->eventDetails = base;
             Ref<Host::TpmEventLogEntry> right(new Host::TpmEventLogEntry());
             right->eventDetails = derived;
             // Neither details object has been given a value, so only their types tell them apart.
             // A comparison that looked at properties alone would call them equal.
             EXPECT_FALSE(left->IsEqual(right.GetPtr(), false));
             // The path ends at the property that holds the unlike types; nothing below it is
             // listed.
             EXPECT_EQ(DiffPaths(left.GetPtr(), right.GetPtr()),
                       (std::vector<std::string>{".eventDetails"}));
             Ref<Any> copy = right->Clone();
             // The copy must have the type the object really has and not the one its field is
             // declared with, or the tag event would come back as its base.
             EXPECT_EQ(static_cast<Host::TpmEventLogEntry*>(copy.GetPtr())
                           ->eventDetails->GetType(),
                       GetType<Host::TpmNvTagEventDetails>());
         }},
        {"links compare by their keys: reordered links differ in nothing",
         [] {
             Ref<Host::VirtualSwitch> a(new Host::VirtualSwitch());
             // GetPnic() gives a list that can be filled on a fresh object. After the clone the
             // member pnic is used directly, as the copy already has its list.
             a->GetPnic()->elements = {"key-tpnic0", "key-tpnic1"};
             Ref<Any> b = a->Clone();
             // The same two keys the other way round. A comparison by position would report both
             // elements.
             static_cast<Host::VirtualSwitch*>(b.GetPtr())->pnic->elements = {
                 "key-tpnic1", "key-tpnic0"};
             EXPECT_TRUE(DiffPaths(a.GetPtr(), b.GetPtr()).empty());
             Ref<Host::PortGroup> port(new Host::PortGroup());
             // The property holds the key and not the switch. No switch with this key exists in
             // the row, and reading the link works all the same because nothing has to be
             // resolved.
             port->vswitch = std::string("key-qswitch0");
             const DataObjectType* type = AsDataObjectType(GetType<Host::PortGroup>());
             Ref<Any> read = type->FindProperty("vswitch")->GetValue(port.GetPtr());
             auto* key = dynamic_cast<Primitive<std::string>*>(read.GetPtr());
             ASSERT_NE(key, nullptr) << "a link reads as its key";
             EXPECT_EQ(key->value, "key-qswitch0");
         }},
        {"checksums compare by their bytes, and an unset one is never lenient",
         [] {
             Ref<Host::ConfigInfo> a(new Host::ConfigInfo());
             Ref<Host::ConfigInfo> b(new Host::ConfigInfo());
             a->hostConfigCheckSum = Bytes{1, 2, 3};
             // A second buffer with the same bytes, so a comparison of addresses would fail the
             // check below.
             b->hostConfigCheckSum = Bytes{1, 2, 3};
             EXPECT_TRUE(a->IsEqual(b.GetPtr(), false));
             Ref<Host::ConfigInfo> none(new Host::ConfigInfo());
             // The unset side is on the left, the direction in which leniency forgives nothing, so
             // a checksum that only the right side has counts as a difference with either flag.
             EXPECT_FALSE(none->IsEqual(a.GetPtr(), true));
             EXPECT_FALSE(none->IsEqual(a.GetPtr(), false));
         }},
        {"a copy of a resource tree is deep and a copy of the managers' references "
         "shares them",
         [] {
             // Builds three levels, host/user, host/user/pool and host/user/pool/leaf, so that a
             // copy which duplicates only the first list is found out.
             Ref<Host::SystemResourceInfo> root(new Host::SystemResourceInfo());
             root->key = "host/user";
             Ref<Host::SystemResourceInfo> child(new Host::SystemResourceInfo());
             child->key = "host/user/pool";
             child->config = new Zund::ResourceConfigSpec();
             Ref<Host::SystemResourceInfo> leaf(new Host::SystemResourceInfo());
             leaf->key = "host/user/pool/leaf";
             child->GetChild()->Append(leaf.GetPtr());
             root->GetChild()->Append(child.GetPtr());
             Ref<Any> copy = root->Clone();
             auto* tree = static_cast<Host::SystemResourceInfo*>(copy.GetPtr());
             EXPECT_TRUE(root->IsEqual(tree, false));
             // An ASSERT, because Get(0) below needs the element to be there.
             ASSERT_EQ(tree->child->GetLength(), 1u);
             Host::SystemResourceInfo* copied = tree->child->Get(0);
             // Equal in value but not the same objects: this holds for the child, for its config
             // and for the leaf. A shared node would let an edit of the copy reach the original.
             EXPECT_NE(copied, child.GetPtr());
             EXPECT_NE(copied->config.GetPtr(), child->config.GetPtr());
             EXPECT_NE(copied->child->Get(0), leaf.GetPtr());
             // Shows the same by its effect: the copy's leaf gets a new key and the original keeps
             // its own.
             copied->child->Get(0)->key = "changed";
             EXPECT_EQ(leaf->key, "host/user/pool/leaf");

             Ref<Host::ConfigManager> managers(new Host::ConfigManager());
             // A reference only names a managed object by type and id, so the clone takes over the
             // pointer and both ConfigManager values hold one MoRef.
             managers->storageSystem =
                 MoRef::Create(ManagedTypeOf<Host::StorageSystem>(), "storageSystem-1");
             Ref<Any> shared = managers->Clone();
             EXPECT_EQ(static_cast<Host::ConfigManager*>(shared.GetPtr())
                           ->storageSystem.GetPtr(),
                       managers->storageSystem.GetPtr());
         }},
        {"new values hold the common defaults",
         [] {
             Ref<Host::SslThumbprintInfo> thumbprints(new Host::SslThumbprintInfo());
             // Plain strings have no unset state; they start empty.
             EXPECT_TRUE(thumbprints->principal.empty());
             EXPECT_TRUE(thumbprints->ownerTag.empty());
             // A list nobody filled is null and not an empty list, so a reader has to test it
             // before asking for its length.
             EXPECT_FALSE(thumbprints->sslThumbprints);
             Ref<Host::RuntimeInfo> runtime(new Host::RuntimeInfo());
             // Optional members tell unset apart from a zero or an empty value, which is why
             // IsSet() is asked here and not the value.
             EXPECT_FALSE(runtime->bootTime.IsSet());
             EXPECT_FALSE(runtime->standbyMode.IsSet());
             EXPECT_FALSE(runtime->networkRuntimeInfo);
         }},
        {"passwords never show in a text dump, also the datastore principal's",
         [] {
             Ref<Host::ConfigSpec> spec(new Host::ConfigSpec());
             spec->datastorePrincipal = std::string("svc-nfs");
             spec->datastorePrincipalPasswd = std::string("hunter2");
             spec->security = new Host::SecuritySpec();
             // This password sits one object further down, so hiding has to work in nested values
             // as well as at the top.
             spec->security->adminPassword = std::string("987654");
             std::string text;
             PrintToString(text, spec.GetPtr(), 0);
             // The principal's name must show. Without this check an empty dump would satisfy the
             // two password checks below.
             EXPECT_NE(text.find("svc-nfs"), std::string::npos) << text;
             EXPECT_EQ(text.find("hunter2"), std::string::npos) << text;
             EXPECT_EQ(text.find("987654"), std::string::npos) << text;
         }},
        {"managed property lookups take exact names and count inherited properties first",
         [] {
             const ManagedObjectType* storage = ManagedTypeOf<Host::StorageSystem>();
             std::vector<std::string> names;
             for (const ManagedProperty* p : storage->GetPropertyList())
                 names.push_back(p->GetName());
             EXPECT_EQ(names,
                       (std::vector<std::string>{
                           "value", "availableField", "storageDeviceInfo",
                           "fileSystemVolumeInfo", "systemFile", "multipathStateInfo"}));
             // Near misses: another case, one letter short, one letter long, and empty. A lookup
             // that ignored case or compared only a prefix would accept one of them.
             for (const char* other : {"Value", "valu", "values", ""})
                 EXPECT_EQ(storage->FindProperty(other), nullptr) << other;
             const ManagedObjectType* datastores = ManagedTypeOf<Host::DatastoreSystem>();
             EXPECT_NE(datastores->FindProperty("capabilities"), nullptr);
             // StorageSystem has a property of this name and DatastoreSystem has none: the lookup
             // goes by the type asked and doesn't search other managed types.
             EXPECT_EQ(datastores->FindProperty("value"), nullptr);
             EXPECT_NE(ManagedTypeOf<Host::DirectoryStore>()->FindProperty("info"),
                       nullptr);
         }},
        {"a firmware member of a disabled version is refused before it is sent",
         [] {
             Loopback path(ManagedTypeOf<Host::FirmwareSystem>());
             auto* client = dynamic_cast<Host::FirmwareSystem*>(path.client.GetPtr());
             ASSERT_NE(client, nullptr);
             // The fault is raised on the client's side, so the recorder must still count no calls
             // afterwards.
             EXPECT_THROW(client->QueryFirmwareQuantumMinutes(),
                          Fault::NotSupported::Exception);
             EXPECT_EQ(path.recorder->calls, 0);
             // Another member of the same manager goes through on the same path, so the refusal
             // belongs to the member and not to the manager or the client.
             path.recorder->reply = Box(std::string("backup-url"));
             EXPECT_EQ(client->BackupFirmwareConfiguration(), "backup-url");
         }},
        {"the TPM manager answers an empty credential with an empty binary and gets "
         "copies of its arguments",
         [] {
             Ref<ServedTpm> tpm(new ServedTpm());
             Ref<Any> credential = Binary({7, 8});
             Ref<Any> result;
             // tpm->answer was left at its default, so ActivateCredential returns zero bytes.
             CallTpm(tpm.GetPtr(), "activateCredential", {credential, Binary({9})},
                     result);
             auto* box = dynamic_cast<Primitive<Bytes>*>(result.GetPtr());
             ASSERT_NE(box, nullptr) << "an empty answer is a value, not nothing";
             EXPECT_TRUE(box->value.empty());
             ASSERT_EQ(tpm->received.size(), 2u);
             // Turns the 7 that the server kept into a 0; the boxed argument must still read 7, 8.
             tpm->received[0][0] = 0;
             EXPECT_EQ(static_cast<Primitive<Bytes>*>(credential.GetPtr())->value,
                       (Bytes{7, 8}));
         }},
        {"the TPM manager refuses what the invocation layer should never pass",
         [] {
             Ref<ServedTpm> tpm(new ServedTpm());
             Ref<Any> result;
             // A data object of the wrong class: quote takes a QuoteSpec, and this is a
             // QuoteResult.
             Ref<Any> wrong(new Host::InternalTpm20Manager::QuoteResult());
             EXPECT_THROW(CallTpm(tpm.GetPtr(), "quote", {wrong}, result),
                          Quillet::TypeMismatchException);
             // outsideInfo is null. A binary argument may not be null, unlike the object argument
             // of quote further down.
             EXPECT_THROW(
                 CallTpm(tpm.GetPtr(), "createIdentity", {Binary({1}), nullptr}, result),
                 Fault::InvalidArgument::Exception);
             // Having no object to call on is reported with the same exception as an argument of
             // the wrong class.
             EXPECT_THROW(CallTpm(nullptr, "retrieveEventLog", {}, result),
                          Quillet::TypeMismatchException);
             // One argument too many, as retrieveEventLog takes none; a wrong number is an invalid
             // argument and not a type mismatch.
             EXPECT_THROW(
                 CallTpm(tpm.GetPtr(), "retrieveEventLog", {Binary({1})}, result),
                 Fault::InvalidArgument::Exception);
             // All four refusals came before the implementation ran, and none of them wrote to
             // result.
             EXPECT_EQ(tpm->calls, 0);
             EXPECT_FALSE(result);
             // Comes after the check for zero because this call is meant to get through; it takes
             // the count from 0 to 1.
             CallTpm(tpm.GetPtr(), "quote", {nullptr}, result);
             EXPECT_EQ(tpm->calls, 1)
                 << "a null quote spec is the implementation's to judge";
         }},
        {"a TPM fault crosses the dispatcher and is caught by its base classes",
         [] {
             Ref<Zund::Fault::TpmFault> fault(new Zund::Fault::TpmFault());
             EXPECT_TRUE(TpmCaughtAs<Zund::Fault::TpmFault>(fault.GetPtr()));
             EXPECT_TRUE(TpmCaughtAs<Zund::Fault::ZundFault>(fault.GetPtr()));
             EXPECT_TRUE(TpmCaughtAs<MethodFault>(fault.GetPtr()));
             // HostConfigFault is not among the bases of TpmFault. This negative case keeps a
             // helper that always answers true from passing.
             EXPECT_FALSE(TpmCaughtAs<Zund::Fault::HostConfigFault>(fault.GetPtr()));
         }},
    };
    for (const auto& c : cases) {
        // Adds the row's label to each failure reported inside it, and ends with the iteration, so
        // no label reaches the next row.
        SCOPED_TRACE(c.label);
        c.check();
    }
}

}  // namespace
