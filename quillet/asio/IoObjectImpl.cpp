#include "quillet/asio/IoObjectImpl.h"

namespace Quillet::System {

void CompletionWaiter::Complete(const Exception* error) {
    Locker guard(*this);
    if (error) _error.reset(error->Clone());
    _done = true;
    Notify();
}

void CompletionWaiter::WaitForCompletion() {
    Locker guard(*this);
    while (!_done) WaitableObjectImpl::Wait();
    if (_error) _error->Throw();
}

namespace Detail {

std::string BindingText(BindingInfo* info) {
    return info ? info->ToString() : std::string();
}

}  // namespace Detail

}  // namespace Quillet::System
