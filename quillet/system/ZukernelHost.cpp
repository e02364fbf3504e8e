#include "quillet/system/ZukernelHost.h"

#include <atomic>

#include "lib/file/hostinfo.h"
#include "quillet/system/Locker.h"
#include "quillet/system/Mutex.h"

namespace Quillet::System {

namespace {
std::atomic<int> g_forced{-1};
Mutex g_pathLock;
std::string* g_path = nullptr;  // null: the default
}  // namespace

bool IsZukernelHost() {
    int forced = g_forced.load(std::memory_order_relaxed);
    return forced < 0 ? Hostinfo_IsZukernel() : forced == 1;
}

void ForceZukernelHost(int state) {
    g_forced.store(state < 0 ? -1 : (state ? 1 : 0));
}

std::string GetZukuserLibraryPath() {
    Locker hold(g_pathLock);
    return g_path ? *g_path : std::string(ZukuserDefaultPath);
}

void SetZukuserLibraryPath(const std::string& path) {
    Locker hold(g_pathLock);
    if (!g_path) g_path = new std::string();
    *g_path = path;
}

}  // namespace Quillet::System
