#include "ostik/typeSystem/Fault.h"

#include <memory>
#include <typeinfo>

#include "quillet/system/Panic.h"
#include "ostik/typeSystem/CoreTypes.h"
#include "ostik/typeSystem/Equality.h"
#include "ostik/typeSystem/TableAccessors.h"
#include "ostik/typeSystem/Type.h"

namespace Ostik {

namespace {
std::string FaultTypeName(const MethodFault* fault) {
    if (!fault) return "(null)";
    const Type* type = fault->GetType();
    return type ? type->GetName() : Quillet::TypeName(typeid(*fault));
}
}  // namespace

MethodFault::Exception::Exception(MethodFault* f)
    : Quillet::Exception("Fault cause: " + FaultTypeName(f) + "\n"), fault(f) {}

MethodFault::MethodFault(const MethodFault& other)
    : DynamicData(other),
      msg(other.msg),
      faultCause(other.faultCause ? static_cast<MethodFault*>(other.faultCause->Clone()) : nullptr),
      faultMessage(other.faultMessage
                       ? static_cast<DataArray<LocalizableMessage>*>(other.faultMessage->Clone())
                       : nullptr) {}

Any* MethodFault::Clone() const {
    std::unique_ptr<DataObject> copy(TableClone(*this));
    static_cast<MethodFault&>(*copy).msg = msg;
    return copy.release();
}

bool MethodFault::IsEqual(const Any* other, bool partial) const {
    if (!other) return false;
    auto* fault = dynamic_cast<const MethodFault*>(other);
    if (!fault) Detail::ThrowClassMismatch(typeid(MethodFault), *other);
    if (fault->GetType() != GetType()) return false;
    return msg == fault->msg &&
           AreEqual(faultCause.GetPtr(), fault->faultCause.GetPtr(), 0, partial) &&
           ArraysEqual(faultMessage.GetPtr(), fault->faultMessage.GetPtr(), DiffArray, partial) &&
           TableIsEqual(*this, other, partial, &kMethodFaultRecord);
}

void MethodFault::Throw() const { Detail::ThrowFault<Exception>(this); }

void MethodFault::Raise() const {
    Throw();
    QEL_NOT_REACHED();
}

MethodFault::Exception* MethodFault::CreateException() const {
    return new Exception(const_cast<MethodFault*>(this));
}

}  // namespace Ostik
