#pragma once
// What the two local policies share in their plumbing: switching one of
// their queueing listeners on or off, and the pieces of their state dumps.

#include <string>

#include "brix/qel/events/Notifications.h"
#include "brix/qel/policies/PolicyLoggers.h"
#include "brix/qel/policies/vmOperations/vmOpStates/State.h"
#include "quillet/system/Writer.h"

namespace Brix::Policies {

// Registers or removes the listener on bus; doing either twice changes
// nothing.
template <class T>
void Listen(Notifications::Bus& bus, Notifications::NotificationHandler<T>* listener,
            bool on) {
    if (on)
        bus.AddListener<T>(listener);
    else
        bus.RemoveListener<T>(listener);
}

using VmOperations::BoolText;

// A "base class" line naming the base, followed by the listener's own dump.
template <class T>
void DumpListenerBase(Quillet::Writer& writer, int indentation, const char* name,
                      Notifications::QueueingListener<T>* listener) {
    WriteDumpLine(writer, indentation, "base class", name);
    listener->Dump(&writer, indentation + 4);
}

}  // namespace Brix::Policies
