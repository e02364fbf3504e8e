// The clean power-off decision on a VM's runtime information.
#include <gtest/gtest.h>

#include "bindings/SchemaRegistration.h"
#include "bindings/zund/zund.fault.h"
#include "bindings/zund/zund.vm.h"
#include "brix/qel/inventory/ChangeText.h"
#include "brix/qel/inventory/InventoryManagerImpl.h"
#include "kvx/common/test/KvxTestEnv.h"
#include "quillet/system/Logger.h"

namespace {

using Power = Zund::VirtualMachine_::PowerState;
using Connection = Zund::VirtualMachine_::ConnectionState;

// A table covers the answers that return normally; the second half covers the one connection state
// here that makes the call throw instead.
TEST(WasCleanlyPoweredOff, FollowsThePowerStateThenTheCleanPowerOff) {
    Bindings::RegisterAllSchemaModules();
    struct Case {
        const char* name;
        Power power;
        Connection connection;
        // Three-valued rather than bool, so that a row can tell a property the host left out from
        // an explicit 0.
        signed char toMemory;  // -1 unset
        signed char clean;
        bool expected;
    };
    // The power state is weighed first: the powered-on row has clean = 1 and still expects false.
    // Powered off needs clean = 1, so unset and 0 both give false. Suspended is the reverse, true
    // by default: only toMemory = 1 without a clean value gives false, and clean = 1 turns that
    // back to true.
    const Case cases[] = {
        {"on, even disconnected", Power::poweredOn, Connection::disconnected, -1, 1, false},
        {"off without a clean-off value", Power::poweredOff, Connection::connected, -1, -1, false},
        {"off cleanly", Power::poweredOff, Connection::connected, -1, 1, true},
        {"off not cleanly", Power::poweredOff, Connection::connected, -1, 0, false},
        {"suspended", Power::suspended, Connection::connected, -1, -1, true},
        {"suspended to disk", Power::suspended, Connection::connected, 0, -1, true},
        {"suspended to memory", Power::suspended, Connection::connected, 1, -1, false},
        {"suspended to memory, clean", Power::suspended, Connection::connected, 1, 1, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A new object for each row, so no value carries over from the row before.
        Quillet::Ref<Zund::Vm::RuntimeInfo> runtime(new Zund::Vm::RuntimeInfo());
        runtime->powerState = c.power;
        runtime->connectionState = c.connection;
        runtime->suspendedToMemory = c.toMemory;
        runtime->cleanPowerOff = c.clean;
        EXPECT_EQ(Brix::Inventory::WasCleanlyPoweredOff("vm-1", *runtime), c.expected);
    }

    // The capture has to exist before the call whose message is checked below.
    KvxTest::LogCapture log;
    Brix::Inventory::InvtLogger()->SetLevel(Quillet::Service::Level::Verbose);
    Quillet::Ref<Zund::Vm::RuntimeInfo> runtime(new Zund::Vm::RuntimeInfo());
    runtime->powerState = Power::poweredOff;
    // Powered off while connected returns a plain answer in the table, so the connection state is
    // what brings the exception here.
    runtime->connectionState = Connection::inaccessible;
    EXPECT_THROW(Brix::Inventory::WasCleanlyPoweredOff("vm-1", *runtime),
                 Zund::Fault::InvalidState::Exception);
    EXPECT_TRUE(log.Contains("VM vm-1 is not connected: inaccessible")) << log.Get();
}

}  // namespace
