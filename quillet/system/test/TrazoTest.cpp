/*
 * Checks the Trazo tracing helpers against an in-memory tracer whose spans keep baggage, tags and
 * logged fields in public maps. A test hands a span or the tracer to a Trazo call, then reads
 * those maps directly to see what arrived. Baggage passes from parent to child through the
 * references given at span start, which is how the workflow test follows a name down a trace.
 * Tests that fill the current-span slot do so in a short-lived thread, so the main thread's slot
 * stays empty.
 */
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <system_error>
#include <thread>
#include <typeinfo>

#include "quillet/system/Trazo.h"

namespace {

namespace ot = opentracing;

// A small tracer for the tests: children inherit their parent's baggage.
class TestContext : public ot::SpanContext {
public:
    void ForeachBaggageItem(
        std::function<bool(const std::string&, const std::string&)> f) const override {
        for (const auto& [k, v] : baggage) {
            // A false result from the callback ends the walk early; the remaining items are not
            // visited.
            if (!f(k, v)) return;
        }
    }
    // The map is copied, so the clone stays valid after the span that owns the original context is
    // gone.
    std::unique_ptr<ot::SpanContext> Clone() const noexcept override {
        auto copy = std::make_unique<TestContext>();
        copy->baggage = baggage;
        return copy;
    }
    std::map<std::string, std::string> baggage;
};

class TestSpan : public ot::Span {
public:
    // The tracer is held by reference and must outlive the span; the tests declare it first for
    // that reason.
    TestSpan(const ot::Tracer& tracer, std::string name) : _tracer(tracer), name(std::move(name)) {}
    void FinishWithOptions(const ot::FinishSpanOptions&) noexcept override {}
    void SetOperationName(ot::string_view n) noexcept override { name = n; }
    void SetTag(ot::string_view key, const ot::Value& value) noexcept override {
        tags[key] = value;
    }
    void SetBaggageItem(ot::string_view key, ot::string_view value) noexcept override {
        ownContext.baggage[key] = value;
    }
    std::string BaggageItem(ot::string_view key) const noexcept override {
        // Looks up with find because operator[] would insert and cannot be used in a const method.
        // A missing key reads the same as one stored with an empty value.
        auto it = ownContext.baggage.find(key);
        return it == ownContext.baggage.end() ? std::string() : it->second;
    }
    // Fields of successive calls merge into one map, so a repeated key keeps its last value. The
    // overloads that take a time drop it.
    void Log(std::initializer_list<std::pair<ot::string_view, ot::Value>> fields) noexcept
        override {
        for (const auto& f : fields) logged[f.first] = f.second;
    }
    void Log(ot::SystemTime, std::initializer_list<std::pair<ot::string_view, ot::Value>>
                                 fields) noexcept override {
        Log(fields);
    }
    void Log(ot::SystemTime,
             const std::vector<std::pair<ot::string_view, ot::Value>>& fields) noexcept override {
        for (const auto& f : fields) logged[f.first] = f.second;
    }
    const ot::SpanContext& context() const noexcept override { return ownContext; }
    const ot::Tracer& tracer() const noexcept override { return _tracer; }

    const ot::Tracer& _tracer;
    std::string name;
    TestContext ownContext;
    std::map<std::string, ot::Value> tags;
    std::map<std::string, ot::Value> logged;
};

class TestTracer : public ot::Tracer {
public:
    // Merges the baggage of each reference, whatever its kind; when two references carry the same
    // key, the later one wins. Every referenced context must be non-null.
    std::unique_ptr<ot::Span> StartSpanWithOptions(
        ot::string_view name, const ot::StartSpanOptions& options) const noexcept override {
        auto span = std::make_unique<TestSpan>(*this, name);
        for (const auto& ref : options.references) {
            ref.second->ForeachBaggageItem([&](const std::string& k, const std::string& v) {
                span->ownContext.baggage[k] = v;
                // True keeps the walk going; false would copy just the first item.
                return true;
            });
        }
        return span;
    }
    ot::expected<void> Inject(const ot::SpanContext&, std::ostream&) const override {
        return Refused();
    }
    ot::expected<void> Inject(const ot::SpanContext&, const ot::TextMapWriter&) const override {
        return Refused();
    }
    ot::expected<void> Inject(const ot::SpanContext&,
                              const ot::HTTPHeadersWriter&) const override {
        return Refused();
    }
    ot::expected<std::unique_ptr<ot::SpanContext>> Extract(std::istream&) const override {
        return ot::make_unexpected(std::make_error_code(std::errc::not_supported));
    }
    ot::expected<std::unique_ptr<ot::SpanContext>> Extract(
        const ot::TextMapReader&) const override {
        return ot::make_unexpected(std::make_error_code(std::errc::not_supported));
    }
    ot::expected<std::unique_ptr<ot::SpanContext>> Extract(
        const ot::HTTPHeadersReader&) const override {
        return ot::make_unexpected(std::make_error_code(std::errc::not_supported));
    }

private:
    // Serves the Inject overloads; the Extract ones return a different expected type and so build
    // the same error themselves.
    static ot::expected<void> Refused() {
        return ot::make_unexpected(std::make_error_code(std::errc::not_supported));
    }
};

// Throws if the value holds another type, even a const char*, so it also checks that the helper
// stored a std::string.
std::string Text(const ot::Value& v) { return v.get<std::string>(); }

TEST(TrazoTest, NoTracerAndEmptySlotsOnEveryThread) {
    EXPECT_EQ(Trazo::GetGlobalTracer(), nullptr);
    // The second round shows that a later thread starts empty too.
    for (int i = 0; i < 2; ++i) {
        std::thread([] {
            EXPECT_EQ(Trazo::GetCurrentSpan(), nullptr);
            EXPECT_EQ(Trazo::SwapCurrentSpan(nullptr), nullptr);
            EXPECT_EQ(Trazo::GetCurrentSpan(), nullptr);
        }).join();
    }
}

TEST(TrazoTest, CurrentSpanSlot) {
    TestTracer tracer;
    TestSpan a(tracer, "a"), b(tracer, "b");
    std::thread([&] {
        Trazo::SetCurrentSpan(&a);
        EXPECT_EQ(Trazo::SwapCurrentSpan(&b), &a);
        EXPECT_EQ(Trazo::SwapCurrentSpan(nullptr), &b);  // null leaves b current
        // Getting b back proves the null swap kept it; taking it then empties the slot.
        EXPECT_EQ(Trazo::TakeCurrentSpan(), &b);
        EXPECT_EQ(Trazo::GetCurrentSpan(), nullptr);
    }).join();
    EXPECT_EQ(Trazo::GetCurrentSpan(), nullptr);
}

TEST(TrazoTest, SpansCarryTheirWorkflow) {
    TestTracer tracer;
    auto root = Trazo::StartSpan(tracer, "Failover", nullptr, 0);
    // The cast is valid because TestTracer creates nothing but TestSpan.
    auto* rootSpan = static_cast<TestSpan*>(root.get());
    EXPECT_EQ(rootSpan->BaggageItem("workflow"), "Failover");
    EXPECT_EQ(Text(rootSpan->tags["workflow"]), "Failover");

    // The reference points into root, which must stay alive until the child has started.
    ot::SpanReference parent = ot::ChildOf(&root->context());
    auto child = Trazo::StartSpan(tracer, "PowerOn", &parent, 1);
    auto* childSpan = static_cast<TestSpan*>(child.get());
    // The child is named PowerOn, yet inherited baggage takes precedence over its own name:
    // workflow remains Failover in both baggage and tag.
    EXPECT_EQ(childSpan->BaggageItem("workflow"), "Failover");
    EXPECT_EQ(Text(childSpan->tags["workflow"]), "Failover");
    EXPECT_EQ(childSpan->name, "PowerOn");
}

TEST(TrazoTest, Tags) {
    TestTracer tracer;
    TestSpan span(tracer, "op");
    Trazo::SetEntityTag(span, "vm-12");
    Trazo::SetSessionTag(span, "s1");
    Trazo::SetSpanTag(span, {"custom", ot::Value(true)});
    Trazo::SetTaskTags(span, "task-7");
    // typeid gives a mangled name here, which must come back readable; text that cannot be
    // demangled passes through unchanged.
    auto tags = Trazo::MakeExceptionTags(typeid(std::runtime_error).name(), "boom");
    EXPECT_EQ(tags.first, "std::runtime_error");
    EXPECT_EQ(Trazo::MakeExceptionTags("not a mangled name", "m").first, "not a mangled name");
    Trazo::SetErrorTags(span, tags);
    EXPECT_EQ(Text(span.tags["entity"]), "vm-12");
    EXPECT_EQ(Text(span.tags["session"]), "s1");
    EXPECT_TRUE(span.tags["custom"].get<bool>());
    EXPECT_TRUE(span.tags["task"].get<bool>());
    EXPECT_EQ(Text(span.tags["task.id"]), "task-7");
    EXPECT_TRUE(span.tags["error"].get<bool>());
    EXPECT_EQ(Text(span.tags["error.type"]), "std::runtime_error");
    // The message is logged as a field, while the error flag and type are tags.
    EXPECT_EQ(Text(span.logged["error.what"]), "boom");
}

}  // namespace
