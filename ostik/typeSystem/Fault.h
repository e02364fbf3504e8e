#pragma once
// The data part of the fault roots "pravl.MethodFault" and "pravl.RuntimeFault",
// which the type system registers itself.

#include <string>

#include "quillet/system/Ref.h"
#include "ostik/typeSystem/Values.h"

namespace Ostik {

class MethodFault : public DynamicData {
public:
    const Type* GetType() const override;

    std::string msg;  // not a schema property
    Quillet::Ref<MethodFault> faultCause;
    Quillet::Ref<DataArrayBase> faultMessage;  // array of "pravl.LocalizableMessage"
};

class RuntimeFault : public MethodFault {
public:
    const Type* GetType() const override;
};

}  // namespace Ostik
