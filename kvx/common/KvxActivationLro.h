#pragma once
// An incoming call run as a long-running operation: on an LRO thread it
// finds the target object, checks its type, invokes the method or reads the
// property, and completes the call with the result or a fault.

#include <exception>
#include <string>

#include "kvx/common/KvxLro.h"

class KvxActivationLRO : public KvxLRO {
  public:
    KvxActivationLRO(Ostik::Activation* activation, uint32_t queueKind,
                     const std::string& operationName, const std::string& opId,
                     int32_t taskKind, const std::string& taskArguments);

  protected:
    void PrepareStatistics() override;
    void Run() override { InvokeActivation(); }
    std::string GetStatisticsName() override { return "ActivationStats"; }
    std::string GetName() override;

    void InvokeActivation();
    void CompleteWithResult(Ostik::ActivationResponse* response, Ostik::Any* result);
    void CompleteWithFault(Ostik::Activation* activation, Ostik::MethodFault* fault,
                           Quillet::System::Backtrace* backtrace);
    void HandleInvocationException(Ostik::Activation* activation,
                                   std::exception_ptr error);

  private:
    // The method returns a task: its caller was answered with the task's
    // reference, and the call runs in the background.
    bool _taskMethod;
    bool _timeTask;
};
