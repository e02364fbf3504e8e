// Version negotiation: the server's selection, and the client over a fake
// stub adapter that either loops back to a server object or answers as told.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <set>

#include "quillet/system/Exception.h"
#include "quillet/system/Logger.h"
#include "quillet/system/Writer.h"
#include "ostik/typeSystem/Field.h"
#include "ostik/typeSystem/FrameworkFaults.h"
#include "ostik/typeSystem/MoRef.h"
#include "ostik/typeSystem/Negotiation.h"
#include "ostik/typeSystem/StubAdapter.h"
#include "ostik/typeSystem/TypeRegistry.h"
#include "ostik/typeSystem/test/TestModules.h"
#include "ostik/typeSystem/versions/Version.h"
#include "ostik/typeSystem/versions/VersionMap.h"
#include "ostik/typeSystem/versions/VersionSetCodec.h"

using namespace Ostik;
using Infra::PravlNs;
using Strings = std::vector<std::string>;

namespace {

// Checks both ends of version negotiation. The server side takes an offer of "ns/id" pairs and
// answers with the selected versions and a composite identifier for them; the client side sends
// its offer through a stub adapter and turns the answer, or the exception, into a state and a
// version. FakeAdapter joins the two: without a canned answer it invokes a real server object,
// otherwise it plays the answer a case prescribes. Client negotiation starts switched off and is
// enabled midway through the client test, so the order of its steps matters.
class NegotiationTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() { OstikTest::RegisterTestModules(); }
    static Version* V(const char* name) { return VersionMap::Get()->FindVersion(name); }
};

// "ns/id" texts as an offer or a version list.
Quillet::Ref<DataArray<PravlNs::VersionId>> Ids(const Strings& texts) {
    Quillet::Ref<DataArray<PravlNs::VersionId>> ids(DataArray<PravlNs::VersionId>::CreateEmpty());
    for (const std::string& t : texts) {
        // "ostiktest/1.0" splits into "ostiktest" and "1.0". A text needs its slash: without one,
        // find gives npos, npos + 1 wraps to 0, and both parts become the whole text.
        const size_t slash = t.find('/');
        ids->Append(new PravlNs::VersionId(t.substr(0, slash), t.substr(slash + 1)));
    }
    return ids;
}

// The reverse of Ids, used to compare lists as plain strings. A null list gives an empty result.
Strings Texts(const DataArray<PravlNs::VersionId>* ids) {
    Strings out;
    for (size_t i = 0; ids && i < ids->elements.size(); ++i) {
        out.push_back(Infra::FormatVersionId(ids->Get(i)));
    }
    return out;
}

// Records how the client called and then answers, so a test can check the target id, wire name and
// calling version as well as the outcome.
class FakeAdapter : public StubAdapter, public Quillet::ObjectImpl {
public:
    using Answer = std::function<void(Quillet::Ref<Any>& result)>;

    void InvokeMethod(MoRef* reference, const Version* version, const ManagedMethod& method,
                      std::vector<Quillet::Ref<Any>>& arguments,
                      Quillet::Ref<Any>& result) override {
        // The call is recorded before it is answered, so the record is there even when the answer
        // throws.
        ++calls;
        id = reference->GetId();
        calledVersion = version;
        wireName = method.GetWireName();
        if (answer) {
            answer(result);
        } else {
            // Goes through the method object to the real implementation, so arguments and result
            // travel boxed as in an actual call.
            method.Invoke(server.GetPtr(), arguments, result);
        }
    }
    std::string GetEndpointText() const override { return "https://host:443"; }
    std::string GetPath() const override { return "/sdk"; }
    std::string GetServerGuid() const override { return "guid"; }

    Answer answer;  // empty: the server object answers
    Quillet::Ref<Infra::PravlNsImpl> server{new Infra::PravlNsImpl()};
    int calls = 0;
    std::string id, wireName;
    const Version* calledVersion = nullptr;
};

FakeAdapter::Answer Selected(const Strings& list, const char* compositeId = "cX") {
    // The list is captured by value and outlives the call to Selected, but compositeId is captured
    // as a bare pointer, so pass a string literal or something that lives as long as the answer.
    return [list, compositeId](Quillet::Ref<Any>& result) {
        Quillet::Ref<PravlNs::SelectedVersions> s(new PravlNs::SelectedVersions());
        s->compositeVersionId = new PravlNs::VersionId("ostiktest", compositeId);
        s->versionList = Ids(list);
        result = s;
    };
}

template <class E>
FakeAdapter::Answer Throws(E e) {
    // E keeps the concrete exception class, so the captured copy is not sliced to a base and the
    // client can tell a fault, an HTTP error and a refused version apart.
    return [e](Quillet::Ref<Any>&) { e.Throw(); };
}

// Runs the server's selection directly. Unknown, disabled and unstable entries are dropped from
// the offer; of the releases one remains, and the enabled features precede it.
TEST_F(NegotiationTest, SelectCommonVersions) {
    struct Case {
        const char* what;
        Strings offer;
        Strings selected;  // empty: no answer
    };
    // In the last case 1.0 gives way to 2.0, and f00000002 comes before f00000001 although it was
    // offered later, so the result does not simply follow the order of the offer.
    const Case cases[] = {
        {"two releases and an enabled feature",
         {"ostiktest/1.0", "ostiktest/2.0", "ostiktest/f00000001"},
         {"ostiktest/f00000001", "ostiktest/2.0"}},
        {"one known release", {"ostiktest/1.0", "nowhere/1.0"}, {"ostiktest/1.0"}},
        {"nothing known", {"nowhere/1.0", "ostiktest/9.9"}, {}},
        {"a disabled feature is skipped", {"ostiktest/f00000003", "ostiktest/1.0"},
         {"ostiktest/1.0"}},
        {"an unstable version is skipped", {"ostiktest/uAAAA0001", "ostiktest/1.0"},
         {"ostiktest/1.0"}},
        {"an internal release wins over every public one",
         {"ostiktest/2.0", "internalostiktest/1.0"}, {"internalostiktest/1.0"}},
        {"features first, then the newest release",
         {"ostiktest/1.0", "ostiktest/f00000001", "ostiktest/2.0", "ostiktest/f00000002"},
         {"ostiktest/f00000002", "ostiktest/f00000001", "ostiktest/2.0"}},
    };
    const NamespaceRecord& r = NamespaceTable::Get()->GetRecord(OstikTest::g_testIndex);
    Infra::PravlNsImpl server;
    for (const Case& c : cases) {
        Quillet::Ref<DataArray<PravlNs::VersionId>> offer = Ids(c.offer);
        Quillet::Ref<PravlNs::SelectedVersions> answer =
            server.SelectCommonVersions(offer.GetPtr());
        // No common version is expressed as a null answer, not as an empty list, so there is
        // nothing further to look at in such a case.
        if (c.selected.empty()) {
            EXPECT_EQ(answer, nullptr) << c.what;
            continue;
        }
        ASSERT_NE(answer, nullptr) << c.what;
        EXPECT_EQ(Texts(answer->versionList.GetPtr()), c.selected) << c.what;
        // The client's own elements come back.
        for (const Quillet::Ref<Any>& e : answer->versionList->elements) {
            EXPECT_NE(std::find(offer->elements.begin(), offer->elements.end(), e),
                      offer->elements.end())
                << c.what;
        }
        // The composite identifier names exactly the selected versions.
        std::set<Version*> expected;
        for (size_t i = 0; i < answer->versionList->elements.size(); ++i) {
            const PravlNs::VersionId* e = answer->versionList->Get(i);
            expected.insert(VersionMap::Get()->FindByWireId(e->ns, e->id));
        }
        const std::vector<Version*> decoded = r.codec->Decode(answer->compositeVersionId->id);
        // Compared as sets, because the codec need not return the versions in the order of the
        // list.
        EXPECT_EQ(std::set<Version*>(decoded.begin(), decoded.end()), expected) << c.what;
        const std::string& first = c.selected.front();
        // The composite takes the namespace of the selection: choosing "internalostiktest/1.0"
        // puts it in "internalostiktest", not in the public one.
        EXPECT_EQ(answer->compositeVersionId->ns, first.substr(0, first.find('/'))) << c.what;
    }

    // An offer must stay within one namespace. Mixing two raises a fault, unlike an unknown
    // version, which is just passed over.
    Quillet::Ref<DataArray<PravlNs::VersionId>> mixed = Ids({"ostiktest/1.0", "ostikdep/1.0"});
    try {
        server.SelectCommonVersions(mixed.GetPtr());
        ADD_FAILURE() << "versions of two namespaces accepted";
    } catch (const Fault::InvalidArgument::Exception& e) {
        EXPECT_EQ(e.GetFault()->invalidProperty.GetValue(), "Versions from different namespaces");
    }
}

TEST_F(NegotiationTest, NegotiateVersion) {
    Quillet::Ref<Quillet::StringWriterImpl> text(new Quillet::StringWriterImpl());
    Quillet::Ref<Quillet::Service::Logger> log;
    Quillet::Service::CreateRootLoggerWithWriter(log, text.GetPtr(), "text", "negotiation");
    const int32_t ns = OstikTest::g_testIndex;

    // Off until the client side is enabled, and for a namespace without the service bit.
    Quillet::Ref<FakeAdapter> idle(new FakeAdapter());
    // Has to run before the enabling call below, since nothing in this test switches negotiation
    // off again.
    EXPECT_EQ(NegotiateVersion(*idle, ns, log.GetPtr()).state, NegotiationOff);
    EnableClientVersionNegotiation();
    EXPECT_EQ(NegotiateVersion(*idle, OstikTest::g_depIndex, log.GetPtr()).state, NegotiationOff);
    // Both Off results were reached without contacting the remote.
    EXPECT_EQ(idle->calls, 0);

    // Through the server object: a composite of the shared features and the newest release.
    Quillet::Ref<FakeAdapter> loop(new FakeAdapter());
    // No answer is set, so the offer reaches the real server object and its selection comes back
    // to the client.
    NegotiationResult both = NegotiateVersion(*loop, ns, log.GetPtr());
    ASSERT_EQ(both.state, NegotiationDone);
    EXPECT_EQ(both.version->GetKind(), VersionComposite);
    EXPECT_TRUE(both.version->IsCompatible(V("ostiktest.version.beta")));
    EXPECT_TRUE(both.version->IsCompatible(V("ostiktest.version.version2")));
    // gamma is disabled, so it does not become part of the shared versions.
    EXPECT_FALSE(both.version->IsCompatible(V("ostiktest.version.gamma")));
    EXPECT_EQ(loop->id, "infra-pravl-ns");
    EXPECT_EQ(loop->wireName, "SelectCommonVersions");
    // The negotiating call itself goes out in the internal twin of the infrastructure version,
    // since the version for the target namespace is still being settled.
    EXPECT_EQ(loop->calledVersion,
              VersionMap::Get()->FindInternalVersion("pravl.infra.version.version1"));

    struct Case {
        const char* what;
        FakeAdapter::Answer answer;
        uint8_t state;
        const char* version;  // the plain version expected, or null
        const char* logged;
    };
    // Off means the remote does not offer the service: a method-not-found fault, HTTP 405 or a
    // refused version. Failed covers the other errors, an empty answer, and a selection that is
    // unknown, foreign or disabled. A single selected version is used as it is, even though the
    // server also sent the composite id cX.
    const Case cases[] = {
        {"one version is used plainly", Selected({"ostiktest/1.0"}), NegotiationDone,
         "ostiktest.version.version1", "Version negotiation, server selected: ostiktest/cX"},
        {"no answer", [](Quillet::Ref<Any>&) {}, NegotiationFailed, nullptr,
         "No common versions with the server."},
        {"an answer without versions", Selected({}), NegotiationFailed, nullptr,
         "No common versions with the server."},
        {"a fault: not offered", Throws(Fault::MethodNotFound::Exception()), NegotiationOff,
         nullptr, "The remote at https://host:443//sdk does not support version negotiation: "},
        {"HTTP 405: not offered", Throws(Quillet::Http::HttpException(405, "Method Not Allowed")),
         NegotiationOff, nullptr, "does not support version negotiation: HTTP error response"},
        {"a refused version: not offered", Throws(Quillet::NotSupportedVersionException()),
         NegotiationOff, nullptr, "does not support version negotiation: Not supported version"},
        {"another HTTP error", Throws(Quillet::Http::HttpException(500, "Internal Server Error")),
         NegotiationFailed, nullptr,
         "Version negotiation with https://host:443//sdk failed: HTTP error response"},
        {"an unknown version", Selected({"ostiktest/7.7", "ostiktest/1.0"}), NegotiationFailed,
         nullptr, "failed: Version not found ostiktest/7.7"},
        {"a version of another namespace", Selected({"ostikdep/1.0"}), NegotiationFailed, nullptr,
         "failed: Version ostikdep/1.0 is not from target namespace"},
        {"a disabled version", Selected({"ostiktest/f00000003"}), NegotiationFailed, nullptr,
         "failed: Version ostiktest/f00000003 is disabled"},
    };
    for (const Case& c : cases) {
        // Empties the log so that a message from the previous case cannot satisfy the search
        // below.
        text->Reset();
        Quillet::Ref<FakeAdapter> adapter(new FakeAdapter());
        adapter->answer = c.answer;
        NegotiationResult result = NegotiateVersion(*adapter, ns, log.GetPtr());
        EXPECT_EQ(result.state, c.state) << c.what;
        EXPECT_EQ(result.version.GetPtr(), c.version ? V(c.version) : nullptr) << c.what;
        EXPECT_NE(text->GetString().find(c.logged), std::string::npos)
            << c.what << "\n" << text->GetString();
    }

    // Several versions come back as the composite the server named.
    Quillet::Ref<FakeAdapter> named(new FakeAdapter());
    // With more than one version the result is a composite whose name is the server's namespace
    // and id joined by a slash, here "ostiktest/cNamed".
    named->answer = Selected({"ostiktest/f00000001", "ostiktest/2.0"}, "cNamed");
    NegotiationResult composite = NegotiateVersion(*named, ns, log.GetPtr());
    ASSERT_EQ(composite.state, NegotiationDone);
    EXPECT_EQ(composite.version->GetName(), "ostiktest/cNamed");

    Quillet::Ref<FakeAdapter> unverified(new FakeAdapter());
    unverified->answer = Throws(Quillet::Ssl::SSLVerifyException("certificate verify failed"));
    // A failed certificate check is not turned into a state like the HTTP errors above; it reaches
    // the caller as an exception.
    EXPECT_THROW(NegotiateVersion(*unverified, ns, log.GetPtr()), Quillet::Ssl::SSLVerifyException);
}

}  // namespace
