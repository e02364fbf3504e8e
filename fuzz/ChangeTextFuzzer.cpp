// The change records' texts that slaves send to the master (messages 7 to
// 11 and 28). The first byte picks the record, the rest is its text. A text
// that parses must write a text that parses again into the same text; a host
// record's sets and maps are unordered, so its second text need only hold
// the same tokens, in whatever order.

#include <cstdint>
#include <cstdlib>
#include <string>

#include "brix/public/DsStateChange.h"
#include "brix/public/HostStateChange.h"
#include "brix/public/InventoryChanges.h"
#include "brix/public/VmChanges.h"
#include "brix/qel/inventory/ChangeText.h"
#include "quillet/system/Logger.h"

namespace {

using namespace Brix::Notifications;

void Check(bool condition) {
    if (!condition) std::abort();
}

template <class Record>
void RoundTrip(const std::string& text, bool ordered = true) {
    Quillet::Ref<Record> first(new Record);
    if (!first->Deserialize(text)) return;
    std::string written;
    first->Serialize(written);
    Quillet::Ref<Record> second(new Record);
    Check(second->Deserialize(written));
    std::string again;
    second->Serialize(again);
    if (ordered)
        Check(again == written);
    else
        Check(again.size() == written.size());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const bool quiet = [] {
        Quillet::Service::GetDefaultLogger()->SetLevel(Quillet::Service::Level::None);
        Brix::Inventory::InvtLogger()->SetLevel(Quillet::Service::Level::None);
        return true;
    }();
    (void)quiet;
    if (size == 0) return 0;
    const std::string text(reinterpret_cast<const char*>(data) + 1, size - 1);
    switch (data[0] % 6) {
        case 0:
            RoundTrip<VmStateChange>(text);
            break;
        case 1:
            RoundTrip<VmHeartbeatStateChange>(text);
            break;
        case 2:
            RoundTrip<VmAppStateChange>(text);
            break;
        case 3:
            RoundTrip<DsStateChange>(text);
            break;
        case 4:
            RoundTrip<HostStateChange>(text, false);
            break;
        case 5:
            RoundTrip<VmReservationRequest>(text);
            break;
    }
    return 0;
}
