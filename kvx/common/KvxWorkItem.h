#pragma once
// Background work on the process thread pool, each item under an operation
// id that ties its log lines to the operation that caused it.

#include <cstdint>
#include <functional>
#include <string>

#include "quillet/system/Ref.h"
#include "quillet/system/ScheduledItem.h"

using KvxWorkFunction = std::function<void()>;

// "<current id>-<name>-<hex>", or "<name>-<hex>" without a current id; an
// empty name is "SWI". The name must outlive the item (callers pass literals).
std::string KvxUtil_MakeOpId(const std::string& currentOpId, const char* name);

void KvxUtilScheduleWorkItem(const char* name, KvxWorkFunction function);
void KvxUtilScheduleWorkItem(KvxWorkFunction function);
// Runs under exactly opId.
void KvxUtil_ScheduleWorkItemWithOpId(const std::string& opId, KvxWorkFunction function);
// Runs once after delayUs under the scheduling thread's current id; the item
// cancels it.
void KvxUtil_ScheduleTimerWrapper(KvxWorkFunction function, int64_t delayUs,
                                  Quillet::Ref<Quillet::System::ScheduledItem>& out,
                                  bool onlyMoNotFound);

// Runs function on the calling thread with "opID" in the log context for its
// duration. A managed-object-not-found fault is logged and absorbed; with
// onlyMoNotFound false every framework exception is. Anything else leaves.
void InvokeWithOpId(const std::string& opId, const char* name,
                    const KvxWorkFunction& function, bool onlyMoNotFound);
