// The request handler's version tables, without a network.

#include <gtest/gtest.h>

#include "ostik/soap/service/SoapRequestHandler.h"
#include "ostik/soap/service/test/ServerTestModule.h"
#include "ostik/typeSystem/versions/Version.h"
#include "quillet/system/Exception.h"

namespace {

using namespace Ostik::Soap;
using Quillet::Ref;

class VersionTableTest : public ::testing::Test {
  protected:
    // Version1 and Version2 look their versions up in the version map, which has them once the
    // modules are registered.
    static void SetUpTestSuite() { SrvTest::RegisterModules(); }
    // CreateLogger hands its result out through a reference, hence the lambda that turns it into
    // an initializer.
    Ref<Quillet::Service::Logger> logger = [] {
        Ref<Quillet::Service::Logger> l;
        Quillet::Service::CreateLogger(l, "VersionTableTest");
        return l;
    }();
};

// Of the two versions, v2 alone carries the namespace-default flag in the module's tables. The
// logger name is cut to 20 characters: the first 17 and three dots.
TEST_F(VersionTableTest, KeysOfASupportedVersion) {
    Ref<SupportedVersion> v1 =
        CreateSupportedVersion(logger.GetPtr(), SrvTest::Version1());
    Ref<SupportedVersion> v2 =
        CreateSupportedVersion(logger.GetPtr(), SrvTest::Version2());
    EXPECT_EQ(v1->GetNamespaceKey(), "urn:srvtest");
    EXPECT_EQ(v1->GetVersionUri(), "urn:srvtest/1.0");
    EXPECT_FALSE(v1->IsDefaultEligible());
    EXPECT_TRUE(v2->IsDefaultEligible());
    // "Req@srvtest.version.v1" has 22 characters.
    EXPECT_EQ(v1->GetLogger()->GetName(), "Req@srvtest.versi...");
    EXPECT_EQ(v1->GetLogger()->GetParent(), logger.GetPtr());
}

// Without a parent the version logger hangs under the default logger.
TEST_F(VersionTableTest, NullParentMeansTheDefaultLogger) {
    Ref<SupportedVersion> v1 = CreateSupportedVersion(nullptr, SrvTest::Version1());
    ASSERT_TRUE(v1->GetLogger());
    EXPECT_EQ(v1->GetLogger()->GetParent(), Quillet::Service::GetDefaultLogger());
    EXPECT_EQ(v1->GetVersionUri(), "urn:srvtest/1.0");
}

// Adding the same object again fails, and so does a new object for a version already present, so
// the check goes by key and not by identity.
TEST_F(VersionTableTest, DuplicateKeysAreRefused) {
    OstikSoapRequestHandler handler(logger.GetPtr(), "", nullptr);
    Ref<SupportedVersion> v1 =
        CreateSupportedVersion(logger.GetPtr(), SrvTest::Version1());
    Ref<SupportedVersion> v2 =
        CreateSupportedVersion(logger.GetPtr(), SrvTest::Version2());
    handler.AddVersion(v1.GetPtr());
    handler.AddVersion(v2.GetPtr());
    EXPECT_THROW(handler.AddVersion(v1.GetPtr()), Quillet::AlreadyExistsException);
    try {
        handler.AddVersion(
            CreateSupportedVersion(logger.GetPtr(), SrvTest::Version2()).GetPtr());
        ADD_FAILURE() << "a second default of the namespace was taken";
    } catch (const Quillet::AlreadyExistsException& e) {
        // The message is the namespace key, not the version's URI "urn:srvtest/2.0".
        EXPECT_EQ(e.GetMessage(), "urn:srvtest");
    }
    // The handler takes one overall default: a second is refused even though it is a different
    // version.
    handler.AddDefaultVersion(v2.GetPtr());
    EXPECT_THROW(handler.AddDefaultVersion(v1.GetPtr()), Quillet::AlreadyExistsException);
}

}  // namespace
