/*
 * Keeps one tracer for the process and one current span for each thread, and creates and tags
 * spans. The tracer is shared, so g_tracerLock guards it; the current span is thread-local and
 * needs no lock. StartSpan takes its tracer as an argument and leaves the current span alone, so
 * the caller must install the new span itself and keep owning it.
 */
#include "quillet/system/Trazo.h"

#include <cxxabi.h>

#include <opentracing/noop.h>

#include <cstdlib>
#include <mutex>

namespace Trazo {

namespace {
// A raw pointer that is not cleared when its span is destroyed, so the span's owner must empty or
// replace the slot first, on the same thread.
thread_local opentracing::Span* t_currentSpan = nullptr;
std::mutex g_tracerLock;
std::shared_ptr<opentracing::Tracer> g_globalTracer;
}  // namespace

opentracing::Tracer* GetGlobalTracer() {
    std::lock_guard lock(g_tracerLock);
    // The lock covers only this read; the returned pointer does not keep the tracer alive.
    return g_globalTracer.get();
}

void SetGlobalTracer(std::shared_ptr<opentracing::Tracer> tracer) {
    std::lock_guard lock(g_tracerLock);
    // If this drops the last reference, the old tracer is destroyed with the lock held, so its
    // destructor must not call back into GetGlobalTracer or SetGlobalTracer.
    g_globalTracer = std::move(tracer);
}

std::unique_ptr<TransparentSpan> TransparentSpan::Create(
    const opentracing::SpanContext& context) {
    std::unique_ptr<opentracing::SpanContext> copy = context.Clone();
    // context() dereferences the copy unconditionally, so a span must not be built around null.
    if (!copy) return nullptr;
    return std::make_unique<TransparentSpan>(std::move(copy));
}

const opentracing::Tracer& TransparentSpan::tracer() const noexcept {
    // A span outlives no tracer; without one the no-op tracer stands in.
    static const std::shared_ptr<opentracing::Tracer> noop =
        opentracing::MakeNoopTracer();
    opentracing::Tracer* tracer = GetGlobalTracer();
    return tracer ? *tracer : *noop;
}

opentracing::Span* GetCurrentSpan() { return t_currentSpan; }

void SetCurrentSpan(opentracing::Span* span) { t_currentSpan = span; }

opentracing::Span* SwapCurrentSpan(opentracing::Span* span) {
    opentracing::Span* previous = t_currentSpan;
    // Null leaves the slot unchanged; emptying it takes SetCurrentSpan or TakeCurrentSpan.
    if (span) t_currentSpan = span;
    return previous;
}

opentracing::Span* TakeCurrentSpan() {
    opentracing::Span* span = t_currentSpan;
    t_currentSpan = nullptr;
    return span;
}

std::unique_ptr<opentracing::Span> StartSpan(opentracing::Tracer& tracer,
                                             const std::string& operationName,
                                             const opentracing::SpanReference* references,
                                             size_t referenceCount) {
    opentracing::StartSpanOptions options;
    for (size_t i = 0; i < referenceCount; ++i) references[i].Apply(options);
    std::unique_ptr<opentracing::Span> span = tracer.StartSpanWithOptions(operationName, options);
    if (!span) return span;
    std::string workflow = span->BaggageItem(WorkflowKey);
    // A root span "Load" gets workflow "Load"; a child "Parse" that inherits that baggage keeps
    // "Load".
    if (workflow.empty()) workflow = operationName;
    span->SetBaggageItem(WorkflowKey, workflow);
    span->SetTag(WorkflowKey, workflow);
    return span;
}

void SetEntityTag(opentracing::Span& span, const std::string& value) {
    span.SetTag(EntityKey, value);
}

void SetSessionTag(opentracing::Span& span, const std::string& value) {
    span.SetTag(SessionKey, value);
}

void SetSpanTag(opentracing::Span& span, const std::pair<std::string, opentracing::Value>& tag) {
    span.SetTag(tag.first, tag.second);
}

std::pair<std::string, std::string> MakeExceptionTags(const char* typeName,
                                                      const std::string& message) {
    std::string name = typeName ? typeName : "";
    int status = 0;
    char* demangled = abi::__cxa_demangle(name.c_str(), nullptr, nullptr, &status);
    if (status == 0 && demangled) name = demangled;
    // __cxa_demangle allocates its result with malloc, so free must release it, after the copy
    // into name. On failure the pointer is null and free does nothing.
    std::free(demangled);
    return {name, message};
}

void SetErrorTags(opentracing::Span& span, const std::pair<std::string, std::string>& tags) {
    span.SetTag(ErrorKey, true);
    span.SetTag(ErrorTypeKey, tags.first);
    span.Log({{ErrorWhatKey, tags.second}});
}

void SetTaskTags(opentracing::Span& span, const std::string& taskId) {
    span.SetTag(TaskKey, true);
    span.SetTag(TaskIdKey, taskId);
}

}  // namespace Trazo
