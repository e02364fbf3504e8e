#pragma once
// Hand-written schema modules for the type-system tests, written the way the
// generator writes its constant tables.
//   pravl      core versions 0..2 with the framework's core types and faults;
//              pravl.infra beside it
//   ostikdep   depends on pravl; registered last
//   ostiktest  depends on pravl and ostikdep; three units, the first registered
//              first, the second under a decoy descriptor

#include <cstdint>
#include <string>

#include "quillet/system/DateTime.h"
#include "quillet/system/Optional.h"
#include "quillet/system/Ref.h"
#include "ostik/typeSystem/Records.h"
#include "ostik/typeSystem/TextValues.h"
#include "ostik/typeSystem/Values.h"

namespace OstikTest {

class Base : public Ostik::DynamicData {
public:
    const Ostik::Type* GetType() const override;
    std::string key;
};

class Sample : public Base {
public:
    const Ostik::Type* GetType() const override;
    bool flag = false;
    signed char optFlag = -1;
    int8_t small = 0;
    int16_t shortNum = 0;
    int32_t count = 0;
    Quillet::Optional<int32_t> optCount;
    int64_t big = 0;
    float ratio = 0;
    double precise = 0;
    std::string name;
    Quillet::Optional<std::string> optName;
    std::string link;
    Ostik::Uri uri;
    std::vector<unsigned char> bin;
    Ostik::TypeName tname;
    Ostik::PropertyPath path;
    int32_t color = 0;
    Quillet::Optional<int32_t> optColor;
    Quillet::Ref<Ostik::Any> anything;
    Quillet::Ref<Sample> child;
    Quillet::Ref<Ostik::Array<std::string>> names;
    Quillet::Ref<Ostik::DataArray<Sample>> children;
    Quillet::Ref<Ostik::EnumArray> colors;
    Quillet::Ref<Ostik::Any> folder;  // a managed-object reference
    Quillet::Ref<Ostik::Array<std::string>> links;
    Quillet::System::DateTime when;
    Quillet::Optional<Quillet::System::DateTime> optWhen;
};

class Derived : public Sample {
public:
    const Ostik::Type* GetType() const override;
    std::string ownName;  // re-declares "name"
    int32_t extra = 0;
};

class Leading : public Sample {
public:
    const Ostik::Type* GetType() const override;
    bool flagAgain = false;  // re-declares "flag" ahead of the inherited list
    int32_t tail = 0;
};

// Unit C (values tests): keyed by an integer, keyed by an optional string,
// and a holder of arrays of both, of linkable samples and of links to them.
class Numbered : public Ostik::DynamicData {
public:
    const Ostik::Type* GetType() const override;
    int32_t key = 0;
    std::string label;
};

class Tagged : public Ostik::DynamicData {
public:
    const Ostik::Type* GetType() const override;
    Quillet::Optional<std::string> key;
    int32_t weight = 0;
};

class Holder : public Ostik::DynamicData {
public:
    const Ostik::Type* GetType() const override;
    Quillet::Ref<Ostik::DataArray<Numbered>> numbered;
    Quillet::Ref<Ostik::DataArray<Tagged>> tagged;        // linkable
    Quillet::Ref<Ostik::DataArray<Sample>> nics;          // linkable
    std::string primary;                                  // link to a nic
    Quillet::Ref<Ostik::Array<std::string>> backups;      // links to nics
    Quillet::Ref<Ostik::DataArray<Ostik::MoRef>> folders;  // references to folders
    Quillet::Ref<Holder> inner;
};

}  // namespace OstikTest

namespace Ostik {
template <> const Type* GetType<OstikTest::Sample>();
template <> const Type* GetType<OstikTest::Numbered>();
template <> const Type* GetType<OstikTest::Tagged>();
template <> const Type* GetType<OstikTest::Holder>();
}  // namespace Ostik

namespace OstikTest {

// Registers the three modules (in the order above's note) and initialises the
// type system; later calls do nothing. The feature hook turns on "PRAVL_FSS",
// "alpha" and "beta" and leaves "gamma" off.
void RegisterTestModules();
// Registers the units only, with no feature hook, for a child process.
void RegisterTestUnits();
// The core module alone, for child processes that build modules of their own.
void RegisterPravlUnit();
bool TestFeatureHook(const std::string& feature);
// Adds a writer of standard error to the default logger's output, so that a
// child process's log lines reach its death-test output.
void LogToStandardError();

// Post-initialisation hook bookkeeping: the fixture queues one hook before
// initialising.
extern int g_hookRuns;
extern bool g_hookSawFinalTypes;

extern const Ostik::DataTypeRecord kSampleRecord;
extern const Ostik::DataTypeRecord kUnregisteredRecord;
extern const Ostik::DataTypeRecord kBaseRecord;
extern const Ostik::ManagedTypeRecord kFolderRecord;
extern Ostik::ManagedMethod* g_folderMembers[4];
extern int32_t g_pravlIndex, g_depIndex, g_testIndex;
extern const Ostik::ModuleDescriptor kPravlModule, kDepModule, kTestModule;

}  // namespace OstikTest
