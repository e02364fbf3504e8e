#include "lib/misc/productState.h"

#include <atomic>
#include <cstdlib>

#include "lib/string/safeAlloc.h"
#include "lib/string/str.h"

namespace {

std::atomic<uint32_t*> g_productCode{nullptr};
std::atomic<char*> g_name{nullptr};
std::atomic<char*> g_version{nullptr};
std::atomic<uint32_t*> g_buildNumber{nullptr};
std::atomic<char*> g_buildString{nullptr};
// Raised once every field is stored.
std::atomic<bool> g_set{false};

// Installs value into an empty field; a field already filled keeps its value.
template <class T>
void InstallOnce(std::atomic<T*>& field, T* value) {
    T* expected = nullptr;
    if (!field.compare_exchange_strong(expected, value)) std::free(value);
}

void InstallNumber(std::atomic<uint32_t*>& field, uint32_t value) {
    auto* cell = static_cast<uint32_t*>(Util_SafeMalloc(sizeof(uint32_t)));
    *cell = value;
    InstallOnce(field, cell);
}

}  // namespace

void ProductState_Set(uint32_t productCode, const char* name, const char* version,
                      uint32_t buildNumber) {
    if (g_set) return;
    InstallNumber(g_productCode, productCode);
    if (name) InstallOnce(g_name, Util_SafeStrdup(name));
    if (version) InstallOnce(g_version, Util_SafeStrdup(version));
    InstallNumber(g_buildNumber, buildNumber);
    g_set = true;
}

uint32_t ProductState_GetProduct() {
    const uint32_t* cell = g_productCode.load();
    return cell && *cell != 0 ? *cell : 1;
}

bool ProductState_IsProduct(uint32_t mask) { return (ProductState_GetProduct() & mask) != 0; }

const char* ProductState_GetName() {
    const char* name = g_name.load();
    return name ? name : "Tolvex Benchtop";
}

const char* ProductState_GetVersion() {
    const char* version = g_version.load();
    return version ? version : "e.x.p";
}

uint32_t ProductState_GetBuildNumber() {
    const uint32_t* cell = g_buildNumber.load();
    return cell ? *cell : 0;
}

const char* ProductState_GetBuildNumberString() {
    if (char* made = g_buildString.load()) return made;
    auto* text = static_cast<char*>(Util_SafeMalloc(24));
    uint32_t build = ProductState_GetBuildNumber();
    if (build == 0) {
        Str_Sprintf(text, 24, "build-%05u", build);
    } else {
        Str_Sprintf(text, 24, "build-%u", build);
    }
    InstallOnce(g_buildString, text);
    return g_buildString.load();
}

const char* ProductState_GetCompilationOption() { return "Release"; }
