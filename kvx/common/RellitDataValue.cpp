/*
 * Double dispatch for the void value; it must be shared-owned already.
 */
#include "kvx/common/RellitDataValue.h"

namespace Rellit::Data {

void VoidValue::Accept(DataValueVisitor& visitor) {
    visitor.Visit(std::static_pointer_cast<VoidValue>(shared_from_this()));
}

}  // namespace Rellit::Data
