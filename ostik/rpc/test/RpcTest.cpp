/*
 * Checks the request context's set and merge rules, the signing key rule for tokens, how an
 * activation becomes and stops being current, session-scoped ids and the feature switch. The
 * activation test reads reference counts to see who holds an object, and the feature test reads
 * captured log text. The current activation and the default logger outlive a test, so those tests
 * end with no activation current and with their log writer removed.
 */
#include <gtest/gtest.h>

#include <set>
#include <string>

#include "ostik/rpc/Activation.h"
#include "ostik/rpc/FeatureSwitch.h"
#include "ostik/rpc/RequestContext.h"
#include "ostik/typeSystem/Values.h"
#include "quillet/main/session/Session.h"
#include "quillet/system/Exception.h"
#include "quillet/system/LogOutput.h"
#include "quillet/system/Logger.h"
#include "quillet/system/Writer.h"

namespace {

using namespace Ostik;
using Quillet::Ref;

Ref<Any> Text(const std::string& text) {
    return Ref<Any>(Primitive<std::string>::Create(text));
}

TEST(RequestContextTest, SetRefusesAPresentKeyAndNullRemovesIt) {
    Ref<RequestContextImpl> context = CreateRequestContext();
    context->Set("k", Text("x").GetPtr());
    EXPECT_THROW(context->Set("k", Text("y").GetPtr()), Quillet::AlreadyExistsException);
    context->Set("k", nullptr);
    context->Set("k", Text("y").GetPtr());
    Ref<Any> value;
    context->Get("k", value);
    EXPECT_EQ(static_cast<Primitive<std::string>*>(value.GetPtr())->GetValue(), "y");
    // Removing a key that was never set is no error and creates no entry, so k stays the sole key.
    context->Set("absent", nullptr);
    std::set<std::string> keys;
    context->GetKeysLocked(keys);
    EXPECT_EQ(keys, std::set<std::string>{"k"});
}

TEST(RequestContextTest, MergeTakesThisContextsValuesWhereSet) {
    Ref<RequestContextImpl> a = CreateRequestContext(), b = CreateRequestContext();
    a->SetUserAgent("a");
    b->SetUserAgent("b");
    // Only b has a client id, so the merged one shows the fallback, while the user agent and the
    // shared key show that a wins.
    b->SetClientId("client-b");
    a->Set("shared", Text("from a").GetPtr());
    b->Set("shared", Text("from b").GetPtr());
    b->Set("only b", Text("b").GetPtr());
    Ref<RequestContextImpl> merged;
    a->Merge(b.GetPtr(), merged);
    EXPECT_EQ(merged->GetUserAgent(), "a");
    EXPECT_EQ(merged->GetClientId(), "client-b");
    Ref<Any> value;
    merged->Get("shared", value);
    EXPECT_EQ(static_cast<Primitive<std::string>*>(value.GetPtr())->GetValue(), "from a");
    merged->Get("only b", value);
    EXPECT_TRUE(value);

    Ref<RequestContextImpl> empty = CreateRequestContext();
    // merged is reused: the second Merge replaces the result of the first, and with nothing set in
    // empty the user agent comes from b.
    empty->Merge(b.GetPtr(), merged);
    EXPECT_EQ(merged->GetUserAgent(), "b");
}

TEST(RequestContextTest, HolderOfKeyTokenNeedsASigningKey) {
    Ref<RequestContextImpl> context = CreateRequestContext();
    AuthnInfo info;
    // Kind 1 needs a signing key and info has none. The refusal must leave the context unchanged,
    // hence the check that its token is still null.
    info.token = std::make_shared<AuthnToken>(AuthnToken{1, "token"});
    EXPECT_THROW(context->SetAuthnInfo(info), Quillet::InvalidArgumentException);
    EXPECT_FALSE(context->GetAuthnInfo().token);
    info.token->kind = 0;
    context->SetAuthnInfo(info);
    EXPECT_TRUE(context->GetAuthnInfo().token);
}

Ref<Activation> MakeActivation() {
    return Quillet::MakeRef<Activation>(nullptr, nullptr, std::vector<Ref<Any>>{},
                                        nullptr, nullptr, nullptr, nullptr);
}

TEST(ActivationTest, ScopeMakesCurrentAndLeavesNoneBehind) {
    Ref<Activation> a = MakeActivation(), b = MakeActivation();
    {
        ActivationScope scope(a.GetPtr(), nullptr);
        EXPECT_EQ(Activation::GetCurrent(), a.GetPtr());
        // One reference is a's own and one comes with being current; when the scope ends the count
        // falls back to 1.
        EXPECT_EQ(a->GetRefCount(), 2);
    }
    EXPECT_EQ(Activation::GetCurrent(), nullptr);
    EXPECT_EQ(a->GetRefCount(), 1);

    // Already current: the scope ends with no current activation.
    Activation::SetCurrent(a.GetPtr());
    EXPECT_EQ(a->GetRefCount(), 2);
    {
        ActivationScope scope(a.GetPtr(), nullptr);
        EXPECT_EQ(Activation::GetCurrent(), a.GetPtr());
    }
    // The scope clears the current activation instead of restoring it, and the reference that
    // SetCurrent took is released with it.
    EXPECT_EQ(Activation::GetCurrent(), nullptr);
    EXPECT_EQ(a->GetRefCount(), 1);

    // Another one current: it is released and none is left.
    Activation::SetCurrent(b.GetPtr());
    {
        ActivationScope scope(a.GetPtr(), nullptr);
        EXPECT_EQ(Activation::GetCurrent(), a.GetPtr());
        // b is released as soon as the scope replaces it, not when the scope ends.
        EXPECT_EQ(b->GetRefCount(), 1);
    }
    EXPECT_EQ(Activation::GetCurrent(), nullptr);
    EXPECT_EQ(a->GetRefCount(), 1);
}

TEST(ActivationTest, SessionScopedIdsAreUniqueAndNameTheSessionByItsLogName) {
    Ref<Quillet::Session> session;
    Quillet::CreateSession("the-secret-session-id", 1000000, nullptr,
                           Quillet::GetDefaultSessionClock(), session);
    const std::string first = MakeSessionScopedMoId(session.GetPtr());
    const std::string second = MakeSessionScopedMoId(session.GetPtr());
    const std::string prefix = "session[" + session->GetLogName() + "]";
    EXPECT_NE(first, second);
    EXPECT_EQ(first.compare(0, prefix.size(), prefix), 0) << first;
    // The session id must not appear in the managed object id; the log name stands in for it.
    EXPECT_EQ(first.find("the-secret-session-id"), std::string::npos);
}

TEST(FeatureSwitchTest, UnknownFeaturesAreOffAndReportedOnce) {
    using namespace Quillet::Service;
    Ref<Quillet::StringWriter> text;
    Quillet::CreateStringWriter(text);
    Ref<LogWriter> writer;
    CreateLogWriter(writer, text.GetPtr(), Level::Trivia);
    GetDefaultLogger()->GetOutput()->AddWriter("featureTest", writer.GetPtr());
    InstallFeatureSwitch();
    // The state messages are counted below, so the logger has to let the trivia level through to
    // the writer.
    LoggerRegistry::GetInstance().SetLoggerLevel("OSTIK-FSS", "trivia", false);
    EXPECT_FALSE(IsFeatureEnabled("NoSuchFeature"));
    EXPECT_FALSE(IsFeatureEnabled("NoSuchFeature"));
    // In the table: off without an error, and on.
    EXPECT_FALSE(IsFeatureEnabled("PRAVL_FSS"));
    EXPECT_TRUE(IsFeatureEnabled("FastUpgrade"));
    Ref<LogWriter> removed;
    // Removed before the text is read, so that later tests no longer write into it.
    GetDefaultLogger()->GetOutput()->RemoveWriter("featureTest", removed);
    const std::string log = text->GetString();
    auto count = [&](const std::string& what) {
        size_t n = 0;
        for (size_t at = log.find(what); at != std::string::npos;
             at = log.find(what, at + 1))
            ++n;
        return n;
    };
    // Two queries give one unknown-feature message but two state messages.
    EXPECT_EQ(count("Unknown feature 'NoSuchFeature'. ASSUMING DISABLED"), 1u) << log;
    EXPECT_EQ(count("Feature 'NoSuchFeature' state: disabled"), 2u) << log;
    EXPECT_EQ(count("Unknown feature 'PRAVL_FSS'"), 0u);
    EXPECT_EQ(count("Feature 'PRAVL_FSS' state: disabled"), 1u);
    EXPECT_EQ(count("Feature 'FastUpgrade' state: enabled"), 1u);
}

}  // namespace
