/*
 * Turns type information into readable names for the log lines and dumps of the notification
 * listeners. Listener changes and failures go to the default logger, stale notifications to the
 * module's own "Notifications" logger. The functions only report: whether a notification is stale,
 * or a listener has failed, is settled by the caller.
 */
#include "brix/qel/events/Notifications.h"

#include <cstdio>

#include "quillet/system/Writer.h"

namespace Brix::Notifications::Detail {

namespace Level = Quillet::Service::Level;

namespace {
Quillet::Service::Logger* GetLogger() {
    // Initialization of a function-local static runs once even when threads race to the first
    // call, so they all share one logger.
    static Quillet::Service::Logger* logger = [] {
        Quillet::Service::Logger* made = nullptr;
        Quillet::Service::MakeModuleLogger(made, "Notifications");
        return made;
    }();
    return logger;
}

void DumpLine(Quillet::Writer* writer, int indent, const std::string& name,
              const std::string& value) {
    // A negative indent counts as 0; cast to size_t it would ask for an enormous string. Indent 4
    // with "_queue" and "NULL" gives "    _queue = NULL".
    const std::string text =
        std::string(indent > 0 ? static_cast<size_t>(indent) : 0, ' ') + name + " = " +
        value + "\n";
    writer->Write(text.data(), static_cast<int32_t>(text.size()));
}

// The T of a TypeTag<T>'s type information, as its own would print.
std::string TaggedName(const std::type_info& tag) {
    std::string text = FormatDemangled(tag.name());
    // Cutting at the first "<" and the last ">" keeps nested templates whole: "TypeTag<A<int> >"
    // becomes "A<int>", with the blank before the closing bracket trimmed too. Text of another
    // shape is returned unchanged.
    const size_t open = text.find('<');
    if (open == std::string::npos || text.back() != '>') return text;
    text.pop_back();
    while (!text.empty() && text.back() == ' ') text.pop_back();
    return text.substr(open + 1);
}
}  // namespace

Quillet::Service::Logger* GetNotificationsLogger() {
    return GetLogger();
}

void LogListenerChange(bool added, const std::type_info& type, const std::type_info& listener,
                       size_t count) {
    Quillet::Service::Logger* log = Quillet::Service::GetDefaultLogger();
    if (added)
        QUILLET_LOG(log, Level::Verbose, "Adding listener of type %1: %2 (listeners = %3)",
                    TaggedName(type), FormatDemangled(listener.name()),
                    static_cast<uint64_t>(count));
    else
        QUILLET_LOG(log, Level::Verbose, "Removing listener of type %1: %2 (listeners = %3)",
                    TaggedName(type), FormatDemangled(listener.name()),
                    static_cast<uint64_t>(count));
}

void LogListenerFailure(const std::type_info& listener, const std::string& what) {
    QUILLET_LOG(Quillet::Service::GetDefaultLogger(), Level::Error,
                "Listener %1 threw exception: %2", FormatDemangled(listener.name()),
                what);
}

void LogStaleNotification(const std::type_info& type, uint64_t queued, uint64_t current) {
    QUILLET_LOG(GetLogger(), Level::Info,
                "{change_t=%1} Received stale notification. Its incarnation is %2, "
                "current incarnation is %3",
                TaggedName(type), queued, current);
}

void DumpQueueingListener(const std::type_info& type, Brix::WorkQueue* queue,
                          Quillet::Writer* writer, int indent) {
    DumpLine(writer, indent, "QueueingListener<change_t>", "object");
    std::string address = "NULL";
    if (queue) {
        char text[32];
        std::snprintf(text, sizeof text, "%p", static_cast<void*>(queue));
        address = text;
    }
    DumpLine(writer, indent + 4, "_queue", address);
    // The queue's own dump is indented like the "_queue" line; a null queue ends with "NULL"
    // above.
    if (queue) Brix::WorkQueue::Dump(queue, writer, indent + 4);
}

}  // namespace Brix::Notifications::Detail
