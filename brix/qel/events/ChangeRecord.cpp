// The change records' base, beneath the libraries that publish and listen
// to them; the records themselves and their sending live with the inventory.

#include "brix/public/Change.h"

#include <cstdio>

#include "quillet/system/Exception.h"
#include "quillet/system/Panic.h"

namespace Brix::Notifications {

namespace {
[[noreturn]] void NotImplemented(const char* file, int line) {
    char text[512];
    std::snprintf(text, sizeof text, "NOT_IMPLEMENTED %s:%d\n", file, line);
    Quillet::System::Panic(text);
}
}  // namespace

void Change::Serialize(std::string&) const {
    NotImplemented(__FILE__, __LINE__);
}
bool Change::Deserialize(const std::string&) {
    NotImplemented(__FILE__, __LINE__);
}
uint32_t Change::GetMsgType() const {
    NotImplemented(__FILE__, __LINE__);
}
std::string Change::Describe() const {
    NotImplemented(__FILE__, __LINE__);
}
bool Change::Apply() {
    NotImplemented(__FILE__, __LINE__);
}

namespace Detail {
void ThrowTriState(const char* what) {
    throw Quillet::NotInitializedException(what, "");
}
}  // namespace Detail

}  // namespace Brix::Notifications
