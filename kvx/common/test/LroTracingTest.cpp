// The tracing spans and thread markers of long-running operations, recorded
// by a tracer installed for the test.

#include <gtest/gtest.h>

#include <algorithm>

#include "kvx/common/KvxLro.h"
#include "kvx/common/test/KvxTestEnv.h"
#include "kvx/common/test/LroTestEnv.h"
#include "quillet/system/Thread.h"
#include "quillet/system/Trazo.h"

namespace {

using KvxTest::RecordingTracer;
using Quillet::Ref;

// Runs a callable as the operation's body and hands it the operation, so each test can look at the
// state of the thread from inside Run.
class BodyLro final : public KvxLRO {
  public:
    using Body = std::function<void(BodyLro&)>;
    BodyLro(const std::string& name, Body body)
        : KvxLRO(ShortRunning, {"session", "s"}, name, "", false, kNoTask, ""),
          _body(std::move(body)) {}
    void Run() override { _body(*this); }

  private:
    Body _body;
};

// The calling thread's markers.
std::vector<std::string> Markers() {
    std::vector<std::string> names;
    Quillet::System::ThreadState* state = Quillet::System::ThreadState::GetCurrent();
    // Slots with an empty name are skipped. Names are copied, so the result stays valid after a
    // marker is removed.
    for (int i = 0; i < Quillet::System::ThreadState::MaxMarkers; ++i)
        if (state->GetName(i)[0]) names.emplace_back(state->GetName(i));
    return names;
}

class KvxLroTracingTest : public ::testing::Test {
  protected:
    KvxTest::LroFixture fixture;
    // Declared after the fixture because it binds to the fixture's member, which must already
    // exist.
    KvxTest::SteppableScheduler& scheduler = fixture.scheduler;
};

TEST_F(KvxLroTracingTest, AnOperationsSpanIsAChildOfItsCreatorsAndNamesIt) {
    RecordingTracer tracing;
    std::unique_ptr<opentracing::Span> creator =
        tracing.GetTracer()->StartSpan("creator");
    // The creator is current only while the two operations are constructed. The previous span is
    // back before Start, so the parent ids checked below show that the parent is taken at
    // construction, not when the body runs.
    opentracing::Span* previous = Trazo::SwapCurrentSpan(creator.get());
    opentracing::Span* inBody = nullptr;
    std::vector<std::string> markers;
    Ref<BodyLro> x(new BodyLro("work", [&](BodyLro&) {
        // Only the pointer is kept; after the run it is tested for null and never dereferenced.
        inBody = Trazo::GetCurrentSpan();
        markers = Markers();
    }));
    Ref<BodyLro> failing(new BodyLro(
        "fails", [](BodyLro&) { throw Quillet::InvalidArgumentException("bad input"); }));
    Trazo::SetCurrentSpan(previous);
    // The recorder holds finished spans only, so without this the lookups of "creator" below would
    // find nothing.
    creator->Finish();
    ASSERT_TRUE(x->Start());
    ASSERT_TRUE(failing->Start());
    scheduler.RunAll();

    // The body ran under its span and marker; both are gone afterwards.
    EXPECT_TRUE(inBody);
    // RunAll executes the bodies on this very thread, so a span or marker left behind by either
    // operation, including the one that throws, would still be visible here.
    EXPECT_EQ(Trazo::GetCurrentSpan(), previous);
    const std::string marker = "Task::" + x->GetTaskId() + "::::work::";
    EXPECT_NE(std::find(markers.begin(), markers.end(), marker), markers.end())
        << testing::PrintToString(markers);
    const std::vector<std::string> after = Markers();
    EXPECT_EQ(std::find(after.begin(), after.end(), marker), after.end());

    const RecordingTracer::SpanData span = tracing.Find("work.lro");
    EXPECT_EQ(RecordingTracer::ParentId(span),
              tracing.Find("creator").span_context.span_id);
    EXPECT_EQ(RecordingTracer::Tag(span, "lro"), x->GetTaskId());
    // An empty string means the tag is present with empty text; a missing tag would give "(none)",
    // as expected for "error" on the operation that succeeded.
    EXPECT_EQ(RecordingTracer::Tag(span, "entity"), "");
    EXPECT_EQ(RecordingTracer::Tag(span, "session"), "");
    EXPECT_EQ(RecordingTracer::Tag(span, "error"), "(none)");

    const RecordingTracer::SpanData failed = tracing.Find("fails.lro");
    EXPECT_EQ(RecordingTracer::ParentId(failed),
              tracing.Find("creator").span_context.span_id);
    EXPECT_EQ(RecordingTracer::Tag(failed, "error"), "true");
    // The InvalidArgumentException thrown by the body is expected to appear under the general
    // SystemError type rather than its own name.
    EXPECT_EQ(RecordingTracer::Tag(failed, "error.type"), "Ostik::Fault::SystemError");
}

// Without a tracer no span exists, whatever the creator's thread had.
TEST_F(KvxLroTracingTest, WithoutATracerThereIsNoSpan) {
    std::unique_ptr<opentracing::Span> creator;
    {
        // The inner scope ends the tracer's installation while the creator span, declared outside,
        // lives on. The operation is thus constructed with a current span but no global tracer.
        RecordingTracer tracing;
        creator = tracing.GetTracer()->StartSpan("creator");
    }
    opentracing::Span* previous = Trazo::SwapCurrentSpan(creator.get());
    // Starts out as the creator, so the comparison below fails if the body never runs as well as
    // if it sees the creator's span.
    opentracing::Span* inBody = creator.get();
    Ref<BodyLro> x(
        new BodyLro("work", [&](BodyLro&) { inBody = Trazo::GetCurrentSpan(); }));
    Trazo::SetCurrentSpan(previous);
    ASSERT_TRUE(x->Start());
    scheduler.RunAll();
    EXPECT_EQ(inBody, previous);
    EXPECT_EQ(x->GetLroState(), KvxLRO::Success);
}

}  // namespace
