// The cluster, option, alarm, scheduler, view, storage-balancing, action and
// event namespaces where their bindings could go wrong, one row each:
// property names that are C++ keywords, nested type names and their wire
// names, one name declared differently by sibling types, inherited members,
// faults caught through their bases across the dispatcher, optional and
// task arguments, enum names and the property lookups of managed types.

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <initializer_list>
#include <set>
#include <string>
#include <type_traits>
#include <vector>

#include "bindings/BindingSupport.h"
#include "bindings/test/Conformance.h"
#include "bindings/test/SchemaFixture.h"
#include "bindings/zund/zund.alarm.h"
#include "bindings/zund/zund.cluster.h"
#include "bindings/zund/zund.event.h"
#include "bindings/zund/zund.fault.h"
#include "bindings/zund/zund.h"
#include "bindings/zund/zund.option.h"
#include "bindings/zund/zund.scheduler.h"
#include "ostik/soap/SoapSerializer.h"
#include "ostik/soap/test/SampleBuilder.h"
#include "ostik/soap/test/SoapTestUtil.h"
#include "ostik/typeSystem/Equality.h"
#include "ostik/typeSystem/MoRef.h"
#include "ostik/typeSystem/Values.h"
#include "ostik/typeSystem/versions/VersionMap.h"
#include "quillet/system/Exception.h"

namespace {

using namespace Ostik;
using namespace Bindings::Testing;
using Quillet::Ref;

class ZundNamespacesEdgeCasesTest : public SchemaFixture {};

const Type* Named(const char* name) {
    const Type* type = TypeRegistry::Get()->FindType(name);
    EXPECT_NE(type, nullptr) << name;
    return type;
}

const DataProperty* PropertyOf(const char* type, const char* property) {
    const DataProperty* p = AsDataObjectType(Named(type))->FindProperty(property);
    EXPECT_NE(p, nullptr) << type << "." << property;
    return p;
}

std::vector<std::string> PropertyNames(const char* type) {
    std::vector<std::string> names;
    for (const DataProperty* p : AsDataObjectType(Named(type))->GetPropertyList())
        names.push_back(p->GetName());
    return names;
}

// Throws the fault from the served side of a loop-back call of CreateAlarm
// and reports whether the caller's catch of Base took that very fault.
template <class Base, class Thrown>
bool CaughtAsBase(Thrown* fault) {
    Loopback path(AsManagedObjectType(GetType<Zund::Alarm::AlarmManager>()));
    path.recorder->fault = fault;
    auto* client = dynamic_cast<Zund::Alarm::AlarmManager*>(path.client.GetPtr());
    Ref<MoRef> entity =
        MoRef::Create(AsManagedObjectType(Named("zund.Folder")), "group-d1");
    Ref<Zund::Alarm::AlarmSpec> spec(new Zund::Alarm::AlarmSpec());
    spec->name = "disk";
    spec->expression = new Zund::Alarm::OrAlarmExpression();
    Ref<MoRef> alarm;
    try {
        client->CreateAlarm(entity.GetPtr(), spec.GetPtr(), alarm);
    } catch (const typename Base::Exception& e) {
        return dynamic_cast<Thrown*>(e.GetFault()) == fault;
    } catch (...) {
        return false;  // passed by the catch of Base
    }
    ADD_FAILURE() << "nothing was thrown";
    return false;
}

// The changed paths of a difference of a from b under the path "config".
std::vector<std::string> Changed(const Any* a, const Any* b) {
    PropertyDiffSet diffs;
    DiffValues(a, b, "config", 0, diffs);
    EXPECT_TRUE(diffs.added.empty() && diffs.removed.empty());
    return diffs.changed;
}

using Paths = std::vector<std::string>;

// One row of a table: what it shows, and the check.
struct Case {
    const char* label;
    std::function<void()> check;
};

void RunCases(std::initializer_list<Case> cases) {
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        c.check();
    }
}

TEST_F(ZundNamespacesEdgeCasesTest, Table) {
    RunCases({
        {"a property named operator is the member operator_ and travels as operator",
         [] {
             const auto* type =
                 AsDataObjectType(GetType<Zund::Alarm::StateAlarmExpression>());
             const Version* version = VersionKnowingMost(type);
             Ref<Any> sample = SoapTest::SampleBuilder(version).MakeObject(type);
             auto* state =
                 dynamic_cast<Zund::Alarm::StateAlarmExpression*>(sample.GetPtr());
             ASSERT_NE(state, nullptr);
             state->operator_ =
                 Zund::Alarm::StateAlarmExpression::StateOperator::isUnequal;
             const std::string text = Soap::SerializeToXmlString(state, 4096, version);
             EXPECT_NE(text.find("<operator>isUnequal</operator>"), std::string::npos)
                 << text;
             const SoapTest::Parsed parsed = SoapTest::ReadSoap(text, type, version);
             ASSERT_TRUE(parsed.ok) << parsed.error;
             auto* back =
                 dynamic_cast<Zund::Alarm::StateAlarmExpression*>(parsed.value.GetPtr());
             ASSERT_NE(back, nullptr);
             EXPECT_EQ(back->operator_, state->operator_);
         }},
        {"a property named template is the member template_",
         [] {
             Ref<Zund::Event::VmEvent> event(new Zund::Event::VmEvent());
             event->template_ = true;
             EXPECT_TRUE(
                 PropertyOf("zund.event.VmEvent", "template")->GetBool(event.GetPtr()));
         }},
        {"nested names are classes inside their outer class, with their own wire names",
         [] {
             using Heartbeat =
                 Zund::Cluster::HovaAdvancedRuntimeInfo::HeartbeatDatastoreInfo;
             EXPECT_EQ(GetType<Heartbeat>()->GetName(),
                       "zund.cluster.HovaAdvancedRuntimeInfo.HeartbeatDatastoreInfo");
             EXPECT_EQ(GetType<Heartbeat>()->GetWireName(), "HovaHeartbeatDatastoreInfo");
             EXPECT_EQ(
                 GetType<Zund::Cluster::HovaVmConfigInfo::Priority>()->GetWireName(),
                 "HovaVmPriority");
             EXPECT_EQ(GetType<Zund::Event::EventFilterSpec::ByEntity>()->GetWireName(),
                       "EventFilterSpecByEntity");
             EXPECT_EQ(
                 Named("zund.alarm.AlarmTriggeringAction.TransitionSpec")->GetWireName(),
                 "AlarmTriggeringActionTransitionSpec");
         }},
        {"one property name declared differently by sibling types keeps each declaration",
         [] {
             EXPECT_FALSE(PropertyOf("zund.cluster.FailoverLevelAdmissionControlPolicy",
                                     "failoverLevel")
                              ->IsOptional());
             EXPECT_TRUE(PropertyOf("zund.cluster.FailoverHostAdmissionControlPolicy",
                                    "failoverLevel")
                             ->IsOptional());
             EXPECT_EQ(PropertyOf("zund.cluster.HovaVmConfigInfo", "restartPriority")
                           ->GetType(),
                       Named("zund.cluster.HovaVmConfigInfo.Priority"));
             EXPECT_EQ(PropertyOf("zund.cluster.HovaVmSettings", "restartPriority")
                           ->GetType()
                           ->GetName(),
                       "string");
             EXPECT_TRUE(PropertyOf("zund.storageVantle.PodSelectionSpec", "storagePod")
                             ->IsOptional());
             EXPECT_FALSE(PropertyOf("zund.storageVantle.PodSelectionSpec.VmPodConfig",
                                     "storagePod")
                              ->IsOptional());
             Ref<Zund::Scheduler::HourlyTaskScheduler> hourly(
                 new Zund::Scheduler::HourlyTaskScheduler());
             hourly->minute = 15;
             EXPECT_EQ(PropertyOf("zund.scheduler.HourlyTaskScheduler", "minute")
                           ->GetInt(hourly.GetPtr()),
                       15);
             EXPECT_NE(PropertyOf("zund.scheduler.AfterStartupTaskScheduler", "minute"),
                       PropertyOf("zund.scheduler.HourlyTaskScheduler", "minute"));
         }},
        {"inherited members come base first and none is declared twice",
         [] {
             EXPECT_EQ(Named("zund.cluster.ConfigInfoEx")->GetBaseType(),
                       Named("zund.ComputeResource.ConfigInfo"));
             const std::vector<std::string> daily =
                 PropertyNames("zund.scheduler.DailyTaskScheduler");
             EXPECT_EQ(PropertyNames("zund.scheduler.MonthlyTaskScheduler"), daily)
                 << "a type without own properties lists only its bases'";
             std::vector<std::string> names;
             for (const ManagedProperty* p :
                  AsManagedObjectType(Named("zund.view.ContainerView"))
                      ->GetPropertyList())
                 names.push_back(p->GetName());
             EXPECT_EQ(names, (std::vector<std::string>{"view", "container", "type",
                                                        "recursive"}));
             for (const char* unit :
                  {"zund.cluster", "zund.option", "zund.alarm", "zund.scheduler",
                   "zund.storageVantle", "zund.action", "zund.event"}) {
                 for (const Type* type : TypesOfUnit(unit)) {
                     if (type->GetKind() != TypeKind::DataObject) continue;
                     std::set<std::string> seen;
                     for (const DataProperty* p :
                          AsDataObjectType(type)->GetPropertyList()) {
                         EXPECT_TRUE(seen.insert(p->GetName()).second)
                             << type->GetName() << "." << p->GetName();
                     }
                 }
             }
         }},
        {"the type tables keep the slots that the agent's placement reads",
         [] {
             const std::vector<const Type*> cluster = TypesOfUnit("zund.cluster");
             ASSERT_EQ(cluster.size(), 129u);
             EXPECT_EQ(cluster[49],
                       GetType<Zund::Cluster::FailoverHostAdmissionControlPolicy>());
             EXPECT_EQ(cluster[88], GetType<Zund::Cluster::VmGroup>());
             EXPECT_EQ(cluster[99], GetType<Zund::Cluster::DependencyRuleInfo>());
             const std::vector<const Type*> option = TypesOfUnit("zund.option");
             ASSERT_EQ(option.size(), 12u);
             EXPECT_EQ(option[3], GetType<Zund::Option::OptionValue>());
             EXPECT_EQ(option[11], GetType<Zund::Option::OptionManager>());
             const std::vector<const Type*> alarm = TypesOfUnit("zund.alarm");
             ASSERT_EQ(alarm.size(), 27u);
             EXPECT_EQ(alarm[18], GetType<Zund::Alarm::AlarmInfo>());
             EXPECT_EQ(alarm[25], GetType<Zund::Alarm::AlarmManager>());
             EXPECT_EQ(alarm[26], GetType<Zund::Alarm::Alarm>());
         }},
        {"a declared fault crosses the dispatcher and is caught by its base classes",
         [] {
             Ref<Zund::Fault::DuplicateName> fault(new Zund::Fault::DuplicateName());
             EXPECT_TRUE(CaughtAsBase<Zund::Fault::DuplicateName>(fault.GetPtr()));
             EXPECT_TRUE(CaughtAsBase<Zund::Fault::ZundFault>(fault.GetPtr()));
             EXPECT_TRUE(CaughtAsBase<MethodFault>(fault.GetPtr()));
             EXPECT_FALSE(CaughtAsBase<Zund::Fault::InvalidName>(fault.GetPtr()));
         }},
        {"an optional argument left out arrives unset and an empty one as set",
         [] {
             Loopback path(AsManagedObjectType(GetType<Zund::Cluster::QSMManager>()));
             auto* client =
                 dynamic_cast<Zund::Cluster::QSMManager*>(path.client.GetPtr());
             path.recorder->reply =
                 MoRef::Create(AsManagedObjectType(Named("zund.Task")), "task-3");
             Ref<MoRef> task;
             client->ConfigureQsmMode_Task("qsm", {}, task);
             ASSERT_EQ(path.recorder->received.size(), 2u);
             EXPECT_FALSE(path.recorder->received[1]) << "left out";
             ASSERT_TRUE(task);
             EXPECT_EQ(task->GetId(), "task-3");
             client->CheckConfigureQsmMode_Task("qsm", std::string(), task);
             ASSERT_EQ(path.recorder->received.size(), 2u);
             ASSERT_TRUE(path.recorder->received[1]) << "an empty text is a value";
             auto* text = dynamic_cast<Primitive<std::string>*>(
                 path.recorder->received[1].GetPtr());
             ASSERT_NE(text, nullptr);
             EXPECT_EQ(text->value, "");
             EXPECT_EQ(task->GetId(), "task-3")
                 << "a task method with an array result answers the task";
         }},
        {"a property read or a method without result answered with nothing gives null",
         [] {
             Loopback qsm(AsManagedObjectType(GetType<Zund::Cluster::QSMManager>()));
             auto* manager =
                 dynamic_cast<Zund::Cluster::QSMManager*>(qsm.client.GetPtr());
             Ref<Zund::Cluster::QSMManager::QSMState> state(
                 new Zund::Cluster::QSMManager::QSMState());
             manager->GetQsmState(state);
             EXPECT_FALSE(state) << "a null answer replaces what the caller held";
             Loopback plugin(AsManagedObjectType(GetType<Zund::Cluster::PolicyPlugin>()));
             auto* policy =
                 dynamic_cast<Zund::Cluster::PolicyPlugin*>(plugin.client.GetPtr());
             policy->UpdateClusterPolicyPlugin();
             EXPECT_EQ(plugin.recorder->calls, 1);
             EXPECT_TRUE(plugin.recorder->received.empty());
         }},
        {"enum names are exact and belong to their own enumeration",
         [] {
             const Type* vantle = Named("zund.cluster.VantleRecommendation.ReasonCode");
             const Type* recommendation = Named("zund.cluster.Recommendation.ReasonCode");
             EXPECT_EQ(Bindings::EnumValueIndex(vantle, "hostMaint"), 4);
             EXPECT_EQ(Bindings::EnumValueIndex(recommendation, "hostMaint"), 4);
             EXPECT_EQ(Bindings::EnumValueIndex(recommendation, "enterStandby"), 5);
             EXPECT_THROW(Bindings::EnumValueIndex(vantle, "enterStandby"),
                          Quillet::InvalidArgumentException);
             EXPECT_NO_THROW(Bindings::EnumValueName(recommendation, 37));
             EXPECT_THROW(Bindings::EnumValueName(recommendation, 38),
                          Quillet::InvalidArgumentException);
             const Type* type = Named("zund.cluster.Recommendation.RecommendationType");
             EXPECT_EQ(Bindings::EnumValueIndex(type, "V1"), 0);
             EXPECT_THROW(Bindings::EnumValueName(type, 1),
                          Quillet::InvalidArgumentException);
             const Type* behavior =
                 Named("zund.cluster.InfraUpdateHaConfigInfo.BehaviorType");
             EXPECT_EQ(Bindings::EnumValueName(
                           behavior, Bindings::EnumValueIndex(behavior, "Manual")),
                       "Manual");
             EXPECT_THROW(Bindings::EnumValueIndex(behavior, "manual"),
                          Quillet::InvalidArgumentException);
             EXPECT_EQ(Bindings::EnumValueIndex(
                           Named("zund.action.Action.ActionParameter"), "target"),
                       7);
         }},
        {"boxed enum values compare by their enumeration, then by their index",
         [] {
             using Priority = Zund::Cluster::HovaVmSettings::RestartPriority;
             using Isolation = Zund::Cluster::HovaVmSettings::IsolationResponse;
             Ref<Any> low = Box(Priority::lowest), alsoLow = Box(Priority::lowest);
             Ref<Any> high = Box(Priority::high), power = Box(Isolation::powerOff);
             EXPECT_EQ(low->Clone(), low.GetPtr()) << "a boxed value is its own copy";
             EXPECT_TRUE(AreEqual(low.GetPtr(), alsoLow.GetPtr(), 0, false));
             EXPECT_EQ(Changed(low.GetPtr(), alsoLow.GetPtr()), Paths{});
             EXPECT_EQ(Changed(low.GetPtr(), high.GetPtr()), Paths{"config"});
             EXPECT_FALSE(AreEqual(low.GetPtr(), power.GetPtr(), 0, false))
                 << "the same index of another enumeration";
             EXPECT_THROW(low->IsEqual(power.GetPtr(), false),
                          Quillet::TypeMismatchException);
             EXPECT_THROW(
                 Bindings::Detail::UnboxEnum(power.GetPtr(), GetType<Priority>(), "p"),
                 Quillet::TypeMismatchException);
             EXPECT_EQ(low->GetType(),
                       Named("zund.cluster.HovaVmSettings.RestartPriority"));
         }},
        {"enum arrays copy deeply and compare in order",
         [] {
             using Priority = Zund::Cluster::HovaVmSettings::RestartPriority;
             Ref<Array<Priority>> a(new Array<Priority>({Priority::low, Priority::high}));
             Ref<Any> copy = a->Clone();
             ASSERT_NE(copy.GetPtr(), a.GetPtr());
             EXPECT_TRUE(AreEqual(a.GetPtr(), copy.GetPtr(), 0, false));
             static_cast<Array<Priority>*>(copy.GetPtr())->elements[0] = Priority::high;
             EXPECT_EQ(a->elements[0], Priority::low) << "the source is left as it was";
             Ref<Array<Priority>> swapped(
                 new Array<Priority>({Priority::high, Priority::low}));
             EXPECT_FALSE(AreEqual(a.GetPtr(), swapped.GetPtr(), 0, false));
             EXPECT_EQ(a->GetType(), swapped->GetType())
                 << "one array type per enumeration";
             EXPECT_EQ(a->GetType()->GetName(),
                       "zund.cluster.HovaVmSettings.RestartPriority[]");
         }},
        {"members newer than their type stay out of sight of older versions",
         [] {
             const Version* v1 = VersionMap::Get()->FindVersion("zund.version.version1");
             const Version* v5 = VersionMap::Get()->FindVersion("zund.version.version5");
             const Version* v7 = VersionMap::Get()->FindVersion("zund.version.version7");
             const Version* v10 =
                 VersionMap::Get()->FindVersion("zund.version.version10");
             ASSERT_TRUE(v1 && v5 && v7 && v10);
             const DataProperty* object =
                 PropertyOf("zund.scheduler.ScheduledTaskInfo", "taskObject");
             EXPECT_FALSE(object->IsVisibleIn(v1));
             EXPECT_TRUE(object->IsVisibleIn(v5));
             const ManagedObjectType* manager =
                 AsManagedObjectType(Named("zund.scheduler.ScheduledTaskManager"));
             for (const char* wire :
                  {"CreateObjectScheduledTask", "RetrieveObjectScheduledTask"}) {
                 const ManagedMethod* method = manager->FindMethodByWireName(wire);
                 ASSERT_NE(method, nullptr) << wire;
                 EXPECT_FALSE(method->IsVisibleIn(v1)) << wire;
                 EXPECT_TRUE(method->IsVisibleIn(v5)) << wire;
             }
             std::vector<std::string> seen;
             const DataObjectType* io =
                 AsDataObjectType(Named("zund.storageVantle.IoLoadBalanceConfig"));
             for (const DataProperty* p : io->GetPropertyList()) {
                 EXPECT_TRUE(p->IsVisibleIn(v10)) << p->GetName();
                 if (p->IsVisibleIn(v7)) seen.push_back(p->GetName());
             }
             EXPECT_EQ(seen, (Paths{"ioLatencyThreshold", "ioLoadImbalanceThreshold"}));
         }},
        {"the managed types' property lookups take exact names only",
         [] {
             const struct {
                 const char* type;
                 std::vector<const char*> found;
                 std::vector<const char*> unknown;
             } lookups[] = {
                 {"zund.cluster.QSMManager",
                  {"qsmState", "managedCluster", "value"},
                  {"QsmState", "ManagedCluster", "qsmStat", ""}},
                 {"zund.option.OptionManager",
                  {"supportedOption", "setting"},
                  {"Setting", "supportedOptions", "settin", ""}},
                 {"zund.alarm.AlarmManager",
                  {"lastTriggerId"},
                  {"LastTriggerId", "info"}},
                 {"zund.scheduler.ScheduledTask",
                  {"info", "value", "availableField"},
                  {"Info", "infx", "", "availableFields"}},
                 {"zund.view.ListView", {"view"}, {"View"}},
             };
             for (const auto& l : lookups) {
                 const ManagedObjectType* type = AsManagedObjectType(Named(l.type));
                 for (const char* name : l.found)
                     EXPECT_NE(type->FindProperty(name), nullptr)
                         << l.type << " " << name;
                 for (const char* name : l.unknown)
                     EXPECT_EQ(type->FindProperty(name), nullptr)
                         << l.type << " '" << name << "'";
             }
         }},
    });
}

// How values of these namespaces compare, differ and copy, one row each:
// unset optionals under the partial mode, lazily created arrays, required
// members, values of another class and numbers that equal nothing.
TEST_F(ZundNamespacesEdgeCasesTest, ValueTable) {
    using Zund::Cluster::ConfigInfoEx;
    using Zund::Cluster::HovaConfigInfo;
    using Zund::Option::OptionValue;
    RunCases({
        {"an array created by its getter still equals an absent one",
         [] {
             Ref<HovaConfigInfo> fresh(new HovaConfigInfo()), read(new HovaConfigInfo());
             auto* options = read->GetOption();
             ASSERT_NE(options, nullptr);
             EXPECT_EQ(read->GetOption(), options)
                 << "the second call returns the same array";
             EXPECT_TRUE(AreEqual(read.GetPtr(), fresh.GetPtr(), 0, false));
             EXPECT_TRUE(AreEqual(fresh.GetPtr(), read.GetPtr(), 0, false));
             EXPECT_EQ(Changed(read.GetPtr(), fresh.GetPtr()), Paths{});
         }},
        {"an unset optional of the other side matches only in the partial mode",
         [] {
             Ref<HovaConfigInfo> set(new HovaConfigInfo()), unset(new HovaConfigInfo());
             set->enabled = 1;
             EXPECT_TRUE(AreEqual(set.GetPtr(), unset.GetPtr(), 0, true));
             EXPECT_FALSE(AreEqual(set.GetPtr(), unset.GetPtr(), 0, false));
             EXPECT_FALSE(AreEqual(unset.GetPtr(), set.GetPtr(), 0, true));
             EXPECT_EQ(Changed(set.GetPtr(), unset.GetPtr()), Paths{"config.enabled"});
             EXPECT_EQ(Changed(unset.GetPtr(), set.GetPtr()), Paths{"config.enabled"});
         }},
        {"a missing required member never matches, a missing optional one does partially",
         [] {
             Ref<ConfigInfoEx> full(new ConfigInfoEx());
             full->hovaConfig = new HovaConfigInfo();
             full->vantleConfig = new Zund::Cluster::VantleConfigInfo();
             full->orchestration = new Zund::Cluster::OrchestrationInfo();
             Ref<Any> copy = full->Clone();
             auto* other = static_cast<ConfigInfoEx*>(copy.GetPtr());
             other->orchestration = nullptr;
             EXPECT_TRUE(AreEqual(full.GetPtr(), other, 0, true));
             other->hovaConfig = nullptr;
             EXPECT_FALSE(AreEqual(full.GetPtr(), other, 0, true));
         }},
        {"a nested difference names its whole path once",
         [] {
             Ref<ConfigInfoEx> a(new ConfigInfoEx());
             a->hovaConfig = new HovaConfigInfo();
             a->vantleConfig = new Zund::Cluster::VantleConfigInfo();
             Ref<Any> copy = a->Clone();
             auto* b = static_cast<ConfigInfoEx*>(copy.GetPtr());
             EXPECT_NE(b->hovaConfig.GetPtr(), a->hovaConfig.GetPtr()) << "a deep copy";
             b->hovaConfig->enabled = 0;
             EXPECT_EQ(Changed(a.GetPtr(), b), Paths{"config.hovaConfig.enabled"});
             a->hovaConfig->admissionControlPolicy =
                 new Zund::Cluster::FailoverLevelAdmissionControlPolicy();
             b->hovaConfig->enabled = -1;
             b->hovaConfig->admissionControlPolicy =
                 new Zund::Cluster::FailoverHostAdmissionControlPolicy();
             EXPECT_EQ(Changed(a.GetPtr(), b),
                       Paths{"config.hovaConfig.admissionControlPolicy"})
                 << "policies of two classes differ as a whole";
             Ref<Any> again = a->Clone();
             EXPECT_NE(dynamic_cast<Zund::Cluster::FailoverLevelAdmissionControlPolicy*>(
                           static_cast<ConfigInfoEx*>(again.GetPtr())
                               ->hovaConfig->admissionControlPolicy.GetPtr()),
                       nullptr)
                 << "the copy keeps the derived class";
         }},
        {"a required boolean has no unset state",
         [] {
             using Vmcp = Zund::Cluster::HovaAdvancedRuntimeInfo::VmcpCapabilityInfo;
             Ref<Vmcp> a(new Vmcp()), b(new Vmcp());
             b->storageAPDSupported = true;
             EXPECT_FALSE(AreEqual(a.GetPtr(), b.GetPtr(), 0, true));
             EXPECT_FALSE(AreEqual(b.GetPtr(), a.GetPtr(), 0, true));
         }},
        {"arrays of different lengths differ even partially",
         [] {
             Ref<ConfigInfoEx> a(new ConfigInfoEx()), b(new ConfigInfoEx());
             for (int i = 0; i < 2; ++i)
                 a->GetRule()->Append(new Zund::Cluster::RuleInfo());
             b->GetRule()->Append(new Zund::Cluster::RuleInfo());
             EXPECT_FALSE(AreEqual(a.GetPtr(), b.GetPtr(), 0, true));
         }},
        {"an option's unset value matches a set one only on the other side, partially",
         [] {
             Ref<OptionValue> unset(new OptionValue()), empty(new OptionValue());
             unset->key = empty->key = "a";
             empty->value = Box(std::string());
             EXPECT_FALSE(AreEqual(unset.GetPtr(), empty.GetPtr(), 0, false));
             EXPECT_TRUE(AreEqual(empty.GetPtr(), unset.GetPtr(), 0, true));
             EXPECT_FALSE(AreEqual(unset.GetPtr(), empty.GetPtr(), 0, true));
         }},
        {"option values of two boxed classes holding the same number differ",
         [] {
             Ref<OptionValue> a(new OptionValue()), b(new OptionValue());
             a->key = b->key = "das.isolationaddress.count";
             a->value = Box(int32_t{1});
             b->value = Box(int64_t{1});
             EXPECT_FALSE(AreEqual(a.GetPtr(), b.GetPtr(), 0, true));
         }},
        {"a float bound that is not a number equals not even its copy",
         [] {
             Ref<Zund::Option::FloatOption> option(new Zund::Option::FloatOption());
             option->min = std::nanf("");
             Ref<Any> copy = option->Clone();
             EXPECT_FALSE(AreEqual(option.GetPtr(), copy.GetPtr(), 0, false));
             EXPECT_EQ(Changed(option.GetPtr(), copy.GetPtr()), Paths{"config.min"});
         }},
        {"an empty text is a value, unlike an unset one",
         [] {
             Ref<Zund::Option::StringOption> unset(new Zund::Option::StringOption());
             Ref<Zund::Option::StringOption> empty(new Zund::Option::StringOption());
             empty->validCharacters = std::string();
             EXPECT_FALSE(AreEqual(unset.GetPtr(), empty.GetPtr(), 0, false));
             EXPECT_EQ(Changed(unset.GetPtr(), empty.GetPtr()),
                       Paths{"config.validCharacters"});
         }},
    });
}

// How the record accessors of these namespaces read and write members, one
// row each: values of another class refused with the old value kept, null
// stored, required arrays and references that read as unset, and cleared
// optionals.
TEST_F(ZundNamespacesEdgeCasesTest, AccessorTable) {
    RunCases({
        {"a data object of another class is refused and the old value stays",
         [] {
             const DataProperty* hova =
                 PropertyOf("zund.cluster.ConfigInfoEx", "hovaConfig");
             Ref<Zund::Cluster::ConfigInfoEx> config(new Zund::Cluster::ConfigInfoEx());
             Ref<Zund::Cluster::HovaConfigInfo> kept(new Zund::Cluster::HovaConfigInfo());
             hova->SetValue(config.GetPtr(), kept.GetPtr());
             Ref<Zund::Cluster::VantleConfigInfo> other(
                 new Zund::Cluster::VantleConfigInfo());
             EXPECT_THROW(hova->SetValue(config.GetPtr(), other.GetPtr()),
                          Quillet::TypeMismatchException);
             EXPECT_EQ(config->hovaConfig.GetPtr(), kept.GetPtr());
             const DataProperty* slot = PropertyOf(
                 "zund.cluster.FailoverLevelAdmissionControlPolicy", "slotPolicy");
             Ref<Zund::Cluster::FailoverLevelAdmissionControlPolicy> policy(
                 new Zund::Cluster::FailoverLevelAdmissionControlPolicy());
             Ref<Zund::Cluster::FixedSizeSlotPolicy> fixed(
                 new Zund::Cluster::FixedSizeSlotPolicy());
             slot->SetValue(policy.GetPtr(), fixed.GetPtr());
             EXPECT_EQ(policy->slotPolicy.GetPtr(), fixed.GetPtr())
                 << "a derived class is taken";
             Ref<Zund::Cluster::HovaAdmissionControlPolicy> base(
                 new Zund::Cluster::HovaAdmissionControlPolicy());
             EXPECT_THROW(slot->SetValue(policy.GetPtr(), base.GetPtr()),
                          Quillet::TypeMismatchException);
             slot->SetValue(policy.GetPtr(), nullptr);
             EXPECT_FALSE(slot->IsSet(policy.GetPtr())) << "null makes an optional unset";
             const DataProperty* expression =
                 PropertyOf("zund.alarm.AlarmSpec", "expression");
             Ref<Zund::Alarm::AlarmSpec> spec(new Zund::Alarm::AlarmSpec());
             Ref<Zund::Alarm::OrAlarmExpression> either(
                 new Zund::Alarm::OrAlarmExpression());
             expression->SetValue(spec.GetPtr(), either.GetPtr());
             Ref<Zund::Alarm::AlarmSetting> setting(new Zund::Alarm::AlarmSetting());
             EXPECT_THROW(expression->SetValue(spec.GetPtr(), setting.GetPtr()),
                          Quillet::TypeMismatchException);
             EXPECT_EQ(spec->expression.GetPtr(), either.GetPtr());
             Ref<Zund::Option::OptionDef> def(new Zund::Option::OptionDef());
             Ref<Zund::Option::OptionValue> value(new Zund::Option::OptionValue());
             EXPECT_THROW(PropertyOf("zund.option.OptionDef", "optionType")
                              ->SetValue(def.GetPtr(), value.GetPtr()),
                          Quillet::TypeMismatchException);
         }},
        {"a value of any type stands where the schema says anyType",
         [] {
             const DataProperty* any = PropertyOf("zund.option.OptionValue", "value");
             Ref<Zund::Option::OptionValue> option(new Zund::Option::OptionValue());
             Ref<Any> values[] = {Box(int32_t{3}), new Zund::Option::OptionValue(),
                                  new Array<std::string>()};
             for (const Ref<Any>& v : values) {
                 any->SetValue(option.GetPtr(), v.GetPtr());
                 EXPECT_EQ(option->value.GetPtr(), v.GetPtr());
             }
         }},
        {"a reference of any managed type stands where the schema says a managed entity",
         [] {
             Ref<Zund::Alarm::AlarmState> state(new Zund::Alarm::AlarmState());
             Ref<MoRef> host =
                 MoRef::Create(AsManagedObjectType(Named("zund.HostSystem")), "host-7");
             PropertyOf("zund.alarm.AlarmState", "entity")
                 ->SetValue(state.GetPtr(), host.GetPtr());
             EXPECT_EQ(state->entity.GetPtr(), host.GetPtr());
         }},
        {"required references and arrays read as unset until they hold something",
         [] {
             Ref<Zund::Alarm::AlarmInfo> info(new Zund::Alarm::AlarmInfo());
             const DataProperty* alarm = PropertyOf("zund.alarm.AlarmInfo", "alarm");
             EXPECT_FALSE(alarm->IsSet(info.GetPtr()));
             EXPECT_EQ(alarm->GetAddress(info.GetPtr()), nullptr);
             Ref<Zund::Cluster::AffinityRuleSpec> rule(
                 new Zund::Cluster::AffinityRuleSpec());
             const DataProperty* vm = PropertyOf("zund.cluster.AffinityRuleSpec", "vm");
             EXPECT_FALSE(vm->IsSet(rule.GetPtr()));
             EXPECT_EQ(vm->GetAddress(rule.GetPtr()), nullptr);
             EXPECT_TRUE(vm->GetValue(rule.GetPtr()))
                 << "a required array reads as empty";
             EXPECT_FALSE(vm->IsSet(rule.GetPtr())) << "and is still unset when empty";
             rule->GetVm()->Append(
                 MoRef::Create(AsManagedObjectType(Named("zund.VirtualMachine")), "vm-1")
                     .GetPtr());
             EXPECT_TRUE(vm->IsSet(rule.GetPtr()));
             Ref<Zund::Alarm::AlarmDescription> description(
                 new Zund::Alarm::AlarmDescription());
             const DataProperty* expr = PropertyOf("zund.alarm.AlarmDescription", "expr");
             EXPECT_TRUE(expr->GetValue(description.GetPtr()));
             EXPECT_FALSE(expr->IsSet(description.GetPtr()));
             Ref<Zund::Cluster::ConfigInfoEx> config(new Zund::Cluster::ConfigInfoEx());
             EXPECT_FALSE(PropertyOf("zund.cluster.ConfigInfoEx", "rule")
                              ->GetValue(config.GetPtr()))
                 << "an optional array reads as absent";
         }},
        {"a cleared optional is unset and a required one refuses clearing",
         [] {
             Ref<Zund::Cluster::HovaConfigInfo> hova(new Zund::Cluster::HovaConfigInfo());
             const DataProperty* enabled =
                 PropertyOf("zund.cluster.HovaConfigInfo", "enabled");
             const DataProperty* level =
                 PropertyOf("zund.cluster.HovaConfigInfo", "failoverLevel");
             EXPECT_FALSE(enabled->IsSet(hova.GetPtr()));
             EXPECT_FALSE(
                 PropertyOf("zund.cluster.HovaConfigInfo", "admissionControlEnabled")
                     ->IsSet(hova.GetPtr()));
             enabled->SetBool(hova.GetPtr(), false);
             EXPECT_TRUE(enabled->IsSet(hova.GetPtr()));
             EXPECT_EQ(hova->enabled, 0);
             enabled->Clear(hova.GetPtr());
             EXPECT_EQ(hova->enabled, -1);
             level->SetInt(hova.GetPtr(), 7);
             level->Clear(hova.GetPtr());
             EXPECT_FALSE(level->IsSet(hova.GetPtr()));
             EXPECT_EQ(level->GetAddress(hova.GetPtr()), nullptr);
             Ref<Zund::Cluster::RuleInfo> rule(new Zund::Cluster::RuleInfo());
             const DataProperty* status = PropertyOf("zund.cluster.RuleInfo", "status");
             status->SetEnumName(rule.GetPtr(), "red");
             EXPECT_TRUE(status->IsSet(rule.GetPtr()));
             status->Clear(rule.GetPtr());
             EXPECT_FALSE(status->IsSet(rule.GetPtr()));
             Ref<Zund::Option::OptionValue> option(new Zund::Option::OptionValue());
             EXPECT_ANY_THROW(
                 PropertyOf("zund.option.OptionValue", "key")->Clear(option.GetPtr()));
         }},
    });
}

}  // namespace
