#pragma once
// Distributed-tracing spans over the tracer interface of opentracing-cpp.
// The agent installs no tracer: GetGlobalTracer answers null, callers create
// no span and every thread's current span stays empty. Tests install a
// recording tracer.

#include <opentracing/span.h>
#include <opentracing/tracer.h>

#include <cstddef>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace Trazo {

// Tag and baggage keys.
inline constexpr const char* WorkflowKey = "workflow";
inline constexpr const char* TaskKey = "task";
inline constexpr const char* TaskIdKey = "task.id";
inline constexpr const char* SessionKey = "session";
inline constexpr const char* EntityKey = "entity";
inline constexpr const char* ErrorTypeKey = "error.type";
inline constexpr const char* ErrorWhatKey = "error.what";
inline constexpr const char* ErrorKey = "error";
inline constexpr const char* LroKey = "lro";
inline constexpr const char* SpanKindKey = "span.kind";
inline constexpr const char* SpanKindServer = "server";

// The tracer, or null while tracing is off.
opentracing::Tracer* GetGlobalTracer();
// Null turns tracing off. Only while no span of the previous tracer lives.
void SetGlobalTracer(std::shared_ptr<opentracing::Tracer> tracer);

// A span that only carries a copy of another span's context, so that a span
// started later elsewhere can be its child: setters and logs do nothing, its
// baggage is empty and its tracer is the process tracer.
class TransparentSpan final : public opentracing::Span {
public:
    using string_view = opentracing::string_view;
    using Field = std::pair<string_view, opentracing::Value>;

    // Null when the context cannot be copied.
    static std::unique_ptr<TransparentSpan> Create(
        const opentracing::SpanContext& context);
    explicit TransparentSpan(std::unique_ptr<opentracing::SpanContext> context)
        : _context(std::move(context)) {}

    void FinishWithOptions(const opentracing::FinishSpanOptions&) noexcept override {}
    void SetOperationName(string_view) noexcept override {}
    void SetTag(string_view, const opentracing::Value&) noexcept override {}
    void SetBaggageItem(string_view, string_view) noexcept override {}
    std::string BaggageItem(string_view) const noexcept override { return {}; }
    void Log(std::initializer_list<Field>) noexcept override {}
    void Log(opentracing::SystemTime, std::initializer_list<Field>) noexcept override {}
    void Log(opentracing::SystemTime, const std::vector<Field>&) noexcept override {}
    const opentracing::SpanContext& context() const noexcept override {
        return *_context;
    }
    const opentracing::Tracer& tracer() const noexcept override;

private:
    std::unique_ptr<opentracing::SpanContext> _context;
};

// The calling thread's current span, which the thread does not own.
opentracing::Span* GetCurrentSpan();
void SetCurrentSpan(opentracing::Span* span);
// Returns the previous current span; span becomes current only when not null.
opentracing::Span* SwapCurrentSpan(opentracing::Span* span);
// Returns the current span and clears the slot.
opentracing::Span* TakeCurrentSpan();

// A span of the operation with the references applied; its baggage and tag
// "workflow" carry the workflow inherited from a parent, or else the
// operation name.
std::unique_ptr<opentracing::Span> StartSpan(opentracing::Tracer& tracer,
                                             const std::string& operationName,
                                             const opentracing::SpanReference* references,
                                             size_t referenceCount);

void SetEntityTag(opentracing::Span& span, const std::string& value);
void SetSessionTag(opentracing::Span& span, const std::string& value);
void SetSpanTag(opentracing::Span& span,
                const std::pair<std::string, opentracing::Value>& tag);
// The demangled type name (the raw name when it cannot be demangled) and the
// message.
std::pair<std::string, std::string> MakeExceptionTags(const char* typeName,
                                                      const std::string& message);
// Marks the span failed: tags "error" and "error.type", and an event with
// "error.what".
void SetErrorTags(opentracing::Span& span, const std::pair<std::string, std::string>& tags);
void SetTaskTags(opentracing::Span& span, const std::string& taskId);

}  // namespace Trazo
