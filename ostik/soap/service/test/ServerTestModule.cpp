/*
 * Static tables describe the srvtest schema, and RegisterModules hands them to the type system as
 * one unit. The tables refer to one another by address: a method points at its parameter list, a
 * type at its properties and its parent's descriptor, and the unit at the module and the type
 * list. Each type record also carries the address of a g_ pointer, which the GetType methods,
 * CalcType and TaskType read later. RegisterModules therefore has to run before those accessors,
 * the version lookups or ServeCalc are used.
 */
#include "ostik/soap/service/test/ServerTestModule.h"

#include <cstddef>

#include "ostik/soap/service/SoapSvcOnHttp.h"
#include "ostik/typeSystem/CoreTypes.h"
#include "ostik/typeSystem/Field.h"
#include "ostik/typeSystem/FrameworkFaults.h"
#include "ostik/typeSystem/TableAccessors.h"
#include "ostik/typeSystem/Type.h"
#include "ostik/typeSystem/TypeRegistry.h"
#include "ostik/typeSystem/versions/VersionMap.h"

#pragma GCC diagnostic ignored "-Winvalid-offsetof"

namespace SrvTest {

using namespace Ostik;

namespace {

constexpr const char* kP2 = "pravl.version.version2";
constexpr const char* kV1 = "srvtest.version.v1";
constexpr const char* kV2 = "srvtest.version.v2";

// Null until the type system has been initialized; the type records below pass on the addresses of
// these pointers.
const Type* g_calcFault = nullptr;
const Type* g_strayFault = nullptr;
const Type* g_calc = nullptr;
const Type* g_task = nullptr;

// The empty entry ends the list, as no count is stored beside it. The offset ties the schema
// property to the C++ field, so the two have to change together.
const PropertyRecord kCalcFaultProperties[] = {
    {&kIntTypeDescriptor, 0, "code", nullptr, kV1, offsetof(CalcFault, code)}, {}};
const DataTypeRecord kCalcFaultRecord = {
    {TypeKind::Fault, "srvtest.CalcFault", "CalcFault", kV1},
    &kRuntimeFaultRecord.descriptor,
    kCalcFaultProperties,
    OSTIK_TABLE_ACCESSORS(CalcFault),
    0,
    &g_calcFault};

const PropertyRecord kStrayFaultProperties[] = {
    {&kStringTypeDescriptor, 0, "why", nullptr, kV1, offsetof(StrayFault, why)}, {}};
// The parent is the MethodFault record, as in the C++ class; CalcFault hangs under RuntimeFault
// instead.
const DataTypeRecord kStrayFaultRecord = {
    {TypeKind::Fault, "srvtest.StrayFault", "StrayFault", kV1},
    &kMethodFaultRecord.descriptor,
    kStrayFaultProperties,
    OSTIK_TABLE_ACCESSORS(StrayFault),
    0,
    &g_strayFault};

const PropertyRecord kNoProperties[] = {{}};
const PropertyRecord kLoginParameters[] = {
    {&kStringTypeDescriptor, 0, "userName", nullptr, kV1, 0},
    {&kStringTypeDescriptor, PropertySecret, "password", nullptr, kV1, 0},
    {}};
// CalcServer::Invoke reads the arguments by their position here: a is 0, b is 1, note is 2 and c
// is 3. Moving an entry means changing the indexes there too.
const PropertyRecord kAddParameters[] = {
    {&kIntTypeDescriptor, 0, "a", nullptr, kV1, 0},
    {&kIntTypeDescriptor, 0, "b", nullptr, kV1, 0},
    {&kStringTypeDescriptor, PropertyOptional, "note", nullptr, kV1, 0},
    {&kIntTypeDescriptor, 0, "c", nullptr, kV2, 0},
    {}};
const PropertyRecord kFailParameters[] = {
    {&kIntTypeDescriptor, 0, "kind", nullptr, kV1, 0}, {}};
const PropertyRecord kEchoParameters[] = {
    {&kStringTypeDescriptor, PropertyArray | PropertyOptional, "items", nullptr, kV1, 0},
    {}};
const PropertyRecord kComputeParameters[] = {
    {&kIntTypeDescriptor, 0, "n", nullptr, kV1, 0}, {}};
// StrayFault is left out, so that Fail can also answer with a fault it does not declare.
const TypeDescriptor* const kFailFaults[] = {&kCalcFaultRecord.descriptor, nullptr};

// The first name of a record is the one FindMember and CalcServer::Invoke use, such as "compute"
// for Compute_Task.
const MethodRecord kCalcMethods[] = {
    {"login",
     "Login",
     nullptr,
     nullptr,
     {&kStringTypeDescriptor, 0, "result", nullptr, kV1, 0},
     kLoginParameters,
     nullptr,
     0,
     kV1},
    {"add",
     "Add",
     nullptr,
     nullptr,
     {&kIntTypeDescriptor, 0, "result", nullptr, kV1, 0},
     kAddParameters,
     nullptr,
     0,
     kV1},
    {"fail", "Fail", nullptr, nullptr, {}, kFailParameters, kFailFaults, 0, kV1},
    {"echo",
     "Echo",
     nullptr,
     nullptr,
     {&kStringTypeDescriptor, PropertyArray, "result", nullptr, kV1, 0},
     kEchoParameters,
     nullptr,
     0,
     kV1},
    {"compute",
     "Compute_Task",
     nullptr,
     nullptr,
     {&kIntTypeDescriptor, 0, "result", nullptr, kV1, 0},
     kComputeParameters,
     nullptr,
     MethodTask,
     kV1},
    {"whichVersion",
     "WhichVersion",
     nullptr,
     nullptr,
     {&kStringTypeDescriptor, 0, "result", nullptr, kV1, 0},
     kNoProperties,
     nullptr,
     0,
     kV1},
    {}};
const PropertyRecord kCalcProperties[] = {
    {&kStringTypeDescriptor, PropertyReadOnly, "label", nullptr, kV1, 0}, {}};
// Gives the position in kCalcProperties, or -1 for an unknown name.
int32_t CalcPropertyIndex(const char* name, size_t length) {
    return std::string(name, length) == "label" ? 0 : -1;
}
const MethodRecord kNoMethods[] = {{}};
// Task has no methods or properties; the one slot is there because C++ has no arrays of length
// zero.
ManagedMethod* g_taskMembers[1];
const ManagedTypeRecord kTaskRecord = {
    {TypeKind::ManagedObject, "srvtest.Task", "Task", kV1},
    &kManagedObjectRecord.descriptor,
    kNoProperties,
    kNoMethods,
    nullptr,
    nullptr,
    nullptr,
    g_taskMembers,
    &g_task};
// Room for the six methods of kCalcMethods and the one property; a new member needs a larger
// array.
ManagedMethod* g_calcMembers[7];
const ManagedTypeRecord kCalcRecord = {
    {TypeKind::ManagedObject, "srvtest.Calc", "Calc", kV1},
    &kManagedObjectRecord.descriptor,
    kCalcProperties,
    kCalcMethods,
    &CalcPropertyIndex,
    nullptr,
    nullptr,
    g_calcMembers,
    &g_calc};

const VersionRecord kVersions[] = {
    {kV2, "srvtest", "2.0", "srvtest.Task", "srvtest", VersionRelease,
     VersionFlagNamespaceDefault},
    {kV1, "srvtest", "1.0", "srvtest.Task", "srvtest", VersionRelease, 0},
};
// Each pair is a version and its parent, so v2 builds on v1 and v1 on the framework's version2.
const VersionParentPair kParents[] = {{kV1, kP2}, {kV2, kV1}};
const char* const kDependencies[] = {"pravl"};
int32_t g_index = -1;
Version* g_public[2];
Version* g_internal[2];
const ModuleDescriptor kModule = {"srvtest",  &g_index, kDependencies,
                                  kVersions,  kParents, g_public,
                                  g_internal, 1,        2,
                                  2,          0,        0,
                                  1,          -1};
const TypeListEntry kTypes[] = {
    DataTypeEntry(kCalcFaultRecord), DataTypeEntry(kStrayFaultRecord),
    ManagedTypeEntry(kTaskRecord), ManagedTypeEntry(kCalcRecord)};
// The 4 is the length of kTypes and has to follow it.
const TypeUnit kUnit = {&kModule, kTypes, 4};

}  // namespace

const Type* CalcFault::GetType() const {
    return g_calcFault;
}
const Type* StrayFault::GetType() const {
    return g_strayFault;
}

// The framework comes first, since the srvtest records point at its descriptors and versions;
// initialization follows once both are registered. Later calls return at once, so several fixtures
// may call this.
void RegisterModules() {
    static bool done = false;
    if (done) return;
    done = true;
    RegisterFrameworkModules();
    RegisterTypeUnit(kUnit);
    InitTypeSystem();
}

const ManagedObjectType* CalcType() {
    return AsManagedObjectType(g_calc);
}
const ManagedObjectType* TaskType() {
    return AsManagedObjectType(g_task);
}
const Version* Version1() {
    return VersionMap::Get()->FindVersion(kV1);
}
const Version* Version2() {
    return VersionMap::Get()->FindVersion(kV2);
}

void ServeCalc(Soap::Adapter* adapter) {
    adapter->AddVersion("srvtest");
    // The list holds the members that stay open before login. For other calls the callback
    // supplies the fault to answer with, whatever the target is.
    adapter->RequireLogin({CalcType()->FindMember("login")}, [](MoRef*) {
        auto fault = Quillet::MakeRef<Fault::SecurityError>();
        fault->msg = "The session is not authenticated.";
        return Quillet::Ref<MethodFault>(fault.GetPtr());
    });
}

}  // namespace SrvTest
