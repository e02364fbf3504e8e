// Reading the local ticket that lumd names: at most 512 bytes, taken as they
// are; an empty or missing file fails the login with its message. The
// session manager here answers in process with a ticket file of the test.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "bindings/SchemaRegistration.h"
#include "bindings/zund/zund.h"
#include "brix/qel/inventory/hal/QelInvtHost.h"
#include "kvx/common/test/KvxTestEnv.h"
#include "ostik/typeSystem/ManagedObject.h"

namespace {

using Quillet::Ref;

// Answers AcquireLocalTicket with a ticket in the given file.
class TicketAdapter : public Ostik::StubAdapterWithServerGuid,
                      public Quillet::ObjectImpl {
  public:
    explicit TicketAdapter(std::string path) : _path(std::move(path)) {}
    using Ostik::StubAdapter::InvokeMethod;
    void InvokeMethod(Ostik::MoRef*, const Ostik::Version*, const Ostik::ManagedMethod&,
                      std::vector<Ref<Ostik::Any>>&, Ref<Ostik::Any>& result) override {
        Ref<Zund::SessionManager_::LocalTicket> ticket(
            new Zund::SessionManager_::LocalTicket());
        ticket->userName = "ticket-user";
        ticket->passwordFilePath = _path;
        result = ticket.GetPtr();
    }
    std::string GetEndpointText() const override { return "in process"; }
    std::string GetPath() const override { return "/sdk"; }

  private:
    std::string _path;
};

struct Outcome {
    bool ok;
    std::string user;
    std::string ticket;
};

Outcome Acquire(const std::string& path) {
    Ref<TicketAdapter> adapter(new TicketAdapter(path));
    Ref<Ostik::MoRef> reference = Ostik::MoRef::Create(
        Ostik::AsManagedObjectType(Zund::SessionManager::_GetStaticType()),
        "sessionManager");
    Ref<Zund::SessionManagerStub> sessions(
        new Zund::SessionManagerStub(reference.GetPtr(), adapter.GetPtr(), nullptr));
    Outcome outcome{false, "qel-agent", ""};
    outcome.ok =
        HalCnx::AcquireLocalTicket(sessions.GetPtr(), outcome.user, outcome.ticket);
    return outcome;
}

TEST(LocalTicketTest, TheTicketIsTheFilesFirst512BytesAndAnEmptyOrMissingFileFails) {
    KvxTest::ConfigPath();
    Bindings::RegisterAllSchemaModules();
    const std::string dir = KvxTest::TempDir();
    const std::string bytes = std::string(600, 'a').replace(0, 3, " \n ");
    std::ofstream(dir + "/long") << bytes;
    std::ofstream(dir + "/short") << " t1\n";
    std::ofstream(dir + "/empty");

    Outcome got = Acquire(dir + "/long");
    EXPECT_TRUE(got.ok);
    EXPECT_EQ(got.ticket, bytes.substr(0, 512));
    EXPECT_EQ(got.user, "ticket-user");
    got = Acquire(dir + "/short");
    EXPECT_TRUE(got.ok);
    EXPECT_EQ(got.ticket, " t1\n");

    KvxTest::LogCapture log;
    got = Acquire(dir + "/empty");
    EXPECT_FALSE(got.ok);
    EXPECT_EQ(got.user, "qel-agent");
    EXPECT_TRUE(log.Contains("Empty ticket file: " + dir + "/empty")) << log.Get();
    got = Acquire(dir + "/missing");
    EXPECT_FALSE(got.ok);
    EXPECT_TRUE(log.Contains("Failed to get a local ticket for qel-agent: "))
        << log.Get();
}

}  // namespace
