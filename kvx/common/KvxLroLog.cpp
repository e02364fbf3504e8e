// The log lines, statistics and argument dumps of long-running operations.

#include <algorithm>
#include <cctype>

#include "kvx/common/KvxConfig.h"
#include "kvx/common/KvxLro.h"
#include "kvx/common/KvxProfiler.h"
#include "ostik/rpc/RequestContext.h"
#include "ostik/soap/TextDump.h"
#include "ostik/typeSystem/CoreTypes.h"
#include "ostik/typeSystem/Fault.h"
#include "ostik/typeSystem/Field.h"
#include "ostik/typeSystem/MoRef.h"
#include "ostik/typeSystem/Type.h"
#include "ostik/typeSystem/ValueHelpers.h"
#include "quillet/main/perfCounter/PublishedAccumulator.h"
#include "quillet/main/session/Session.h"
#include "quillet/main/xml/XMLParser.h"
#include "quillet/system/Exception.h"
#include "quillet/system/Format.h"
#include "quillet/system/Logger.h"
#include "quillet/system/ScopeGuard.h"
#include "quillet/system/Thread.h"
#include "quillet/system/Trazo.h"
#include "quillet/system/Writer.h"

using Quillet::Ref;
namespace Level = Quillet::Service::Level;

namespace {

std::string Lower(std::string text) {
    // The lambda takes unsigned char because std::tolower is undefined for negative values, which
    // a plain char can hold for bytes outside ASCII.
    std::transform(text.begin(), text.end(), text.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return text;
}

}  // namespace

// What the BEGIN, FINISH and ERROR lines share, so that one operation can be followed through the
// log by its id. The level starts at Info and is lowered for operations that would flood the log.
struct KvxLRO::Description {
    std::string id, entity, name, session;
    int32_t level = Level::Info;
};

// Takes the texts from the activation when there is one with a method, and otherwise from the task
// and the operation's own name. LroMain and LogCompletion each call it, so the description is
// worked out anew at both ends of the operation.
KvxLRO::Description KvxLRO::DescribeForLog() {
    Description d;
    d.id = GetTaskId();
    Ref<Ostik::Activation> activation = GetActivation();
    const Ostik::ManagedMethod* method = activation ? activation->GetMethod() : nullptr;
    if (activation && method) {
        // A call without a target leaves the entity empty, and the type lookup below then yields
        // an empty type name that matches neither special case.
        Ostik::MoRef* target = activation->GetTarget();
        d.entity = target ? target->GetId() : std::string();
        d.name = method->GetName();
        // The session's log name: its key never appears in logs.
        if (Quillet::Session* session = activation->GetSession())
            d.session = session->GetLogName();
        const Ostik::ManagedObjectType* type =
            target ? target->GetManagedType() : nullptr;
        const std::string typeName = type ? type->GetName() : std::string();
        // For the property collector every method is lowered to Trivia, but for the diagnostic
        // manager only browse is; its other methods keep Info.
        if (typeName == "pravl.query.PropertyCollector" ||
            (typeName == "zund.DiagnosticManager" &&
             method->GetFullName() == "zund.DiagnosticManager.browse"))
            d.level = Level::Trivia;
        return d;
    }
    // Without a task the entity stays empty. The session stays empty on this path in any case,
    // since it comes from an activation.
    if (_task) d.entity = _task->GetEntityName();
    d.name = _operationText.empty() ? _operationName : _operationText;
    // rfind with position 0 can match only at the start, so this is a prefix test. It sees the
    // operation text if there is one, and the operation name otherwise.
    if (d.name.rfind("KvxdInvtHostSyncHostLRO", 0) == 0) d.level = Level::Verbose;
    return d;
}

// An operation that reports to its parent uses the name stored in it. Any other is named after its
// dynamic type, so an operation of class Foo gives LroStats/Type='Foo' even though the code runs
// in the base class.
std::string KvxLRO::GetStatisticsName() {
    if (_reportsToParent) return _statisticsName;
    std::string type = Quillet::TypeName(typeid(*this));
    // A leading '*' in the type name is dropped so that it does not become part of the statistics
    // key.
    if (!type.empty() && type[0] == '*') type.erase(0, 1);
    return Quillet::FormatString("%1/Type='%2'", "LroStats", type);
}

// The pushed name is not popped here. What Run records in _stats goes below it, until
// LogCompletion merges the builder and resets it.
void KvxLRO::PrepareStatistics() {
    _stats.PushName(GetStatisticsName());
}

// Sets up the surroundings of the operation in order, with the timer first, then the thread
// marker, the BEGIN line, the tracing span and the statistics name, and then calls Run.
// LogCompletion does the closing part: the FINISH line, merging the statistics and ending the
// span.
void KvxLRO::LroMain() {
    Description d = DescribeForLog();
    // The responder times a call; this times the other operations.
    KvxProfiler::ScopedTimer timer("KvxLro::LroMain", "TotalTime", &_stats, 200000,
                                   nullptr, !GetActivation());
    // The marker is tied to this thread and must be popped with the value returned here, which the
    // scope guard below does.
    const int marker = Quillet::System::ThreadState::PushMarker(
        Quillet::FormatString("Task::%1::%2::%3::%4", d.id, d.entity, d.name, d.session));
    Quillet::Service::Logger* log = KvxLog::Lro();
    if (log->IsEnabled(d.level))
        Quillet::Service::Log(log, d.level, "[KvxLRO] -- BEGIN %1 -- %2 -- %3 -- %4",
                              d.id, d.entity, d.name, d.session);
    // The span stays owned by _span. A null result means there is no tracer, and the tagging is
    // then skipped.
    opentracing::Span* span = StartSpan(d.name);
    if (span) {
        Trazo::SetSpanTag(*span, {Trazo::LroKey, d.id});
        Trazo::SetEntityTag(*span, d.entity);
        Trazo::SetSessionTag(*span, d.session);
    }
    // The current span has to be read before it is replaced, because the guard puts this one back.
    opentracing::Span* previous = Trazo::GetCurrentSpan();
    if (span) Trazo::SetCurrentSpan(span);
    // The guard also runs when Run throws, so the thread does not carry this operation's span or
    // marker into its next work. It captures both by value.
    Quillet::ScopeGuard restore([previous, marker] {
        Trazo::SetCurrentSpan(previous);
        Quillet::System::ThreadState::PopMarker(marker);
    });
    PrepareStatistics();
    Run();
}

// Starts a span as a child of the one the operation already holds, or else of the span context
// that came with the request. With neither it starts one without a parent. The returned pointer is
// not owned by the caller: it is valid until _span is replaced or reset.
opentracing::Span* KvxLRO::StartSpan(const std::string& operationName) {
    opentracing::Tracer* tracer = Trazo::GetGlobalTracer();
    if (!tracer) {
        _span.reset();
        return nullptr;
    }
    // This points into the current _span, which therefore must stay alive until the new span has
    // been started. That is why _span is assigned only at the end.
    const opentracing::SpanContext* parent = _span ? &_span->context() : nullptr;
    // Declared outside the block below because parent may point to the context it holds, which is
    // still needed when the span is started.
    Ostik::SpanContextPtr callContext;
    if (!parent) {
        Ref<Ostik::Activation> activation = GetActivation();
        if (auto* context =
                activation ? Ostik::AsRequestContextImpl(activation->GetRequestContext())
                           : nullptr)
            callContext = context->GetSpanContext();
        parent = callContext.get();
    }
    const opentracing::SpanReference reference = opentracing::ChildOf(parent);
    // With no parent the count is 0, so the reference built from a null pointer is not passed on
    // as a parent.
    std::unique_ptr<opentracing::Span> span =
        Trazo::StartSpan(*tracer, operationName + ".lro", &reference, parent ? 1 : 0);
    _span = std::move(span);
    return _span.get();
}

// Closes the operation: runs the hook, logs the end, completes an operation left without a result,
// reports a fault, wakes the waiters, and then publishes statistics and tracing. The activation
// may be null, and the ERROR line then has no arguments.
bool KvxLRO::LogCompletion(Ostik::Activation* activation) {
    Description d = DescribeForLog();
    HandleUnexpectedException([this] { OnMainReturned(); });
    Quillet::Service::Logger* log = KvxLog::Lro();
    if (log->IsEnabled(d.level))
        Quillet::Service::Log(log, d.level, "[KvxLRO] -- FINISH %1", d.id);
    // An operation that runs without an activation and has not completed by now gets a null
    // result. This comes before the lock below is taken and before the waiters are notified.
    if (!activation && !IsComplete()) SetResult(nullptr);
    {
        // The lock covers reading _fault, the notification and clearing _context. TrackAndWait
        // checks _context under the same lock, so it sees either a usable context or null.
        KvxMutex::Locker lock(*_lock);
        if (_fault) {
            Quillet::Service::Logger* root = Quillet::Service::GetDefaultLogger();
            std::string typeName = _fault->GetType()->GetName();
            const std::string className = Quillet::TypeName(typeid(*_fault));
            try {
                std::string text;
                // The fault is printed even when Info is disabled, because the text also goes into
                // the span's error tags.
                Ostik::PrintToString(text, _fault.GetPtr(), Ostik::kPrintMaskByName);
                std::string arguments = activation
                                            ? FormatArguments(activation->GetMethod(),
                                                              activation->GetArguments())
                                            : std::string();
                if (root->IsEnabled(Level::Info))
                    Quillet::Service::Log(
                        root, Level::Info,
                        "[KvxLRO] -- ERROR %1 -- %2 -- %3: %4:\nResult:\n%5\nArgs:\n%6",
                        d.id, d.entity, d.name, typeName, text, arguments);
                if (_span) Trazo::SetErrorTags(*_span, {className, text});
            } catch (const std::exception& e) {
                // Reached when printing the fault or logging it throws. The ERROR line then
                // carries the reason in place of the fault's text, so the failure itself still
                // shows up.
                if (root->IsEnabled(Level::Info))
                    Quillet::Service::Log(root, Level::Info,
                                          "[KvxLRO] -- ERROR %1 -- %2 -- %3: %4:\n<error "
                                          "serializing fault: %5>",
                                          d.id, d.entity, d.name, typeName, e.what());
                if (_span) Trazo::SetErrorTags(*_span, {className, e.what()});
            }
        } else if (KvxRuvHandler* ruv = GetRuvHandler()) {
            // The messages are cleared only when there is no fault; after a fault they stay as
            // they are.
            ruv->messages.clear();
        }
        // Waiters are woken while the lock is still held, so one that needs the lock goes on only
        // after _context has been cleared.
        _lock->NotifyAll();
        _context = nullptr;
    }
    // The merge has to come before the builder is reset at the end, or the numbers would be lost.
    // A Quillet exception here is only logged, so the span is still finished.
    try {
        Quillet::PerfCounter::MergeStats(
            Quillet::PerfCounter::GetPublishedAccumulatorMap(), _stats);
    } catch (const Quillet::Exception& e) {
        QUILLET_LOG(log, Level::Verbose, "[KvxLRO] Statistics not merged: %1", e);
    }
    // The span is dropped once finished, so that a later StartSpan does not take it as a parent.
    if (_span) {
        _span->Finish({opentracing::FinishTimestamp(opentracing::SteadyClock::now())});
        _span.reset();
    }
    Quillet::PerfCounter::ResetStatsBuilder(_stats);
    return true;
}

// Pairs arguments with declared parameters by position and returns the text for the ERROR line. A
// null method gives an empty string. When printing throws, the text built so far is kept and a
// "Format Fault" note is added, so the caller still gets the earlier arguments.
std::string KvxLRO::FormatArguments(const Ostik::ManagedMethod* method,
                                    const std::vector<Ref<Ostik::Any>>& arguments) {
    std::string out;
    if (!method) return out;
    out.reserve(256);
    try {
        const std::vector<Ostik::DataField*>& parameters = method->GetParameters();
        size_t n = parameters.size(), m = arguments.size();
        if (n != m) Quillet::AppendFormat(out, "\nExpected %1 args. Got %2", n, m);
        for (size_t i = 0; i < m; ++i) {
            std::string name = i < n ? parameters[i]->GetName() : "???";
            Quillet::AppendFormat(out, "\nArg %1:\n", name);
            // An argument beyond the declared ones may be anything: it is hidden.
            if (i >= n || parameters[i]->IsSecret() ||
                Lower(name).find("password") != std::string::npos) {
                // The index test comes first in the condition because it guards the access to
                // parameters[i]. The name test ignores case and matches anywhere, so "newPassword"
                // is hidden even if it is not marked secret.
                out += "(not shown)\n";
            } else if (Lower(name) == "ovfenv") {
                auto* text = Ostik::CheckedCast<Ostik::Primitive<std::string>>(
                    arguments[i].GetPtr());
                // When the document can't be parsed or has no property section, nothing is printed
                // below the "Arg" heading, so the raw text does not reach the log this way.
                std::string hidden;
                if (HideOvfPasswords(text->GetValue(), hidden))
                    Quillet::AppendFormat(out, "\n%1", hidden);
            } else {
                // Printing goes into a separate string, so an exception halfway leaves no partial
                // value in the output.
                std::string dump;
                Ostik::PrintToString(dump, arguments[i].GetPtr(),
                                     Ostik::kPrintMaskByName);
                out += dump;
            }
        }
    } catch (const Quillet::Exception& e) {
        Quillet::AppendFormat(out, "\nFormat Fault %1", e);
    } catch (const std::exception& e) {
        Quillet::AppendFormat(out, "\nFormat Fault %1", e.what());
    }
    return out;
}

// Parses the document, overwrites the oe:value of properties whose oe:key contains "pass", and
// writes the tree back as text. Returns false and leaves out untouched when parsing fails or there
// is no root element or PropertySection.
bool KvxLRO::HideOvfPasswords(const std::string& document, std::string& out) {
    Ref<Quillet::Xml::Document> doc;
    try {
        Ref<Quillet::Xml::XMLHandler> handler;
        Quillet::Xml::CreateDocHandler(handler);
        Ref<Quillet::Xml::XMLParser> parser;
        Quillet::Xml::CreateXMLParser(handler.GetPtr(), parser);
        parser->Parse(document, true, doc);
    } catch (const Quillet::Exception&) {
        return false;
    }
    Quillet::Xml::ElementNode* root = doc ? doc->GetRootElement() : nullptr;
    Quillet::Xml::ElementNode* section =
        root ? root->FindChildElement("PropertySection") : nullptr;
    if (!section) return false;
    for (Quillet::Xml::ElementNode* property = section->FindChildElement("Property");
         property; property = property->FindNextSiblingElement("Property")) {
        std::string key, value;
        // The value is read only to learn whether the attribute exists; a property without
        // oe:value is not given one.
        if (property->GetAttribute("oe:key", key) &&
            key.find("pass") != std::string::npos &&
            property->GetAttribute("oe:value", value))
            property->SetAttribute("oe:value", "(not shown)");
    }
    Ref<Quillet::StringWriterImpl> writer(new Quillet::StringWriterImpl);
    doc->Write(writer.GetPtr());
    out = writer->GetString();
    return true;
}
