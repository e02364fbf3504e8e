#pragma once
// A small hand-written schema module for the SOAP server tests, laid out the
// way the generator writes its tables:
//   srvtest  versions 1.0 and 2.0 (the namespace default) in "srvtest"; the
//            managed type Calc with Login (userName, password), Add (a, b,
//            note?, and c only from 2.0), Fail (kind; declares CalcFault),
//            Echo (items?, string[]), the task method Compute_Task (n; int),
//            WhichVersion and the property "label";
//            the faults CalcFault (a runtime fault) and StrayFault (not one).

#include <cstdint>
#include <string>

#include "ostik/typeSystem/Fault.h"

namespace Ostik {
class ManagedObjectType;
class Version;
namespace Soap {
class Adapter;
}
}  // namespace Ostik

namespace SrvTest {

class CalcFault : public Ostik::RuntimeFault {
    OSTIK_FAULT_MEMBERS(CalcFault, RuntimeFault)
  public:
    int32_t code = 0;
};

class StrayFault : public Ostik::MethodFault {
    OSTIK_FAULT_MEMBERS(StrayFault, MethodFault)
  public:
    std::string why;
};

// The framework's modules and this one; once per process.
void RegisterModules();

const Ostik::ManagedObjectType* CalcType();
const Ostik::ManagedObjectType* TaskType();
const Ostik::Version* Version1();
const Ostik::Version* Version2();

// Has the adapter serve the srvtest versions and refuse every call but Login
// from a session not logged in, with a SecurityError.
void ServeCalc(Ostik::Soap::Adapter* adapter);

}  // namespace SrvTest
