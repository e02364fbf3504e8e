#pragma once
// Distributed-tracing spans over the tracer interface of opentracing-cpp.
// This system installs no tracer: GetGlobalTracer answers null, callers
// create no span and every thread's current span stays empty.

#include <opentracing/span.h>
#include <opentracing/tracer.h>

#include <cstddef>
#include <memory>
#include <string>
#include <utility>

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

// The tracer, or null while tracing is off (always, here).
opentracing::Tracer* GetGlobalTracer();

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
