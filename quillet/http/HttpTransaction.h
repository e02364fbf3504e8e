#pragma once
// What the HTTP client hands around: a cancellable pending request (of a
// connection from the pool, or of a whole exchange) and the transaction, the
// stream over which one client message goes out and its answer comes back.

#include "quillet/asio/Stream.h"
#include "quillet/system/Exception.h"
#include "quillet/system/ScheduledItem.h"

namespace Quillet::Http {

class PendingRequestItem : public virtual System::ScheduledItem {
  public:
    using System::ScheduledItem::Cancel;
    // Ends the pending work with the exception (CanceledException when null);
    // false when it had already ended.
    virtual bool Cancel(Exception* error) = 0;

  protected:
    ~PendingRequestItem() override = default;
};

class HttpTransaction : public virtual System::Stream {
  protected:
    ~HttpTransaction() = default;
};

}  // namespace Quillet::Http
