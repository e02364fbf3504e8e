/*
 * Carries one activation from target lookup to its outcome. InvokeActivation finds the object,
 * checks its type against the method's owner, then invokes the method or fetches the property
 * behind it. The outcome goes through CompleteWithResult or CompleteWithFault, which both split on
 * _taskMethod: a plain call has its answer written into the activation's response, a task only
 * updates its statistics and, on failure, the LRO's fault. A deferred reply takes neither path.
 * Exceptions go to HandleInvocationException, which turns them into a fault and completes the call
 * before anything there may stop the process.
 */
#include "kvx/common/KvxActivationLro.h"

#include <unistd.h>

#include "kvx/common/KvxCommon.h"
#include "kvx/common/KvxConfig.h"
#include "kvx/common/KvxOstik.h"
#include "kvx/common/KvxScheduler.h"
#include "ostik/propertyCollector/propertyProvider/PropertyProvider.h"
#include "ostik/typeSystem/Field.h"
#include "ostik/typeSystem/FrameworkFaults.h"
#include "ostik/typeSystem/ManagedObject.h"
#include "ostik/typeSystem/MoRef.h"
#include "ostik/typeSystem/Type.h"
#include "quillet/main/perfCounter/Accumulator.h"
#include "quillet/system/Backtrace.h"
#include "quillet/system/Clock.h"
#include "quillet/system/Exception.h"
#include "quillet/system/Logger.h"
#include "quillet/system/Panic.h"
#include "quillet/system/ScopeGuard.h"

using Quillet::Ref;
namespace Level = Quillet::Service::Level;

namespace {

// A missing activation or method counts as not a task, so the constructor can call this on
// whatever it was given.
bool IsTaskMethod(Ostik::Activation* activation) {
    return activation && activation->GetMethod() && activation->GetMethod()->IsTask();
}

[[noreturn]] void CrashOnError() {
    Panic("PANIC %s:%d", "kvx/common/kvxOstik", __LINE__);
}

}  // namespace

// _timeTask is set from _taskMethod, which works because the class declares _taskMethod first;
// members are initialized in declaration order.
KvxActivationLRO::KvxActivationLRO(Ostik::Activation* activation, uint32_t queueKind,
                                   const std::string& operationName,
                                   const std::string& opId, int32_t taskKind,
                                   const std::string& taskArguments)
    : KvxLRO(activation, queueKind, operationName, opId, taskKind, taskArguments),
      _taskMethod(IsTaskMethod(activation)),
      _timeTask(_taskMethod) {}

std::string KvxActivationLRO::GetName() {
    return GetOperationText().empty() ? GetOperationName() : GetOperationText();
}

// The names are pushed from the outside in, so a task gives ActivationStats, Task, Actv='name',
// and a plain call the same without Task.
void KvxActivationLRO::PrepareStatistics() {
    GetStats().PushName(GetStatisticsName());
    if (_timeTask) GetStats().PushName("Task");
    GetStats().PushName("Actv='" + GetName() + "'");
}

// The local references to the activation and its response matter: ClearActivation may run before
// the last use of either.
void KvxActivationLRO::InvokeActivation() {
    Ref<Ostik::Activation> activation = GetActivation();
    if (!activation) return;
    Ref<Ostik::ActivationResponse> response(activation->GetResponse());
    Ostik::MoRef* target = activation->GetTarget();
    const Ostik::ManagedMethod* method = activation->GetMethod();

    Ref<Ostik::ManagedObject> object;
    if (!KvxOstik::FindManagedObject(target, object)) {
        Ref<Ostik::Fault::ManagedObjectNotFound> fault(
            new Ostik::Fault::ManagedObjectNotFound);
        fault->obj = target;
        // The temporary that owns the backtrace lives until this statement ends, so the raw
        // pointer is valid for the whole call.
        CompleteWithFault(activation.GetPtr(), fault.GetPtr(),
                          Quillet::System::CaptureBacktrace().GetPtr());
        return;
    }
    // A null method leaves declaring null and is refused below with an InvalidType that has no
    // argument. Past that check method is known to be non-null, and the object's type is the owner
    // type or a subtype of it.
    const Ostik::ManagedObjectType* declaring = method ? method->GetOwnerType() : nullptr;
    const auto* type = dynamic_cast<const Ostik::ManagedObjectType*>(object->GetType());
    if (!declaring || !type || (type != declaring && !type->IsSubtypeOf(declaring))) {
        Ref<Ostik::Fault::InvalidType> fault(new Ostik::Fault::InvalidType);
        if (declaring) fault->argument = Ostik::PropertyPath(declaring->GetName());
        CompleteWithFault(activation.GetPtr(), fault.GetPtr(), nullptr);
        return;
    }
    try {
        Ostik::ActivationScope current(activation.GetPtr(), nullptr);
        // Runs on each way out of the try block, and on an exception before the handler is
        // entered. As it is declared after current, it clears the activation while the scope is
        // still in force. A tracking LRO keeps its activation.
        Quillet::ScopeGuard release([this] {
            if (!IsTracking()) ClearActivation();
        });
        Ref<Ostik::Any> result;
        auto* provider = dynamic_cast<Ostik::PropertyProvider*>(object.GetPtr());
        // The direct fetch needs both a property behind the method and an object that is a
        // PropertyProvider; otherwise the call goes through Invoke.
        if (method->GetProperty() && provider) {
            provider->FetchProperty(*method->GetProperty(), result);
        } else {
            std::vector<Ref<Ostik::Any>> arguments = activation->GetArguments();
            method->Invoke(object.GetPtr(), arguments, result);
        }
        // A deferred call is answered later by whoever deferred it.
        if (activation->IsReplyDeferred()) {
            // Ends a plain LRO with an empty result and leaves the activation's response untouched
            // for the later answer.
            if (!_taskMethod) SetResult(nullptr);
            return;
        }
        if (!IsTracking()) CompleteWithResult(response.GetPtr(), result.GetPtr());
    } catch (const std::exception&) {
        // An error thrown after the reply was deferred is not turned into a fault here, because
        // the answer belongs to whoever deferred it.
        if (activation->IsReplyDeferred()) {
            if (!_taskMethod) SetResult(nullptr);
            return;
        }
        HandleInvocationException(activation.GetPtr(), std::current_exception());
    }
}

void KvxActivationLRO::CompleteWithResult(Ostik::ActivationResponse* response,
                                          Ostik::Any* result) {
    if (!_taskMethod) {
        if (response) response->SetResult(result);
        // The value travels in the response, so the LRO's own result stays empty.
        SetResult(nullptr);
        return;
    }
    // Both clock values are in microseconds and the division drops the rest: a start of 5000000
    // and a present of 5002999 give 2 ms.
    int64_t elapsedMs = (KvxScheduler_Get().NowUs() - GetStartClock()) / 1000;
    GetStats().SetValue("TotalTime", elapsedMs, Quillet::PerfCounter::MeterFactory());
}

void KvxActivationLRO::CompleteWithFault(Ostik::Activation* activation,
                                         Ostik::MethodFault* fault,
                                         Quillet::System::Backtrace* backtrace) {
    // Own reference, so the raw pointer stays valid through both SetError and SetFault.
    Ref<Ostik::MethodFault> held(fault);
    if (!_taskMethod) {
        if (Ostik::ActivationResponse* response = activation->GetResponse())
            response->SetError(fault);
    } else {
        GetStats().AddCount("Errors", 1);
    }
    SetFault(fault, backtrace);
}

void KvxActivationLRO::HandleInvocationException(Ostik::Activation* activation,
                                                 std::exception_ptr error) {
    bool crash = false;
    // Kept alive by error until the report below.
    const Quillet::VmRootError* rootError = nullptr;
    Ref<Ostik::MethodFault> fault;
    Ref<Quillet::System::Backtrace> backtrace;
    auto systemError = [&](const std::string& reason) {
        fault = new Ostik::Fault::SystemError(reason);
    };
    try {
        std::rethrow_exception(error);
    } catch (const std::exception& e) {
        QUILLET_LOG(KvxLog::Ostik(), Level::Warning,
                    "OSTIK activation LRO failed; %1, %2", activation->ToString(),
                    e.what());
        try {
            // Rethrows the same error so that its real class picks a handler. Handlers are tried
            // from top to bottom and the std::exception one must stay last: everything that
            // arrives here is a std::exception, so placed first it would take each error, lose its
            // backtrace and set crash.
            throw;
        } catch (const Ostik::Fault::MethodNotFound::Exception& e) {
            systemError(e.what());
            backtrace = e.GetBacktrace();
            crash = true;
        } catch (const Ostik::MethodFault::Exception& e) {
            fault = e.fault;
            backtrace = e.GetBacktrace();
        } catch (const Quillet::TypeMismatchException& e) {
            Ref<Ostik::Fault::InvalidType> invalid(new Ostik::Fault::InvalidType);
            invalid->argument = Ostik::PropertyPath(e.what());
            fault = invalid.GetPtr();
            backtrace = e.GetBacktrace();
        } catch (const Quillet::Exception& e) {
            systemError(e.what());
            backtrace = e.GetBacktrace();
        } catch (const Quillet::VmRootError& e) {
            systemError(e.GetMessage());
            rootError = &e;
        } catch (const Quillet::Throwable& e) {
            systemError(e.what());
            backtrace = e.GetBacktrace();
            crash = true;
        } catch (const std::exception& e) {
            systemError(e.what());
            crash = true;
        }
    }
    // Comes before the two steps below because either can end the process; the fault is recorded
    // by then.
    CompleteWithFault(activation, fault.GetPtr(), backtrace.GetPtr());
    if (rootError) KvxCommon_HandleVmRootError(*rootError, static_cast<pid_t>(::gettid()));
    if (crash && KvxConfig::GetBool(false, "debug.crashOnError")) CrashOnError();
}
